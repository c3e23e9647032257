/* cleanup: the temporary output file and the program's signals (see
 * cleanup.h).
 *
 * The handler may run at any moment, in any thread, so it only uses
 * async-signal-safe calls (unlink, sigaction, sigprocmask, raise) and reads
 * the name from a static buffer that is complete whenever the flag says it
 * is there. */
#include "platform/cleanup.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

static char temp_path[4096];
static volatile sig_atomic_t temp_recorded = 0;

void cleanup_record_temp(const char* path) {
  temp_recorded = 0;
  const size_t n = strlen(path);
  if (n >= sizeof(temp_path)) return;
  memcpy(temp_path, path, n + 1);
  /* The name is complete before the flag is set, as a handler that
   * interrupts this thread sees it. */
  std::atomic_signal_fence(std::memory_order_seq_cst);
  temp_recorded = 1;
}

void cleanup_forget_temp(void) { temp_recorded = 0; }

static void on_signal(int sig) {
  if (temp_recorded) unlink(temp_path);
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
  for (int s : ends) {
    struct sigaction old;
    if (sigaction(s, NULL, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(s, &act, NULL);
  }
}
