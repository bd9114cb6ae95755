#!/usr/bin/env bash
# Tests the Debian package: it builds (scripts/package.sh, unless a .deb is
# given), lintian finds no error, systemd accepts the unit and scores its
# exposure; then test_install.py installs it into a fresh Debian 12 root,
# runs the server there as the unit would, and removes and purges it.
# Run as root: ./tests/package/test_package.sh [onesite_VERSION_amd64.deb]
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/deps.sh
install_missing "${PACKAGE_TEST_PACKAGES[@]}"

if [ $# -ge 1 ]; then
  deb=$(realpath "$1")
else
  deb=$(realpath "$(scripts/package.sh | tail -n 1)")
fi
echo "package: $deb"
status=0

echo "== lintian"
lintian --fail-on error --info "$deb" || status=1

# systemd-analyze looks for the unit's command and man page on the host, so
# the package's own are laid over /usr/sbin and man8 in a mount namespace.
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$deb" "$tree"
unit=$tree/lib/systemd/system/onesite.service
echo "== systemd-analyze verify"
unshare -m bash -euc '
  tree=$1 layers=$1/.layers
  mkdir "$layers"
  mount -t tmpfs tmpfs "$layers"
  layer() {
    mkdir -p "$layers/$2/upper" "$layers/$2/work"
    cp -a "$tree$1/." "$layers/$2/upper/"
    mount -t overlay overlay -o "lowerdir=$1,upperdir=$layers/$2/upper,workdir=$layers/$2/work" "$1"
  }
  layer /usr/sbin sbin
  layer /usr/share/man/man8 man8
  systemd-analyze verify "$tree/lib/systemd/system/onesite.service"' _ "$tree" || status=1
echo "== systemd-analyze security"
# The threshold is in tenths: an exposure above 2.0 fails.
systemd-analyze security --offline=true --no-pager --threshold=20 "$unit" | tail -n 1 || status=1

# The fresh root: the cached minimal Debian 12 when there is one, else a new
# debootstrap; the package's dependencies come from the host's apt, judged
# against that root's dpkg status.
cache=/var/tmp/onesite-package-test
mkdir -p "$cache/debs/partial"
tarball=${ONESITE_MINBASE_TARBALL:-/var/tmp/onesite-fresh/cache/bookworm-minbase.tar.zst}
if [ ! -f "$tarball" ]; then
  tarball=$cache/bookworm-minbase.tar.zst
  if [ ! -f "$tarball" ]; then
    mirror=$(sed -n 's/^URIs: //p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
    debootstrap --variant=minbase bookworm "$tree/fresh" "${mirror:-http://deb.debian.org/debian}"
    tar -I zstd -cpf "$tarball" -C "$tree/fresh" .
    rm -rf "$tree/fresh"
  fi
fi
root=$tree/root
mkdir -p "$root"
tar -I zstd -xpf "$tarball" -C "$root"
apt-get -qq -o Dir::State::status="$root/var/lib/dpkg/status" -o Dir::Cache::archives="$cache/debs" \
  --download-only -y install "$deb" >/dev/null
mkdir -p "$root/tmp/debs"
deps=$(apt-get -s -o Dir::State::status="$root/var/lib/dpkg/status" install "$deb" 2>/dev/null |
       sed -n 's/^Inst \([^ ]*\) (\([^ ]*\) .*/\1_\2/p' | grep -v '^onesite_' || true)
for d in $deps; do
  name=${d%%_*} version=${d#*_}
  cp "$cache/debs/${name}_${version//:/%3a}"_*.deb "$root/tmp/debs/"
done
cp "$deb" "$root/tmp/onesite.deb"

echo "== install, serve, remove, purge in a fresh root"
unshare -mn python3 tests/package/test_install.py "$root" || status=1
exit $status
