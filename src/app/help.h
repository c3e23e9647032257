/* help: the program's --help and --version texts. */
#ifndef SLABFIT_APP_HELP_H
#define SLABFIT_APP_HELP_H

/* The --help text: the command line, the two input files, every
 * parameter-file keyword with its unit and default, the files written and
 * the exit statuses. */
extern const char slabfit_help_text[];

/* The --version line, "slabfit <version>\n". */
extern const char slabfit_version_line[];

#endif
