#!/bin/sh
# check_vector_kernels.sh OBJDUMP OBJECT: the AVX2 copies of the fast
# path's lane loops do their arithmetic in 256-bit registers.  The source
# cannot show this: a float comparison joined by && or a selection around a
# division keeps GCC's vectoriser out of a loop (under trapping math) and
# the loop then runs one lane at a time, with the same results.  Each line
# below names a kernel and the packed instructions its main loop must hold.
set -eu
objdump=$1
object=$2
status=0
while read -r fn insns; do
  body=$("$objdump" -d -C --no-show-raw-insn "$object" |
    awk -v f="fast_avx2::$fn(" '/^[0-9a-f]+ </ { p = index($0, f) > 0 } p')
  if [ -z "$body" ]; then
    echo "FAIL: fast_avx2::$fn not found in $object"
    status=1
    continue
  fi
  for insn in $insns; do
    if ! printf '%s\n' "$body" | grep -Eq "[[:space:]]$insn[[:space:]].*%ymm"; then
      echo "FAIL: fast_avx2::$fn has no $insn on ymm registers (the loop runs scalar)"
      status=1
    fi
  done
done <<'TABLE'
lanes_hypot vcvtps2pd vmulpd vaddpd vsqrtpd vcvtpd2ps
lanes_sqrt vsqrtpd vsqrtps vdivps vaddps vmulps
lanes_paths vmulps vaddps vsubps vmulpd
lanes_theta_T0 vmulpd vdivpd vcvtpd2ps vmulps
lanes_expf vcvtps2pd vmulpd vaddpd vpsllq vcvtpd2ps
lanes_sincosf vcvtps2pd vmulpd vsubpd vaddpd vcvtpd2ps
TABLE
[ "$status" -eq 0 ] && echo "AVX2 lane kernels run in 256-bit registers"
exit "$status"
