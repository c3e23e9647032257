/* exp_lanes_check: the fast path's lane functions of expf, sinf and cosf
 * against the C library, bit for bit, on every one of the 2^32 float inputs
 * (or every STRIDE-th one), with every kernel set this processor runs, on
 * all hardware threads.
 * scripts/check-exp-lanes.sh builds and runs it.
 *
 * Usage: exp_lanes_check [STRIDE]    prints the mismatches (at most 20 per
 *                                    function) and exits 1 if there is one */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/eps_fast_lanes.h"

namespace {

std::mutex out_mutex;

struct fn_def {
  const char* name;
  void (*lanes)(const Real*, Real*, Uint);
  float (*lib)(float);
  std::atomic<uint64_t> mismatches{0};
};

void check_range(fn_def* f, uint64_t first, uint64_t last, uint64_t stride) {
  enum { chunk = 4096 };
  std::vector<Real> x(chunk), got(chunk);
  for (uint64_t u0 = first; u0 < last; u0 += (uint64_t)chunk * stride) {
    Uint n = 0;
    for (uint64_t u = u0; u < last && n < chunk; u += stride, n++) {
      const uint32_t b = (uint32_t)u;
      memcpy(&x[n], &b, sizeof(b));
    }
    f->lanes(x.data(), got.data(), n);
    for (Uint i = 0; i < n; i++) {
      const Real want = f->lib(x[i]);
      if (memcmp(&want, &got[i], sizeof(Real)) != 0) {
        const uint64_t k = f->mismatches++;
        if (k < 20) {
          std::lock_guard<std::mutex> lock(out_mutex);
          printf("%s(%a): library %a, lanes %a\n", f->name, (double)x[i], (double)want,
                 (double)got[i]);
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t stride = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1;
  if (stride == 0) return 2;
  fn_def fns[3];
  fns[0].name = "expf", fns[0].lanes = eps_fast_expf_n, fns[0].lib = expf;
  fns[1].name = "sinf", fns[1].lanes = eps_fast_sinf_n, fns[1].lib = sinf;
  fns[2].name = "cosf", fns[2].lanes = eps_fast_cosf_n, fns[2].lib = cosf;
  unsigned T = std::thread::hardware_concurrency();
  if (T == 0) T = 1;
  int status = 0;
  for (const char* set : {"baseline", "avx2", "avx512"}) {
    if (!eps_fast_force_kernels(set)) {
      printf("%s kernels: skipped, not in this build or not run by this processor\n", set);
      continue;
    }
    for (fn_def& f : fns) {
      f.mismatches = 0;
      /* Thread t takes the t-th of T equal slices of the inputs (each slice
       * starts on a multiple of the stride). */
      const uint64_t total = ((1ull << 32) + stride - 1) / stride;
      std::vector<std::thread> pool;
      for (unsigned t = 0; t < T; t++) {
        const uint64_t a = total * t / T * stride, b = total * (t + 1) / T * stride;
        pool.emplace_back(check_range, &f, a, b < (1ull << 32) ? b : (1ull << 32), stride);
      }
      for (std::thread& th : pool) th.join();
      printf("%s, %s kernels: %llu inputs, %llu differ from the library\n", f.name,
             eps_fast_kernels_name(), (unsigned long long)total,
             (unsigned long long)f.mismatches.load());
      fflush(stdout);
      if (f.mismatches) status = 1;
    }
  }
  return status;
}
