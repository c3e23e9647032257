#!/bin/sh
# check_vector_kernels.sh OBJDUMP OBJECT SET...: the wide copies of the
# fast path's lane loops (SET: avx2, avx512) do their arithmetic in wide
# registers (256-bit ymm, 512-bit zmm), no copy holds a fused
# multiply-add, and no code outside a set uses its registers.  The source cannot show either.  A float comparison joined
# by && or a selection around a division keeps GCC's vectoriser out of a
# loop (under trapping math) and the loop then runs one lane at a time,
# with the same results.  And AVX-512F carries fused multiply-add forms of
# its own, outside -mno-fma's reach: only -ffp-contract=off keeps them out,
# and one of them would change the model's bits.  Each line of the table
# names a kernel and the packed instructions its main loop must hold.
set -eu
objdump=$1
object=$2
shift 2
status=0
dis=$("$objdump" -d -C --no-show-raw-insn "$object")
# The body of every function in namespace $1 (fast_avx2:: ...), or of the
# one function $1$2.
bodies() {
  printf '%s\n' "$dis" | awk -v f="$1$2" '/^[0-9a-f]+ </ { p = index($0, f) > 0 } p'
}
for set in "$@"; do
  case $set in
    avx2) reg=ymm width=256 ;;
    avx512) reg=zmm width=512 ;;
    *) echo "FAIL: unknown kernel set $set"; exit 1 ;;
  esac
  ns="fast_$set::"
  while read -r fn insns; do
    body=$(bodies "$ns" "$fn(")
    if [ -z "$body" ]; then
      echo "FAIL: $ns$fn not found in $object"
      status=1
      continue
    fi
    for insn in $insns; do
      if ! printf '%s\n' "$body" | grep -Eq "[[:space:]]$insn[[:space:]].*%$reg"; then
        echo "FAIL: $ns$fn has no $insn on $reg registers (the loop runs narrower)"
        status=1
      fi
    done
  done <<'TABLE'
lanes_hypot vcvtps2pd vmulpd vaddpd vsqrtpd vcvtpd2ps
lanes_sqrt vsqrtpd vsqrtps vdivps vaddps vmulps
lanes_te10_faces vsubpd vcvtpd2ps vsubps vdivps vaddps vmulps
lanes_paths vmulps vaddps vsubps vmulpd
lanes_theta_T0 vmulpd vdivpd vcvtpd2ps vmulps
lanes_expf vcvtps2pd vmulpd vaddpd vpsllq vcvtpd2ps
lanes_sincosf vcvtps2pd vmulpd vsubpd vaddpd vcvtpd2ps
bound_trip vmulpd vaddpd vsubpd vandpd
bound_exit vmulpd vaddpd vsubpd vsqrtpd
bound_faces vmulpd vaddpd vsubpd vdivpd vsqrtpd
bound_start vmulpd vaddpd vsubpd vsqrtpd
TABLE
  [ "$status" -eq 0 ] && echo "$set lane kernels run in $width-bit registers"
done
# No fused multiply-add (FMA3 vfmadd..., vfmsub..., vfnmadd..., vfnmsub...,
# vfmaddsub..., vfmsubadd...; FMA4 alike) in any copy of the kernels.
for ns in fast_generic:: "$@"; do
  case $ns in fast_*) ;; *) ns="fast_$ns::" ;; esac
  fused=$(bodies "$ns" "" | grep -E '^[[:space:]]*[0-9a-f]+:[[:space:]]+vfn?m(add|sub)' || true)
  if [ -n "$fused" ]; then
    echo "FAIL: fused multiply-add in $ns kernels:"
    printf '%s\n' "$fused" | head -5
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "no fused multiply-add in the kernels"
# The wide registers stay inside their kernel sets: code outside them (the
# dispatch, the probe, or an inline function the linker may take from this
# object for the whole program) runs on every processor.
leaks() {
  printf '%s\n' "$dis" | awk -v keep="$1" -v re="$2" '
    /^[0-9a-f]+ </ { fn = $0; inside = 0; n = split(keep, k, " ");
                     for (i = 1; i <= n; i++) if (index(fn, k[i]) > 0) inside = 1 }
    !inside && $0 ~ re { print fn }' | sort -u
}
for set in "$@"; do
  case $set in
    avx2) keep="fast_avx2:: fast_avx512::" re='%ymm' ;;
    avx512) keep="fast_avx512::" re='%zmm|%[xy]mm(1[6-9]|2[0-9]|3[01])|%k[0-7]' ;;
  esac
  outside=$(leaks "$keep" "$re")
  if [ -n "$outside" ]; then
    echo "FAIL: $set registers outside the $set kernels:"
    printf '%s\n' "$outside" | head -5
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "the wide registers stay inside their kernel sets"
exit "$status"
