#!/usr/bin/env bash
# Builds the release binary for the domain in ONESITE_DOMAIN (default
# example.com) and makes a Debian package of it with the systemd unit, the
# maintainer scripts and the man page: build/package/onesite_VERSION_amd64.deb.
# Install it with: apt install ./build/package/onesite_VERSION_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
install_missing "${BUILD_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"

out=build/package
domain=${ONESITE_DOMAIN:-example.com}

# Debian's hardening flags (fortified functions, stack protector, full RELRO);
# -O2 and -g give way to the release build's own optimisation and the strip.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP="-g -O2"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DONESITE_TESTS=OFF -DONESITE_DOMAIN="$domain" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" "${launcher[@]}" >/dev/null
cmake --build "$out" --target onesite
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$out/CMakeCache.txt")

# The layout debhelper would use: debian/ with the control files, and the
# package's tree in debian/onesite.
work=$out/deb
rm -rf "$work"
root=$work/debian/onesite
mkdir -p "$root/DEBIAN" "$root/usr/sbin" "$root/lib/systemd/system" "$root/usr/share/man/man8" \
  "$root/usr/share/doc/onesite" "$root/usr/share/onesite"
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
maintainer=$(sed -n 's/^Maintainer: //p' packaging/control)
cp packaging/control "$work/debian/control"
cat > "$work/debian/changelog" <<CHANGELOG
onesite ($version) unstable; urgency=medium

  * Release $version, built for the domain $domain.

 -- $maintainer  $(date -R -u -d "@$SOURCE_DATE_EPOCH")
CHANGELOG

install -m 0755 "$out/onesite" "$root/usr/sbin/onesite"
strip --remove-section=.comment --remove-section=.note --strip-unneeded "$root/usr/sbin/onesite"
install -m 0644 packaging/onesite.service "$root/lib/systemd/system/onesite.service"
install -m 0644 packaging/welcome.html "$root/usr/share/onesite/index.html"
install -m 0644 packaging/copyright "$root/usr/share/doc/onesite/copyright"
gzip -9n < "$work/debian/changelog" > "$root/usr/share/doc/onesite/changelog.gz"
pandoc --standalone --from markdown --to man \
  -M footer="onesite $version" -M date="$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%d)" packaging/onesite.8.md |
  gzip -9n > "$root/usr/share/man/man8/onesite.8.gz"
chmod 0644 "$root/usr/share/doc/onesite/changelog.gz" "$root/usr/share/man/man8/onesite.8.gz"
install -m 0755 packaging/postinst packaging/prerm packaging/postrm "$root/DEBIAN/"

(
  cd "$work"
  dpkg-shlibdeps -Tdebian/onesite.substvars debian/onesite/usr/sbin/onesite
  dpkg-gencontrol -ponesite -Tdebian/onesite.substvars -Pdebian/onesite
  cd debian/onesite
  find . -type f ! -path './DEBIAN/*' -printf '%P\n' | LC_ALL=C sort | xargs -d '\n' md5sum > DEBIAN/md5sums
  chmod 0644 DEBIAN/md5sums DEBIAN/control
)
deb="$out/onesite_${version}_amd64.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb"
echo "$deb"
