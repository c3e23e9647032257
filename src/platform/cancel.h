/* cancel: a fit that its caller may stop before it ends.
 *
 * A library caller (the Python module, a GUI) that wants to stop a long fit
 * sets one process-wide flag from any thread, or from a signal handler: the
 * flag is a lock-free atomic, so setting it is async-signal-safe.  The
 * searches look at it between blocks of candidates (the thread pool before
 * it hands out the next block, the reference search before each
 * candidate) and stop taking work; the fit driver looks at it after every
 * search and then ends the fit through its one release sequence with
 * "The fit was cancelled.\n", before anything is written.  The errors of a
 * search that was stopped are incomplete and are never used.
 *
 * The program itself never sets the flag: Ctrl-C ends it by the signal
 * (cleanup.h).  The flag stays set until the caller clears it; a caller
 * clears it before it starts the next fit. */
#ifndef SLABFIT_CANCEL_H
#define SLABFIT_CANCEL_H

#include "platform/basic_types.h"

void cancel_request(void);   /* async-signal-safe, any thread */
void cancel_clear(void);
Bool cancel_requested(void); /* a relaxed load: cheap enough for every block */

#endif
