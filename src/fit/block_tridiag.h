/* block_tridiag: the normal matrix of piecewise-linear node values.
 *
 * Each frequency ties its model to the two nodes around it, so J^T W J of
 * the node values is block tridiagonal: diagonal blocks Dg (one per node,
 * P x P for P values per node) and couplings Bo between neighbours.  The
 * Schur complements from the left (Sl) and from the right (Sr) give the
 * diagonal blocks of the inverse, (Dg_k - left_k - right_k)^-1, a linear
 * solve by block elimination, and any block row of the inverse.
 *
 * Mat is the block type: Eigen's fixed 2 x 2 for the transmission-only
 * fit (eps', eps''), a dynamic matrix for the general model's 2 or 4
 * values.  The same expressions run for both, so either keeps its bits. */
#ifndef SLABFIT_BLOCK_TRIDIAG_H
#define SLABFIT_BLOCK_TRIDIAG_H

#include <algorithm>
#include <vector>

#include "model/sim_def.h"

template <class Mat>
struct block_tridiag_def {
  std::vector<Mat> Dg, Bo;           /* Nb diagonal blocks, Nb - 1 couplings */
  std::vector<Mat> Sl, Sr, left, right;

  /* The Schur complements of Dg and Bo as they stand (ridge included). */
  void factor() {
    const Uint Nb = (Uint)Dg.size();
    const Mat zero = Mat::Zero(Dg[0].rows(), Dg[0].cols());
    Sl.assign(Nb, zero);
    Sr.assign(Nb, zero);
    left.assign(Nb, zero);
    right.assign(Nb, zero);
    Sl[0] = Dg[0];
    for (Uint k = 1; k < Nb; k++) {
      left[k] = Bo[k - 1].transpose() * Sl[k - 1].inverse() * Bo[k - 1];
      Sl[k] = Dg[k] - left[k];
    }
    Sr[Nb - 1] = Dg[Nb - 1];
    for (Uint k = Nb - 1; k-- > 0;) {
      right[k] = Bo[k] * Sr[k + 1].inverse() * Bo[k].transpose();
      Sr[k] = Dg[k] - right[k];
    }
  }

  /* Diagonal block k of the inverse. */
  Mat diag_inverse(Uint k) const { return (Dg[k] - left[k] - right[k]).inverse(); }

  /* x = (J^T W J)^-1 b by block elimination with the left complements. */
  template <class Vec>
  void solve(const std::vector<Vec>& b, std::vector<Vec>* x) const {
    const Uint Nb = (Uint)Dg.size();
    std::vector<Vec> y(Nb);
    y[0] = b[0];
    for (Uint k = 1; k < Nb; k++) y[k] = b[k] - Bo[k - 1].transpose() * (Sl[k - 1].inverse() * y[k - 1]);
    x->assign(Nb, Vec::Zero(b[0].size()));
    (*x)[Nb - 1] = Sl[Nb - 1].inverse() * y[Nb - 1];
    for (Uint k = Nb - 1; k-- > 0;) (*x)[k] = Sl[k].inverse() * (y[k] - Bo[k] * (*x)[k + 1]);
  }

  /* Block row k of the inverse, out to reach blocks each side (row[j] for
   * j in [k - reach, k + reach], clipped to the band; the rest untouched):
   * P(j, k) = -Sr_j^-1 Bo_{j-1}^T P(j-1, k) above k and
   * -Sl_j^-1 Bo_j P(j+1, k) below. */
  void inverse_row(Uint k, Uint reach, std::vector<Mat>* row) const {
    const Uint Nb = (Uint)Dg.size();
    const Uint j0 = k > reach ? k - reach : 0, j1 = std::min(Nb - 1, k + reach);
    (*row)[k] = diag_inverse(k);
    for (Uint j = k + 1; j <= j1; j++) (*row)[j] = -Sr[j].inverse() * Bo[j - 1].transpose() * (*row)[j - 1];
    for (Uint j = k; j-- > j0;) (*row)[j] = -Sl[j].inverse() * Bo[j] * (*row)[j + 1];
  }
};

#endif
