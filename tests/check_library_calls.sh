#!/bin/sh
# check_library_calls.sh OBJDUMP FAST_OBJECT HOST_OBJECTS...: the C library
# functions of the complex exponential (exp, sin, cos and sincos, float or
# double) that the fast searches call are among those the model calls.  A
# lane the lane functions leave, and the probe that checks them, must get
# the very function the reference gets: the fast searches are built without
# errno, and there the compiler joins a sinf and a cosf of one argument
# into a sincosf, which the model, built with errno, never calls.
set -eu
objdump=$1
fast=$2
shift 2
model=
for arg in "$@"; do
  old_ifs=$IFS
  IFS=';'
  for o in $arg; do
    case $o in */eps_model.cpp.o | */eps_model.cpp.obj) model=$o ;; esac
  done
  IFS=$old_ifs
done
if [ -z "$model" ]; then
  echo "FAIL: eps_model's object not among the host objects"
  exit 1
fi
calls() {
  "$objdump" -dr "$1" | grep -oE 'R_X86_64_(PLT32|PC32|GOTPCREL[A-Z]*)[[:space:]]+(exp|sin|cos|sincos|cexp)f?(@[A-Za-z0-9_.]+)?([-+]|$)' |
    awk '{print $2}' | sed 's/[-+]$//; s/@.*//' | sort -u
}
fast_calls=$(calls "$fast")
model_calls=$(calls "$model")
status=0
for f in $fast_calls; do
  if ! printf '%s\n' "$model_calls" | grep -qx "$f"; then
    echo "FAIL: the fast searches call $f, the model never does (the model calls: $(echo $model_calls))"
    status=1
  fi
done
[ -n "$model_calls" ] || { echo "FAIL: no library call of the complex exponential found in $model"; status=1; }
[ "$status" -eq 0 ] && echo "the fast searches call only what the model calls: $(echo $fast_calls)"
exit "$status"
