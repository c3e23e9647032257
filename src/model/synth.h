/* synth: synthetic measurement noise, the same on every platform.
 *
 * Standard normal deviates by the Box-Muller transform from a 32-bit
 * Mersenne twister: unlike std::normal_distribution, whose algorithm each
 * standard library chooses, this gives the same sequence everywhere.  The
 * simulator, the benchmark and the tests all make their noisy spectra with
 * it; draw the real part's deviate before the imaginary part's, in two
 * statements (the order in which a call's arguments are evaluated is the
 * compiler's). */
#ifndef SLABFIT_SYNTH_H
#define SLABFIT_SYNTH_H

#include <math.h>

#include <random>

class gauss_source {
 public:
  explicit gauss_source(unsigned long seed) : gen_((std::mt19937::result_type)seed) {}

  double next() {
    if (have_spare_) {
      have_spare_ = false;
      return spare_;
    }
    double u1;
    do u1 = uniform(); while (u1 <= 0.0);
    const double u2 = uniform();
    const double r = sqrt(-2.0 * log(u1));
    const double a = 6.283185307179586 * u2;
    spare_ = r * sin(a);
    have_spare_ = true;
    return r * cos(a);
  }

 private:
  double uniform() { return (double)gen_() / 4294967296.0; } /* [0, 1) */
  std::mt19937 gen_;
  double spare_ = 0.0;
  bool have_spare_ = false;
};

#endif
