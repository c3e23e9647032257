/* fail_alloc: a preloaded allocator that fails one allocation on purpose,
 * so that a test can make every allocation of a real run fail in turn
 * (operator new, the standard containers, the C library's own buffers and
 * thread creation all come through malloc and its relatives).
 *
 *   SLABFIT_FAIL_ALLOC=N    the N-th allocation of the process fails
 *                           (returns null, errno ENOMEM); 0 or unset: none
 *   SLABFIT_ALLOC_COUNT=F   at exit, the number of allocations is written
 *                           to the file F
 *
 * Built as a shared library for LD_PRELOAD; the real allocator is glibc's,
 * reached through its __libc_ entry points (no dlsym, which may allocate). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);
extern void __libc_free(void*);

static atomic_long calls;
static long fail_at = -1;

static int fail_now(void) {
  if (fail_at < 0) {
    const char* e = getenv("SLABFIT_FAIL_ALLOC");
    fail_at = e ? atol(e) : 0;
  }
  const long n = atomic_fetch_add(&calls, 1) + 1;
  if (fail_at > 0 && n == fail_at) {
    errno = ENOMEM;
    return 1;
  }
  return 0;
}

void* malloc(size_t n) { return fail_now() ? NULL : __libc_malloc(n); }
void* calloc(size_t k, size_t n) { return fail_now() ? NULL : __libc_calloc(k, n); }
void* realloc(void* p, size_t n) { return fail_now() ? NULL : __libc_realloc(p, n); }
void free(void* p) { __libc_free(p); }
void* memalign(size_t a, size_t n) { return fail_now() ? NULL : __libc_memalign(a, n); }
void* aligned_alloc(size_t a, size_t n) { return fail_now() ? NULL : __libc_memalign(a, n); }
int posix_memalign(void** p, size_t a, size_t n) {
  if (fail_now()) return ENOMEM;
  void* q = __libc_memalign(a, n);
  if (!q) return ENOMEM;
  *p = q;
  return 0;
}

__attribute__((destructor)) static void report(void) {
  const char* f = getenv("SLABFIT_ALLOC_COUNT");
  if (!f) return;
  const int fd = open(f, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  char buf[32];
  const int len = snprintf(buf, sizeof(buf), "%ld\n", (long)atomic_load(&calls));
  if (len > 0 && write(fd, buf, (size_t)len) != len) {
  }
  close(fd);
}
