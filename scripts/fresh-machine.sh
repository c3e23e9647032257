#!/usr/bin/env bash
# Proves the README's two commands and the Debian package on a machine that
# has nothing installed: builds a minimal Debian root with debootstrap (its
# essential packages and apt, nothing else: no compiler, no CMake, no Python,
# no CUDA), clones this checkout's committed HEAD into it, and runs there, as
# root,
#   bash scripts/example.sh
#   bash scripts/test.sh
# then, as a third step, builds the .deb inside that root (scripts/package.sh)
# and installs it with `apt-get install ./slabfit_*.deb` in a second, fresh
# copy of the minimal root, where it runs the Rexolite example from
# /usr/share/doc/slabfit, slabplot's figures of it, and `slabfit --version`
# (scripts/fresh-package-check.sh).  It prints the three exit statuses at
# the end and exits 1 unless all are 0.
#
# Needs root, debootstrap (installed when missing) and the distribution's
# mirror.  Not part of the test command: it takes as long as a full set-up
# plus the whole test suite.  The pristine root is cached as a tarball, so
# later runs skip debootstrap; every run unpacks fresh copies of it.
#   FRESH_SUITE    distribution suite (default bookworm, Debian 12)
#   FRESH_MIRROR   mirror (default http://deb.debian.org/debian)
#   FRESH_CACHE    cache directory (default /var/cache/slabfit-fresh)
#   FRESH_STEPS    the steps to run (default "example tests package"); the
#                  package step alone works too, it sets up what it needs
#   FRESH_KEEP=1   keep the roots after the run (their path is printed)
#   SLABFIT_JOBS   passed on to scripts/package.sh (its parallel build jobs)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
suite=${FRESH_SUITE:-bookworm}
mirror=${FRESH_MIRROR:-http://deb.debian.org/debian}
cache=${FRESH_CACHE:-/var/cache/slabfit-fresh}

[ "$(id -u)" -eq 0 ] || { echo "fresh-machine: must run as root (debootstrap, chroot)" >&2; exit 1; }
if ! command -v debootstrap >/dev/null; then
  echo "fresh-machine: installing debootstrap"
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
fi

mkdir -p "$cache"
base=$cache/$suite-minbase.tar
if [ ! -f "$base" ]; then
  echo "fresh-machine: debootstrap --variant=minbase $suite (cached in $base)"
  tmp=$(mktemp -d "$cache/bootstrap.XXXXXX")
  debootstrap --variant=minbase "$suite" "$tmp/root" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
    { tail -n 20 "$cache/debootstrap.log" >&2; rm -rf "$tmp"; exit 1; }
  tar -C "$tmp/root" -cf "$base.part" .
  mv "$base.part" "$base"
  rm -rf "$tmp"
fi

steps=${FRESH_STEPS:-example tests package}
for s in $steps; do
  case $s in example | tests | package) ;; *) echo "fresh-machine: unknown step '$s' in FRESH_STEPS" >&2; exit 1 ;; esac
done

work=$(mktemp -d "${TMPDIR:-/tmp}/slabfit-fresh.XXXXXX")
root=$work/root
# The package step's second root: the minimal system only, for apt-get
# install of the .deb built in the first.
root2=$work/root-package
for r in "$root" "$root2"; do
  mkdir -p "$r"
  tar -C "$r" -xf "$base"
  cp /etc/resolv.conf "$r/etc/resolv.conf" 2>/dev/null || true
done
git clone -q --no-hardlinks "$repo" "$root/root/slabfit"
cp "$root/root/slabfit/scripts/fresh-package-check.sh" "$root2/root/"
echo "fresh-machine: $suite root at $root, checkout $(git -C "$repo" rev-parse --short HEAD)"

# Where this machine reaches the package registries through a proxy with a
# certificate authority of its own, pip inside the root needs that CA: the
# host's bundle is bound read-only into the root and named by PIP_CERT.  A
# user's machine does not need this; apt uses the mirror as it is.
ca=""
for f in /etc/ssl/certs/ca-certificates.crt /etc/pki/tls/certs/ca-bundle.crt; do
  [ -f "$f" ] && ca=$f && break
done

# The mounts live in a private mount namespace, so they go when it ends,
# whatever happens to this script.
status_file=$work/status
unshare --mount --propagation private bash -s -- "$root" "$root2" "$ca" "$status_file" "$steps" <<'INNER'
set -uo pipefail
root=$1 root2=$2 ca=$3 status_file=$4 steps=$5
mount_root() {
  mount -t proc proc "$1/proc"
  mount --rbind /sys "$1/sys"
  mount --rbind /dev "$1/dev"
  mkdir -p "$1/tmp" && mount -t tmpfs tmpfs "$1/tmp"
}
mount_root "$root"
envs=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 TERM=dumb)
if [ -n "$ca" ]; then
  touch "$root/etc/host-ca.crt"
  mount --bind -o ro "$ca" "$root/etc/host-ca.crt"
  envs+=(PIP_CERT=/etc/host-ca.crt)
fi
[ -z "${SLABFIT_JOBS:-}" ] || envs+=("SLABFIT_JOBS=$SLABFIT_JOBS")
# run_in ROOT DIR command...: the command in DIR of the root, as root.
run_in() {
  local r=$1 dir=$2
  shift 2
  echo "fresh-machine: == $*"
  chroot "$r" /usr/bin/env -i "${envs[@]}" /bin/bash -c "cd $dir && $*" </dev/null
}
has_step() { case " $steps " in *" $1 "*) return 0 ;; esac; return 1; }
example=skipped tests=skipped package=skipped
if has_step example; then
  run_in "$root" /root/slabfit bash scripts/example.sh
  example=$?
fi
if has_step tests; then
  run_in "$root" /root/slabfit bash scripts/test.sh
  tests=$?
fi
if has_step package; then
  run_in "$root" /root/slabfit bash scripts/package.sh
  package=$?
  if [ "$package" = 0 ]; then
    cp "$root"/root/slabfit/build-deb/slabfit_*.deb "$root2/root/" && mount_root "$root2" &&
      run_in "$root2" /root bash fresh-package-check.sh
    package=$?
  fi
fi
echo "$example $tests $package" >"$status_file"
INNER
read -r example tests package <"$status_file" || { example=unknown; tests=unknown; package=unknown; }
echo "fresh-machine: bash scripts/example.sh exit status $example"
echo "fresh-machine: bash scripts/test.sh exit status $tests"
echo "fresh-machine: the package (built, installed in a fresh root, used) exit status $package"
if [ "${FRESH_KEEP:-0}" = 1 ]; then
  echo "fresh-machine: roots kept at $root and $root2"
else
  rm -rf "$work"
fi
ok=1
for st in "$example" "$tests" "$package"; do
  [ "$st" = 0 ] || [ "$st" = skipped ] || ok=0
done
[ "$ok" = 1 ]
