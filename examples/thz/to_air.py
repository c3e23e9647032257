"""H = S21 exp(+j 2 pi f d / c0): a slab's S21 (slabsim's output) as the
spectrum ratio of a THz-TDS sample and reference scan, which still holds the
air path the slab replaced.  Usage: python3 to_air.py F0 F1 N D < s21 > h"""
import math
import sys

f0, f1, n, d = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
for i, line in enumerate(sys.stdin):
    re, im = map(float, line.split())
    f = f0 + (f1 - f0) * i / (n - 1)
    z = complex(re, im) * complex(math.cos(2 * math.pi * f * d / 2.998e8), math.sin(2 * math.pi * f * d / 2.998e8))
    print("%.9e %.9e" % (z.real, z.imag))
