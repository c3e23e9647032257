/* cleanup: what the program does about signals while it replaces a file.
 *
 * A run that is interrupted (SIGINT, SIGTERM, SIGHUP) while the new result
 * is being written must not leave its temporary file behind.  The writer
 * records the temporary file's name here while the file exists; the
 * program's handlers remove it and then end the process by the same signal,
 * so the caller sees the usual status (128 + the signal's number).
 *
 * The handlers are the program's choice and are installed only by it
 * (cleanup_install_signals, from main); a library caller keeps its own
 * dispositions, and the recording then costs nothing. */
#ifndef SLABFIT_CLEANUP_H
#define SLABFIT_CLEANUP_H

/* Records the temporary file `path` (copied; longer names than the buffer
 * are not recorded and stay the writer's to remove) until
 * cleanup_forget_temp.  One file at a time. */
void cleanup_record_temp(const char* path);
void cleanup_forget_temp(void);

/* For the program: ignores SIGPIPE (a log reader that has gone away must
 * not stop the run; a write to it just fails) and SIGXFSZ (a file-size
 * limit then makes the output's write fail with its message), and makes
 * SIGINT, SIGTERM and SIGHUP remove a recorded temporary file before they
 * end the process.  A signal that was ignored when the program started
 * (nohup, a background job) stays ignored. */
void cleanup_install_signals(void);

#endif
