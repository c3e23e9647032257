/* Every backend of the search table, on the one table of configurations
 * (support/configs.h): for the global request and every node's window, the
 * fast path's errors must be the reference's bit for bit, the GPU kernels'
 * within the derived tolerance (support/search_check.h), and the winners
 * the same (for rows of physical materials; at the float limits only which
 * candidates have no error at all), unscaled and with the amplitude scale
 * of "scale_fit 1".  In a CUDA build this runs twice: on the real device, where
 * there is one at test time, and on the host emulation. */
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "api/slabfit.h"
#include "backend/search.h"
#include "model/eps_model.h"
#include "platform/gpu_rt.h"
#include "configs.h"
#include "search_check.h"
#include "test_support.h"

namespace {

sim_def sim; /* about 2 MB: static, never on a stack */

/* A device to run on: always on the emulation; on CUDA, only with a GPU. */
bool gpu_available() {
  if (strcmp(gpu_backend_name(), "CUDA") != 0) return true;
  void* p = nullptr;
  if (gpu_malloc(&p, 16) != 0) return false;
  gpu_free(p);
  return true;
}

/* Same bits, or both NaN. */
bool same_bits(const std::vector<Real>& a, const std::vector<Real>& b, std::string* why) {
  for (size_t n = 0; n < a.size(); n++) {
    if ((isnan(a[n]) && isnan(b[n])) || memcmp(&a[n], &b[n], sizeof(Real)) == 0) continue;
    *why = "candidate " + std::to_string(n) + ": " + std::to_string(a[n]) + " vs " + std::to_string(b[n]);
    return false;
  }
  return true;
}

struct Request {
  std::string what;
  search_request_def rq;
};

class Backends : public ::testing::TestWithParam<Config> {};

TEST_P(Backends, EveryBackendAnswersEveryRequest) {
  load_parms(std::string("d 0.0125\niter 1\nthreads 3\n") + GetParam().parm, &sim);
  ASSERT_FALSE(HasFatalFailure());
  if (GetParam().ord_beyond) sim.ord = GetParam().ord_beyond;
  const std::vector<Cplx> S = synth_S(&sim, {Cplx(4.3f, -0.08f)}, 2e-3, 11);
  std::vector<Cplx> nodes;
  for (Uint k = 0; k < sim.band.N; k++) nodes.push_back(Cplx(3.0f + 0.5f * k, -0.05f - 0.01f * k));
  const Uint N = n_total(&sim);

  std::vector<Request> requests;
  Request g{"global", {}};
  g.rq.f1i = sim.band_fi1[0];
  g.rq.f2i = sim.band_fi2[sim.band.N - 2];
  requests.push_back(g);
  for (Uint m = 0; m < sim.band.N; m++) {
    Request r{"node " + std::to_string(m), {}};
    r.rq.refine = 1;
    r.rq.eps_r = nodes.data();
    r.rq.band_idx_mod = m;
    sim_node_window(&sim, m, &r.rq.band_idx1, &r.rq.band_idx2);
    requests.push_back(r);
  }
  /* "scale_fit 1": each request again with the model scaled, the global
   * fit by each candidate's own factor, a refinement step by a held one. */
  const size_t unscaled = requests.size();
  for (size_t k = 0; k < unscaled; k++) {
    Request r = requests[k];
    r.what += ", scaled";
    r.rq.scale = 1;
    r.rq.scale_a = 0.93f;
    requests.push_back(r);
  }

  Uint count = 0;
  const search_backend_def* const* table = search_backends(&count);
  const search_backend_def* ref_backend = search_backend("reference");
  ASSERT_NE(ref_backend, nullptr);
  Uint backends_run = 0;
  for (Uint b = 0; b < count; b++) {
    const search_backend_def* be = table[b];
    if (be == ref_backend) continue;
    if (be->gpu && !gpu_available()) {
      printf("%s backend on %s: no GPU here, not run\n", be->name, gpu_backend_name());
      continue;
    }
    backends_run++;
    WinnerChecks winners;
    for (const Request& r : requests) {
      SCOPED_TRACE(std::string(be->name) + " backend, " + r.what);
      std::vector<Real> ref(N, -1.0f), got(N, -2.0f);
      char why[256] = "";
      search_request_def rq = r.rq;
      rq.err = ref.data();
      ASSERT_TRUE(search_errors(ref_backend, &sim, S.data(), &rq, why, sizeof(why))) << why;
      rq.err = got.data();
      ASSERT_TRUE(search_errors(be, &sim, S.data(), &rq, why, sizeof(why))) << why;
      if (!be->gpu) {
        std::string diff;
        EXPECT_TRUE(same_bits(ref, got, &diff)) << diff;
        continue;
      }
      const Reference tol = r.rq.refine ? reference_k2(&sim, S, nodes, rq.band_idx1, rq.band_idx2,
                                                       rq.band_idx_mod, rq.scale, rq.scale_a)
                                        : reference_k1(&sim, S, rq.f1i, rq.f2i, rq.scale);
      std::string diff;
      ASSERT_TRUE(same_bits(tol.err, ref, &diff)) << "the tolerance's reference: " << diff;
      if (!GetParam().physical) {
        /* At the float limits the fused device arithmetic may round a huge
         * model value differently; what must hold is which candidates
         * have no error at all. */
        for (Uint n = 0; n < N; n++) EXPECT_EQ(isnan(got[n]), isnan(ref[n])) << "candidate " << n;
        continue;
      }
      const Agreement a = compare_errors(got, ref, tol.scale, tol.terms);
      EXPECT_EQ(a.mismatches, 0u) << a.report;
      winners.check(got, tol, r.what.c_str());
    }
    if (be->gpu && GetParam().physical) winners.expect_enough(requests.size());
  }
  EXPECT_GE(backends_run, 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, Backends, ::testing::ValuesIn(kConfigs),
                         [](const ::testing::TestParamInfo<Config>& info) {
                           return config_name(info.param);
                         });

TEST(Backends, TheTableNamesEachBackendOnce) {
  Uint count = 0;
  const search_backend_def* const* table = search_backends(&count);
  ASSERT_EQ(count, 3u);
  for (Uint b = 0; b < count; b++) EXPECT_EQ(search_backend(table[b]->name), table[b]);
  EXPECT_EQ(search_backend("nonesuch"), nullptr);
  static sim_def s;
  s.use_gpu = 0;
  EXPECT_STREQ(search_backend_for(&s)->name, "fast");
  s.use_gpu = 1;
  EXPECT_STREQ(search_backend_for(&s)->name, "gpu");
}

}  // namespace
