#!/usr/bin/env bash
# Proves the README's two commands on a machine that has nothing installed:
# builds a minimal Debian root with debootstrap (its essential packages and
# apt, nothing else: no compiler, no CMake, no Python, no CUDA), clones this
# checkout's committed HEAD into it, and runs there, as root,
#   bash scripts/example.sh
#   bash scripts/test.sh
# printing both exit statuses at the end (and exiting 1 unless both are 0).
#
# Needs root, debootstrap (installed when missing) and the distribution's
# mirror.  Not part of the test command: it takes as long as a full set-up
# plus the whole test suite.  The pristine root is cached as a tarball, so
# later runs skip debootstrap; every run unpacks a fresh copy of it.
#   FRESH_SUITE    distribution suite (default bookworm, Debian 12)
#   FRESH_MIRROR   mirror (default http://deb.debian.org/debian)
#   FRESH_CACHE    cache directory (default /var/cache/slabfit-fresh)
#   FRESH_KEEP=1   keep the root after the run (its path is printed)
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

work=$(mktemp -d "${TMPDIR:-/tmp}/slabfit-fresh.XXXXXX")
root=$work/root
mkdir -p "$root"
tar -C "$root" -xf "$base"
git clone -q --no-hardlinks "$repo" "$root/root/slabfit"
echo "fresh-machine: $suite root at $root, checkout $(git -C "$repo" rev-parse --short HEAD)"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true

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
unshare --mount --propagation private bash -s -- "$root" "$ca" "$status_file" <<'INNER'
set -uo pipefail
root=$1 ca=$2 status_file=$3
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
mkdir -p "$root/tmp" && mount -t tmpfs tmpfs "$root/tmp"
envs=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 TERM=dumb)
if [ -n "$ca" ]; then
  touch "$root/etc/host-ca.crt"
  mount --bind -o ro "$ca" "$root/etc/host-ca.crt"
  envs+=(PIP_CERT=/etc/host-ca.crt)
fi
run() {
  echo "fresh-machine: == $*"
  chroot "$root" /usr/bin/env -i "${envs[@]}" /bin/bash -c "cd /root/slabfit && $*" </dev/null
}
run bash scripts/example.sh
example=$?
run bash scripts/test.sh
tests=$?
echo "$example $tests" >"$status_file"
INNER
read -r example tests <"$status_file" || { example=unknown; tests=unknown; }
echo "fresh-machine: bash scripts/example.sh exit status $example"
echo "fresh-machine: bash scripts/test.sh exit status $tests"
if [ "${FRESH_KEEP:-0}" = 1 ]; then
  echo "fresh-machine: root kept at $root"
else
  rm -rf "$work"
fi
[ "$example" = 0 ] && [ "$tests" = 0 ]
