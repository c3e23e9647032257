/* The candidate searches: enumeration, error measure, selection rule and
 * the windows of the refinement. */
#include <gtest/gtest.h>
#include <math.h>

#include <limits>
#include <vector>

#include "backend/eps_ref.h"
#include "fit/eps.h"
#include "model/eps_model.h"
#include "input/sim.h"
#include "test_support.h"

namespace {

// Every ordered comparison with a quiet NaN is false, and NaN is not equal to itself, so the tests
// below check for it with std::isnan instead of EXPECT_EQ.
const Real kNaN = std::numeric_limits<Real>::quiet_NaN();

// The expected values pin down a scan that starts at index 0 with error 3e38 and moves only on a
// strictly smaller error. So {5, 3, 3, 4} gives index 1, because the second 3 does not beat the
// first, while an empty list, all NaN or all 3e38 leave the starting pair as it was.
TEST(Select, StrictlySmallerWinsLowestIndexOnTiesNaNNever) {
  struct {
    std::vector<Real> err;
    Uint idx;
    Real best;
  } cases[] = {
      {{5, 3, 3, 4}, 1, 3},
      {{kNaN, 2, kNaN, 1}, 3, 1},
      {{kNaN, kNaN}, 0, 3e38f},
      {{3e38f, 3e38f}, 0, 3e38f},
      {{std::numeric_limits<Real>::infinity(), 2.9e38f}, 1, 2.9e38f},
      {{0, 0, 0}, 0, 0},
      {{}, 0, 3e38f},
  };
  for (const auto& c : cases) {
    // Start values that no case expects, so an output left unwritten shows up, even for the empty
    // list.
    Uint idx = 99;
    Real best = -1;
    eps_select(c.err.data(), (Uint)c.err.size(), &idx, &best);
    EXPECT_EQ(idx, c.idx);
    EXPECT_EQ(best, c.best);
  }
}

/* A small run record: Nf points from 1 to 2 GHz, 3 band nodes. */
sim_def sim;
const std::string& kParms = kSmallRun;

TEST(Search, CandidateEnumerationRealPartRunsFastest) {
  // The tests share one global sim, so each test that uses it loads its parameters first;
  // otherwise it would depend on what the test before it left there.
  load_parms("d 0.01\neps_real 1 3 3 0\neps_imag 0.1 0.2 2 0\nf 1e9 2e9 11\nband 1e9 2e9 2 0\niter 1\n",
             &sim);
  // With three real values, candidate n takes real value n % 3 and loss value n / 3: n = 4 gives 2
  // and -0.2. The loss sweep is given as positive numbers and enters the candidate with a minus
  // sign.
  const Real re[] = {1, 2, 3, 1, 2, 3}, im[] = {-0.1f, -0.1f, -0.1f, -0.2f, -0.2f, -0.2f};
  for (Uint n = 0; n < 6; n++) {
    EXPECT_EQ(eps_candidate(&sim, n).real(), re[n]) << n;
    EXPECT_EQ(eps_candidate(&sim, n).imag(), im[n]) << n;
  }
}

TEST(Search, GlobalFitFindsTheTrueCandidateAndItsError) {
  load_parms(kParms, &sim);
  // The truth is taken from the sweep itself, so model and data agree bit for bit and the error
  // can be required to be exactly 0.
  const Cplx truth = eps_candidate(&sim, 8); /* (3, -0.0316..) */
  const std::vector<Cplx> S = synth_S(&sim, {truth});
  std::vector<Cplx> S_fit(sim.Nf, Cplx(-9, -9));
  Uint idx;
  Real err;
  ASSERT_TRUE(eps_fit_cpu1(&sim, S.data(), S_fit.data(), 0, 10, &idx, &err));
  EXPECT_EQ(idx, 8u);
  EXPECT_EQ(err, 0.0f);

  /* Afterwards S_fit holds the last candidate's model, not the winner's. */
  std::vector<Cplx> last(11, eps_candidate(&sim, 14)), want(11);
  // Both ends of the frequency range are inclusive: 0 to 10 covers all 11 points.
  get_S_tline(&sim, last.data(), want.data(), 0, 10);
  EXPECT_EQ(memcmp(S_fit.data(), want.data(), 11 * sizeof(Cplx)), 0);
}

TEST(Search, ErrorIsTheSumOfSquaredMagnitudesInFrequencyOrder) {
  load_parms("d 0.01\neps_real 3 3 1 0\neps_imag 0.05 0.05 1 0\nf 1e9 2e9 11\nband 1e9 2e9 2 0\niter 1\n",
             &sim);
  std::vector<Cplx> S(11, Cplx(0.3f, -0.2f)), S_fit(11), model(11);
  Uint idx;
  Real err;
  // A single candidate makes the returned error that candidate's own sum, here over the six points
  // 2 to 7.
  ASSERT_TRUE(eps_fit_cpu1(&sim, S.data(), S_fit.data(), 2, 7, &idx, &err));
  // The permittivity array starts at the first frequency of the range, so six entries serve points
  // 2 to 7, while the model output is indexed by the absolute frequency index.
  std::vector<Cplx> e(6, eps_candidate(&sim, 0));
  get_S_tline(&sim, e.data(), model.data(), 2, 7);
  Real want = 0;
  for (int fi = 2; fi <= 7; fi++) {
    // Exact equality needs the same rounding as the search: magnitude by hypotf, then squared,
    // then added in rising frequency order. Summing the squared parts directly could differ in the
    // last bit.
    const Real h = hypotf(S[fi].real() - model[fi].real(), S[fi].imag() - model[fi].imag());
    want = want + h * h;
  }
  EXPECT_EQ(idx, 0u);
  EXPECT_EQ(err, want);
}

TEST(Search, EmptyRangesGiveZeroErrors) {
  load_parms(kParms, &sim);
  std::vector<Cplx> S(11, Cplx(0.5f, 0.5f)), S_fit(11, Cplx(7, 7));
  Uint idx = 5;
  Real err = 5;
  // First index 6 above last index 5 is an empty range. All candidates then tie at error 0, so
  // index 0 is returned, and the 7s in S_fit must survive.
  ASSERT_TRUE(eps_fit_cpu1(&sim, S.data(), S_fit.data(), 6, 5, &idx, &err));
  EXPECT_EQ(idx, 0u);
  EXPECT_EQ(err, 0.0f);
  for (const Cplx& s : S_fit) EXPECT_EQ(s, Cplx(7, 7));

  std::vector<Cplx> nodes(3, Cplx(3, -0.1f));
  std::vector<Real> all(15, -1);
  // The window arguments are half-open interval numbers, so 1 to 1 is empty. The error list starts
  // at -1 to prove that zeros are really written for all 15 candidates.
  ASSERT_TRUE(eps_fit_cpu2(&sim, S.data(), S_fit.data(), nodes.data(), 1, 1, 1, &idx, &err, all.data()));
  EXPECT_EQ(idx, 0u);
  EXPECT_EQ(err, 0.0f);
  for (Real a : all) EXPECT_EQ(a, 0.0f);

  /* A window interval that covers no index adds nothing. */
  sim.band_fi1[1] = 8;
  sim.band_fi2[1] = 7;
  ASSERT_TRUE(eps_fit_cpu2(&sim, S.data(), S_fit.data(), nodes.data(), 1, 2, 1, &idx, &err, all.data()));
  for (Real a : all) EXPECT_EQ(a, 0.0f);
  for (const Cplx& s : S_fit) EXPECT_EQ(s, Cplx(7, 7));
}

/* The error that one candidate at node m gets over a window, built from
 * the model interval by interval: the independent check of cpu2. */
Real window_error(const sim_def& s, const std::vector<Cplx>& S, std::vector<Cplx> nodes, Uint m,
                  Cplx cand, Uint i1, Uint i2) {
  // The node list is passed by value, so the candidate replaces node m in this copy only.
  nodes[m] = cand;
  Real err = 0;
  for (Uint i = i1; i < i2; i++) {
    // Intervals run half-open from i1 to i2, but the frequency indices within one are inclusive at
    // both ends. Interval i blends nodes i and i + 1, so the node list must reach index i2.
    for (Uint fi = s.band_fi1[i]; fi <= s.band_fi2[i]; fi++) {
      const Real wl = s.band_weight_l[fi], wr = s.band_weight_r[fi];
      std::vector<Cplx> e(1, eps_interp(nodes[i], nodes[i + 1], wl, wr));
      std::vector<Cplx> out(s.Nf);
      get_S_tline(&s, e.data(), out.data(), fi, fi);
      const Real h = hypotf(S[fi].real() - out[fi].real(), S[fi].imag() - out[fi].imag());
      err = err + h * h;
    }
  }
  return err;
}

TEST(Search, RefinementWindowsAndTheSharedNodeIndex) {
  load_parms(kParms, &sim);
  const std::vector<Cplx> S = synth_S(&sim, {Cplx(2.5f, -0.05f), Cplx(3.5f, -0.02f), Cplx(3, -0.1f)});
  // The start nodes differ from the material behind the data, so the errors depend on the
  // neighbouring nodes as well as on the candidate.
  const std::vector<Cplx> nodes = {Cplx(3, -0.05f), Cplx(3, -0.05f), Cplx(3, -0.05f)};
  std::vector<Cplx> S_fit(sim.Nf);
  std::vector<Real> all(15);
  struct {
    Uint m, i1, i2;
  } windows[] = {{0, 0, 1}, {1, 0, 2}, {2, 1, 2}};
  // Node m affects only the intervals on either side of it. Three nodes make two intervals, so the
  // end nodes get one each and node 1 gets both.
  for (const auto& w : windows) {
    Uint idx;
    Real err;
    ASSERT_TRUE(eps_fit_cpu2(&sim, S.data(), S_fit.data(), nodes.data(), w.i1, w.i2, w.m, &idx, &err,
                             all.data()));
    Uint want_idx = 0;
    Real want_err = 3e38f;
    for (Uint n = 0; n < 15; n++) {
      const Real e = window_error(sim, S, nodes, w.m, eps_candidate(&sim, n), w.i1, w.i2);
      EXPECT_EQ(all[n], e) << "node " << w.m << " candidate " << n;
      // Repeats the selection rule, strictly smaller from a start of 3e38, so ties resolve to the
      // same index as in the search.
      if (e < want_err) want_err = e, want_idx = n;
    }
    EXPECT_EQ(idx, want_idx) << w.m;
    EXPECT_EQ(err, want_err) << w.m;
  }
  /* Index 5 lies on node 1: the window of node 1 evaluates it twice, once in
   * interval 0 with node 0's value (weights 1, 0 there) and once in
   * interval 1 with node 1's value. */
  EXPECT_EQ(sim.band_fi2[0], 5u);
  EXPECT_EQ(sim.band_fi1[1], 5u);
}

TEST(Search, NaNCandidatesNeverWin) {
  /* The only candidates are eps = 0 (NaN model) and one real material. */
  load_parms("d 0.01\nspread 0\neps_real 0 3 2 0\neps_imag 0 0 1 0\nf 1e9 2e9 11\nband 1e9 2e9 2 0\niter 1\n",
             &sim);
  const std::vector<Cplx> S = synth_S(&sim, {Cplx(1.5f, 0)});
  std::vector<Cplx> S_fit(11);
  Uint idx;
  Real err;
  ASSERT_TRUE(eps_fit_cpu1(&sim, S.data(), S_fit.data(), 0, 10, &idx, &err));
  // Index 0 is both the NaN candidate and the starting index, so getting 1 shows that the real
  // material was actually chosen.
  EXPECT_EQ(idx, 1u);
  EXPECT_FALSE(std::isnan(err));

  /* Every candidate NaN: index 0 with the starting error. */
  load_parms("d 0.01\neps_real 0 0 1 0\neps_imag 0 0 1 0\nf 1e9 2e9 11\nband 1e9 2e9 2 0\niter 1\n", &sim);
  ASSERT_TRUE(eps_fit_cpu1(&sim, S.data(), S_fit.data(), 0, 10, &idx, &err));
  EXPECT_EQ(idx, 0u);
  // Index 0 alone cannot be told from a genuine win by the first candidate; the untouched 3e38 is
  // what marks that nothing fitted.
  EXPECT_EQ(err, 3e38f);
  std::vector<Cplx> nodes(2, Cplx(0, 0));
  std::vector<Real> all(1);
  ASSERT_TRUE(eps_fit_cpu2(&sim, S.data(), S_fit.data(), nodes.data(), 0, 1, 0, &idx, &err, all.data()));
  // The per-candidate list keeps the raw NaN, while the best error stays at its starting value.
  EXPECT_TRUE(std::isnan(all[0]));
  EXPECT_EQ(err, 3e38f);
}

TEST(Search, TiesGoToTheLowestIndex) {
  /* A node outside the window changes nothing: every candidate ties. */
  load_parms(kParms, &sim);
  const std::vector<Cplx> S = synth_S(&sim, {Cplx(3, -0.05f)});
  std::vector<Cplx> nodes(3, Cplx(3, -0.05f)), S_fit(11);
  std::vector<Real> all(15);
  Uint idx;
  Real err;
  // Interval 1 blends nodes 1 and 2 only, so varying node 0 leaves the model unchanged for all 15
  // candidates.
  ASSERT_TRUE(eps_fit_cpu2(&sim, S.data(), S_fit.data(), nodes.data(), 1, 2, 0, &idx, &err, all.data()));
  for (Real a : all) EXPECT_EQ(a, all[0]);
  EXPECT_EQ(idx, 0u);
  /* Null all_err_out is allowed. */
  ASSERT_TRUE(eps_fit_cpu2(&sim, S.data(), S_fit.data(), nodes.data(), 0, 1, 0, &idx, &err, nullptr));
}

}  // namespace
