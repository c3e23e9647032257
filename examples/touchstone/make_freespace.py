"""Makes the synthetic free-space example: a sample measurement and an
empty-setup (thru) measurement as an analyser would export them.

    python3 make_freespace.py [path/to/slabsim]

(default: the source tree's build/slabsim, else slabsim on PATH, as
installed).

The slab's own S21 comes from slabsim (freespace.parm, freespace_known.eps,
with seeded noise), so the answer is known.  Around it sits what a real
setup adds and what the thru removes: cables and antennas (a slowly falling
gain, a 3 ns delay and a small mismatch ripple) and the air path between the
antennas.  With the antennas L apart, the thru sees exp(-j k0 L) and the
sample measurement exp(-j k0 (L - d)) times the slab.  Written as
Touchstone 1 files in GHz, dB/angle, with S12 = S21 and small reflections.
Standard library only."""

import cmath
import math
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BUILT = os.path.join(HERE, "..", "..", "build", "slabsim")
SLABSIM = sys.argv[1] if len(sys.argv) > 1 else BUILT if os.access(BUILT, os.X_OK) else "slabsim"
L, d, C0 = 0.5, 0.005, 2.998e8
F0, F1, NF = 2e9, 18e9, 800

out = subprocess.run([SLABSIM, "--noise", "0.003", "--seed", "2026", "freespace.parm", "freespace_known.eps"],
                     cwd=HERE, capture_output=True, text=True, check=True).stdout.split()
slab = [complex(float(out[2 * i]), float(out[2 * i + 1])) for i in range(NF)]


def fixture(f):
    ghz = f / 1e9
    gain = 0.7 * 10 ** (-0.02 * ghz / 20) * (1 + 0.02 * math.cos(2 * math.pi * f * 1.5e-9))
    return gain * cmath.exp(-2j * math.pi * f * 3e-9)


def write(name, values, what):
    with open(os.path.join(HERE, name), "w") as fh:
        fh.write("! Synthetic free-space measurement (%s), made by make_freespace.py\n" % what)
        fh.write("! Horn antennas 0.5 m apart; S11 and S22 are placeholders (-30 dB)\n")
        fh.write("! freq[GHz]  dB(S11) ang(S11)  dB(S21) ang(S21)  dB(S12) ang(S12)  dB(S22) ang(S22)\n")
        fh.write("# GHz S DB R 50\n")
        for i, s in enumerate(values):
            f = F0 + (F1 - F0) * i / (NF - 1)
            db, ang = 20 * math.log10(abs(s)), math.degrees(cmath.phase(s))
            fh.write("%.9f  -30.0 0.0  %.6f %.4f  %.6f %.4f  -30.0 0.0\n" % (f / 1e9, db, ang, db, ang))


freqs = [F0 + (F1 - F0) * i / (NF - 1) for i in range(NF)]
k0 = [2 * math.pi * f / C0 for f in freqs]
write("freespace_thru.s2p", [fixture(f) * cmath.exp(-1j * k * L) for f, k in zip(freqs, k0)], "empty setup")
write("freespace_sample.s2p", [fixture(f) * cmath.exp(-1j * k * (L - d)) * s for f, k, s in zip(freqs, k0, slab)],
      "5 mm plate")
