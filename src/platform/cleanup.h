/* cleanup: what the program does about signals while it replaces files.
 *
 * A run that is interrupted (SIGINT, SIGTERM, SIGHUP) while its new results
 * are being written must not leave its temporary files behind.  The writer
 * records each temporary file's name here while the file exists; the
 * program's handlers remove them and then end the process by the same
 * signal, so the caller sees the usual status (128 + the signal's number).
 *
 * Once the writer starts to rename its finished files into place, an
 * interruption could only leave half a result set; the writer therefore
 * claims that moment (cleanup_commit_begin), and from then on the
 * program's handlers take no action: the results go into place and the
 * program ends normally, status 0.
 *
 * The handlers are the program's choice and are installed only by it
 * (cleanup_install_signals, from main); a library caller keeps its own
 * dispositions, and the recording then costs nothing. */
#ifndef SLABFIT_CLEANUP_H
#define SLABFIT_CLEANUP_H

/* How many temporary files can be recorded at once: a run's result set. */
constexpr int cleanup_max_temps = 8;

/* Records the temporary file `path` (copied) until cleanup_forget_temp of
 * the returned slot.  Returns -1 when nothing was recorded (no free slot,
 * or a name longer than the buffer): the file is then the writer's alone
 * to remove. */
int cleanup_record_temp(const char* path);
void cleanup_forget_temp(int slot);

/* The renames of a result set begin: returns once no handler of the
 * program's can act any more.  When a handler is already ending the
 * process (in another thread), it does not return: the process ends by
 * that signal with every earlier file in place.  cleanup_commit_end: the
 * renames are over; in the program (handlers installed) a signal from now
 * on is dropped, since the run's result is in place and it ends with
 * status 0; for a library caller nothing remains changed. */
void cleanup_commit_begin(void);
void cleanup_commit_end(void);

/* For the program: ignores SIGPIPE (a log reader that has gone away must
 * not stop the run; a write to it just fails) and SIGXFSZ (a file-size
 * limit then makes the output's write fail with its message), and makes
 * SIGINT, SIGTERM and SIGHUP remove the recorded temporary files before
 * they end the process.  A signal that was ignored when the program
 * started (nohup, a background job) stays ignored. */
void cleanup_install_signals(void);

#endif
