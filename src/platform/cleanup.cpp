/* cleanup: the temporary output files and the program's signals (see
 * cleanup.h).
 *
 * The handler may run at any moment, in any thread, so it only uses
 * async-signal-safe calls (unlink, sigaction, sigprocmask, raise, pause)
 * and lock-free atomics, and reads each name from a static buffer that is
 * complete whenever its flag says it is there.
 *
 * One state word decides between a handler and the renames of a result
 * set, whichever comes first: a handler that claims it removes the
 * temporary files and ends the process; renames that claim it go to the
 * end, and a handler arriving then does nothing. */
#include "platform/cleanup.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

namespace {

char temp_path[cleanup_max_temps][4096];
volatile sig_atomic_t temp_recorded[cleanup_max_temps];

enum { state_idle, state_ending, state_committing };
std::atomic<int> state(state_idle);
static_assert(ATOMIC_INT_LOCK_FREE == 2, "the handler needs a lock-free state word");

/* Whether the program's handlers are installed. */
std::atomic<bool> handlers(false);

}  // namespace

int cleanup_record_temp(const char* path) {
  const size_t n = strlen(path);
  if (n >= sizeof(temp_path[0])) return -1;
  for (int i = 0; i < cleanup_max_temps; i++) {
    if (temp_recorded[i]) continue;
    memcpy(temp_path[i], path, n + 1);
    /* The name is complete before the flag is set, as a handler that
     * interrupts this thread sees it. */
    std::atomic_signal_fence(std::memory_order_seq_cst);
    temp_recorded[i] = 1;
    return i;
  }
  return -1;
}

void cleanup_forget_temp(int slot) {
  if (slot >= 0 && slot < cleanup_max_temps) temp_recorded[slot] = 0;
}

void cleanup_commit_begin(void) {
  int expected = state_idle;
  if (state.compare_exchange_strong(expected, state_committing) || expected == state_committing) return;
  /* A handler in another thread is removing the temporary files and will
   * end the process; nothing may be renamed now. */
  for (;;) pause();
}

void cleanup_commit_end(void) {
  if (!handlers.load()) state.store(state_idle);
}

static void on_signal(int sig) {
  int expected = state_idle;
  if (!state.compare_exchange_strong(expected, state_ending)) {
    /* The results are going into place (or a handler in another thread is
     * already ending the process). */
    return;
  }
  for (int i = 0; i < cleanup_max_temps; i++)
    if (temp_recorded[i]) unlink(temp_path[i]);
  struct sigaction dfl;
  memset(&dfl, 0, sizeof(dfl));
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, NULL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, NULL);
  raise(sig);
}

void cleanup_install_signals(void) {
  struct sigaction ign;
  memset(&ign, 0, sizeof(ign));
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, NULL);
  sigaction(SIGXFSZ, &ign, NULL);

  static const int ends[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction act;
  memset(&act, 0, sizeof(act));
  act.sa_handler = on_signal;
  sigemptyset(&act.sa_mask);
  for (int s : ends) sigaddset(&act.sa_mask, s); /* one handler at a time */
  handlers.store(true);
  for (int s : ends) {
    struct sigaction old;
    if (sigaction(s, NULL, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(s, &act, NULL);
  }
}
