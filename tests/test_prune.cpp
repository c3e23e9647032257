/* The pruned searches of the fast backend against its exhaustive ones:
 * every box's bound below the exact errors of all its candidates (checked
 * box by box), the same winner and error, every filled error with the
 * exhaustive bits and every skipped candidate one that could not have
 * mattered; a deliberately wrong bound that the check must catch; and
 * whole runs with "prune 0" and "prune 1", on one thread and on three, that
 * write the same bytes. */
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "backend/eps_fast.h"
#include "backend/eps_fast_bound.h"
#include "backend/eps_fast_lanes.h"
#include "fit/eps.h"
#include "model/eps_model.h"
#include "configs.h"
#include "test_support.h"

namespace {

sim_def sim; /* about 2 MB: static, never on a stack */

bool same_value(Real a, Real b) {
  if (isnan(a) && isnan(b)) return true;
  return memcmp(&a, &b, sizeof(Real)) == 0;
}

Uint n_total() { return sim.eps_real.N * sim.eps_imag.N; }

/* One search both ways; landscape as the request's. */
struct Searches {
  std::vector<Real> full, pruned;
};

Searches run_global(const std::vector<Cplx>& S, bool landscape) {
  Searches s{std::vector<Real>(n_total()), std::vector<Real>(n_total())};
  const Uint f1 = sim.band_fi1[0], f2 = sim.band_fi2[sim.band.N - 2];
  EXPECT_TRUE(eps_fast_errors1(&sim, S.data(), f1, f2, s.full.data()));
  EXPECT_TRUE(eps_fast_errors1(&sim, S.data(), f1, f2, s.pruned.data(), 0, 1, landscape));
  return s;
}

Searches run_node(const std::vector<Cplx>& S, const std::vector<Cplx>& nodes, Uint m, bool scale,
                  bool landscape) {
  Searches s{std::vector<Real>(n_total()), std::vector<Real>(n_total())};
  Uint i1, i2;
  sim_node_window(&sim, m, &i1, &i2);
  const Real a = scale ? 0.93f : 1.0f;
  EXPECT_TRUE(eps_fast_errors2(&sim, S.data(), nodes.data(), i1, i2, m, s.full.data(), scale, a));
  EXPECT_TRUE(eps_fast_errors2(&sim, S.data(), nodes.data(), i1, i2, m, s.pruned.data(), scale, a, 1,
                               landscape));
  return s;
}

/* The pruned search answers as the exhaustive one: the same winner and
 * error, each filled error the exhaustive one's bits, and each skipped
 * candidate (+inf) above the limit (the winner's error, twice it with the
 * landscape) or NaN. */
void expect_same_answer(const Searches& s, bool landscape) {
  Uint bi_full, bi_pruned;
  Real be_full, be_pruned;
  eps_select(s.full.data(), n_total(), &bi_full, &be_full);
  eps_select(s.pruned.data(), n_total(), &bi_pruned, &be_pruned);
  EXPECT_EQ(bi_pruned, bi_full);
  EXPECT_TRUE(same_value(be_pruned, be_full)) << be_pruned << " " << be_full;
  const double limit = landscape ? (double)be_full + (double)be_full : (double)be_full;
  Uint bad = 0;
  for (Uint n = 0; n < n_total(); n++) {
    if (s.pruned[n] == HUGE_VALF && !(s.full[n] == HUGE_VALF)) {
      if (!(isnan(s.full[n]) || (double)s.full[n] > limit) && bad++ < 5)
        ADD_FAILURE() << "candidate " << n << " skipped with error " << s.full[n] << " (limit "
                      << limit << ")";
    } else if (!same_value(s.pruned[n], s.full[n]) && bad++ < 5) {
      ADD_FAILURE() << "candidate " << n << ": pruned " << s.pruned[n] << ", exhaustive " << s.full[n];
    }
  }
}

/* Runs body with every bound checked; fails on any bound above its box's
 * minimum.  Returns the boxes checked. */
template <class F>
unsigned long long checked_bounds(F body) {
  eps_fast_check_bounds(1, 1.0);
  body();
  unsigned long long checked = 0;
  const unsigned long long bad = eps_fast_bound_violations(&checked);
  eps_fast_check_bounds(0, 1.0);
  EXPECT_EQ(bad, 0u) << "of " << checked << " boxes";
  return checked;
}

class PrunedVsExhaustive : public ::testing::TestWithParam<Config> {
 protected:
  void SetUp() override {
    load_parms(std::string("d 0.0125\niter 1\n") + GetParam().parm, &sim);
    ASSERT_FALSE(HasFatalFailure());
    S = synth_S(&sim, {Cplx(4.3f, -0.08f)}, 2e-3, 11);
    for (Uint k = 0; k < sim.band.N; k++) nodes.push_back(Cplx(3.0f + 0.5f * k, -0.05f - 0.01f * k));
    /* Node 1 at a candidate, as after a refinement step: the search then
     * starts from its error. */
    nodes[1] = eps_candidate(&sim, n_total() / 2);
  }
  std::vector<Cplx> S, nodes;
};

TEST_P(PrunedVsExhaustive, BoundsHoldAndAnswersAgree) {
  const unsigned long long checked = checked_bounds([&] {
    for (bool landscape : {false, true}) {
      SCOPED_TRACE(landscape ? "landscape" : "winner only");
      {
        SCOPED_TRACE("global search");
        expect_same_answer(run_global(S, landscape), landscape);
      }
      for (bool scale : {false, true}) {
        for (Uint m = 0; m < sim.band.N; m++) {
          SCOPED_TRACE("node " + std::to_string(m) + (scale ? ", scaled" : ""));
          expect_same_answer(run_node(S, nodes, m, scale, landscape), landscape);
        }
      }
    }
  });
  /* Grids of more than two blocks of lanes are pruned, so their boxes
   * were bounded and checked. */
  if (n_total() > 64) EXPECT_GT(checked, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, PrunedVsExhaustive, ::testing::ValuesIn(kConfigs),
                         [](const ::testing::TestParamInfo<Config>& info) {
                           return config_name(info.param);
                         });

/* A bigger grid of a realistic case (guide: "" or a cutoff line) into sim,
 * and its spectrum. */
std::vector<Cplx> load_fine_grid(const char* guide) {
  load_parms(std::string("d 0.0125\niter 1\neps_real 1.5 12 201 0\neps_imag 0.001 2 41 1\n"
                         "f 8.2e9 12.4e9 61\nband 8.2e9 12.4e9 4 0\nspread 0\n") + guide,
             &sim);
  return synth_S(&sim, {Cplx(4.3f, -0.08f)}, 2e-3, 3);
}

/* A bigger grid of a realistic case (and of the TE10 model) prunes most
 * candidates: the check is then over deep boxes, close to the winner. */
TEST(PrunedSearch, BoundsHoldOnFineGridsAndPruneMost) {
  for (const char* guide : {"", "cutoff 6.557e9\n"}) {
    SCOPED_TRACE(*guide ? "TE10" : "TEM");
    const std::vector<Cplx> S = load_fine_grid(guide);
    std::vector<Cplx> nodes(sim.band.N, Cplx(4.3f, -0.08f));
    eps_prune_stats_def st;
    checked_bounds([&] {
      eps_fast_prune_stats_reset();
      expect_same_answer(run_global(S, false), false);
      for (Uint m = 0; m < sim.band.N; m++) expect_same_answer(run_node(S, nodes, m, false, false), false);
      eps_fast_prune_stats(&st);
    });
    ASSERT_EQ(st.searches, 1u + sim.band.N);
    EXPECT_LT(st.evaluated * 10, st.candidates) << st.evaluated << " of " << st.candidates;
  }
}

/* The bound's lane kernels of every instruction set this processor runs
 * give the same bits: each lane does the same double operations.  Disks
 * over the grid, small to wide (some reaching 0 or the cut, whose terms
 * drop out), TEM and TE10, the global bound and a node's, scaled and not;
 * and the pruned searches still agree with the exhaustive ones. */
TEST(PrunedSearch, EveryKernelSetGivesTheSameBoundBits) {
  for (const char* guide : {"", "cutoff 6.557e9\n"}) {
    SCOPED_TRACE(*guide ? "TE10" : "TEM");
    const std::vector<Cplx> S = load_fine_grid(guide);
    std::vector<Cplx> nodes(sim.band.N, Cplx(4.3f, -0.08f));
    Uint i1, i2;
    sim_node_window(&sim, 1, &i1, &i2);
    std::vector<double> first;
    for (const char* set : {"baseline", "avx2", "avx512"}) {
      if (!eps_fast_force_kernels(set)) continue;
      SCOPED_TRACE(set);
      std::vector<double> b;
      for (Real sa : {1.0f, 0.93f}) {
        bound_ctx_def bc = {&sim, S.data(), sim.band_fi1[0], sim.band_fi2[sim.band.N - 2],
                            nodes.data(), i1, i2, 1, sim.cutoff > 0.0, sa, nullptr, 0};
        eps_fast_bound_kernels(&bc);
        for (double re = 0.5; re < 13.0; re += 0.75)
          for (double im : {0.5, 0.0, -0.05, -0.6, -2.0})
            for (double r : {1e-4, 0.02, 0.4, 3.0}) {
              const disk_def e = {re, im, r};
              if (sa == 1.0f) b.push_back(eps_bound1(&bc, e, HUGE_VAL));
              b.push_back(eps_bound2(&bc, e, HUGE_VAL));
            }
      }
      if (first.empty()) {
        first = b;
        Uint positive = 0;
        for (double v : b) positive += v > 0.0;
        EXPECT_GT(positive, b.size() / 4); /* most disks bound something */
      }
      ASSERT_EQ(b.size(), first.size());
      EXPECT_EQ(memcmp(b.data(), first.data(), b.size() * sizeof(double)), 0);
      checked_bounds([&] {
        expect_same_answer(run_global(S, false), false);
        expect_same_answer(run_node(S, nodes, 1, true, false), false);
      });
    }
    eps_fast_force_kernels(nullptr);
    EXPECT_FALSE(first.empty());
  }
}

/* The checker can fail: a bound made larger than it may be (here 4 times
 * the derived one) is caught above some box's minimum. */
TEST(PrunedSearch, ALoosenedBoundIsCaught) {
  load_parms("d 0.0125\niter 1\neps_real 1.5 12 201 0\neps_imag 0.001 2 41 1\n"
             "f 8.2e9 12.4e9 61\nband 8.2e9 12.4e9 4 0\nspread 0\n",
             &sim);
  const std::vector<Cplx> S = synth_S(&sim, {Cplx(4.3f, -0.08f)}, 2e-3, 3);
  std::vector<Real> err(n_total());
  eps_fast_check_bounds(1, 4.0);
  ASSERT_TRUE(eps_fast_errors1(&sim, S.data(), sim.band_fi1[0], sim.band_fi2[sim.band.N - 2],
                               err.data(), 0, 1, 0));
  unsigned long long checked = 0;
  const unsigned long long bad = eps_fast_bound_violations(&checked);
  eps_fast_check_bounds(0, 1.0);
  EXPECT_GT(bad, 0u) << "of " << checked << " boxes";
}

/* The bundled examples' own grids and data, global search and the first
 * refinement of every node from the global winner. */
TEST(PrunedSearch, BoundsHoldOnTheExamples) {
  struct Ex {
    const char* dir;
    const char* parm;
    const char* data;
  };
  for (const Ex& ex : {Ex{"rexolite", "rexolite.parm", "S21_re_im.txt"},
                       Ex{"synthetic", "plate.parm", "plate_S21.txt"}}) {
    SCOPED_TRACE(ex.dir);
    const std::string src = std::string(SLABFIT_SOURCE_DIR) + "/examples/" + ex.dir + "/";
    load_parms(read_file(src + ex.parm), &sim);
    std::vector<Cplx> S;
    double re, im;
    FILE* f = fopen((src + ex.data).c_str(), "r");
    ASSERT_NE(f, nullptr);
    while (S.size() < sim.Nf && fscanf(f, "%le %le", &re, &im) == 2) S.push_back(Cplx((Real)re, (Real)im));
    fclose(f);
    ASSERT_EQ(S.size(), sim.Nf);
    checked_bounds([&] {
      const Searches g = run_global(S, false);
      expect_same_answer(g, false);
      Uint best;
      Real best_err;
      eps_select(g.full.data(), n_total(), &best, &best_err);
      const std::vector<Cplx> nodes(sim.band.N, eps_candidate(&sim, best));
      for (Uint m = 0; m < sim.band.N; m++) expect_same_answer(run_node(S, nodes, m, false, true), true);
    });
  }
}

/* Whole runs through the program, "prune 0" against the default: every
 * byte of the log, "eps_r.out" and the result table (whose intervals and
 * flags read the landscapes), in free space and in a guide, scaled, and a
 * thickness sweep of data relative to the empty path. */
TEST(PrunedSearch, WholeRunsWriteTheSameBytes) {
  const std::string base =
      "d 0.0125\neps_real 1.5 12 121 0\neps_imag 0.001 2 31 1\nf 8.2e9 12.4e9 61\n"
      "band 8.2e9 12.4e9 5 0\nspread 0\niter 2\ntable 1\nlog 3\n";
  const std::vector<std::string> extras = {"", "cutoff 6.557e9\n", "scale_fit 1\n",
                                           "air_ref 1\nd_sweep 0.0123 0.0127 5\n"};
  for (const std::string& extra : extras) {
    SCOPED_TRACE("extra lines '" + extra + "'");
    load_parms(base + extra, &sim);
    const std::string data =
        synth_S_text(&sim, {Cplx(4.6f, -0.12f), Cplx(4.4f, -0.1f), Cplx(4.3f, -0.09f),
                            Cplx(4.25f, -0.08f), Cplx(4.2f, -0.07f)},
                     1e-3, 5);
    /* The exhaustive search on one thread, then pruned on one and on three
     * (a sweep's fits side by side, a single fit's boxes in rounds). */
    const char* const runs[] = {"prune 0\nthreads 1\n", "prune 1\nthreads 1\n", "threads 3\n"};
    std::string out[3], table[3], err[3];
    for (int p = 0; p < 3; p++) {
      TempDir dir;
      write_file(dir.file("p.parm"), base + extra + runs[p]);
      write_file(dir.file("s.txt"), data);
      const RunResult r = run_program(dir.path(), {"p.parm", "s.txt"});
      EXPECT_EQ(r.status, 0) << r.err;
      out[p] = read_file(dir.file("eps_r.out"));
      table[p] = read_file(dir.file("eps_r.csv"));
      if (file_exists(dir.file("d_sweep.csv"))) table[p] += read_file(dir.file("d_sweep.csv"));
      err[p] = r.err;
    }
    EXPECT_NE(out[0], "");
    for (int p = 1; p < 3; p++) {
      SCOPED_TRACE(runs[p]);
      EXPECT_EQ(out[p], out[0]);
      EXPECT_EQ(table[p], table[0]);
      EXPECT_EQ(err[p], err[0]);
    }
  }
}

}  // namespace
