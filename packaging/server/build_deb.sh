#!/bin/sh
# Builds kivonotes-sync-server_<version>_amd64.deb from the built server:
#   build_deb.sh <server binary> <version> <output folder>
# Its Depends are what dpkg-shlibdeps finds the binary linked to, and what it runs: PostgreSQL's
# initdb and pg_ctl for the private cluster, adduser for its user.
set -eu

binary=$1
version=$2
out=$3
here=$(cd "$(dirname "$0")" && pwd)
linux=$here/../linux
name=kivonotes-sync-server
stage=$(mktemp -d)
# The package's own root: mktemp makes it 0700, and dpkg-deb takes its mode for `./`.
chmod 0755 "$stage"
work=$(mktemp -d)
trap 'rm -rf "$stage" "$work"' EXIT
umask 022

install -D -m 0755 "$binary" "$stage/usr/bin/$name"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$stage/usr/bin/$name"
install -D -m 0644 "$here/$name.service" "$stage/lib/systemd/system/$name.service"
install -D -m 0644 "$here/server.conf" "$stage/etc/$name/server.conf"
install -d -m 0755 "$stage/usr/share/man/man1" "$stage/usr/share/doc/$name"
gzip -9n < "$here/$name.1" > "$stage/usr/share/man/man1/$name.1.gz"
install -m 0644 "$linux/copyright" "$stage/usr/share/doc/$name/copyright"
cat > "$work/changelog" <<CHANGES
$name ($version) unstable; urgency=medium

  * Release $version.

 -- Saltfern Studio <support@kivonotes.app>  Wed, 30 Dec 2026 12:00:00 +0000
CHANGES
gzip -9n < "$work/changelog" > "$stage/usr/share/doc/$name/changelog.gz"
chmod 0644 "$stage/usr/share/doc/$name/changelog.gz" "$stage/usr/share/man/man1/$name.1.gz"

# dpkg-shlibdeps reads a source package's control file; its Build-Depends are what the server
# is built from.
mkdir -p "$work/debian"
build_depends="libboost1.81-dev, libssl-dev, libpq-dev, libfido2-dev, libcbor-dev, libsystemd-dev, nlohmann-json3-dev"
printf 'Source: %s\nBuild-Depends: %s\n\nPackage: %s\nArchitecture: any\n' "$name" "$build_depends" "$name" > "$work/debian/control"
shlibs=$(cd "$work" && dpkg-shlibdeps -O "$stage/usr/bin/$name" 2>/dev/null |
         sed -n 's/^shlibs:Depends=//p')
postgresql=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 |
             sed 's|/usr/lib/postgresql/\([0-9]*\)/bin|postgresql-\1|')

mkdir -p "$stage/DEBIAN"
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
cat > "$stage/DEBIAN/control" <<CONTROL
Package: $name
Version: $version
Architecture: amd64
Maintainer: Saltfern Studio <support@kivonotes.app>
Installed-Size: $size
Depends: $shlibs, $postgresql, adduser
Section: net
Priority: optional
Homepage: https://kivonotes.app
Description: sync server of Kivo Notes
 Keeps the end-to-end encrypted changes of Kivo Notes devices in PostgreSQL
 and hands them to the other devices of the same account over HTTPS. It never
 sees a note: everything it stores is sealed by the devices. People sign in
 on its own page with a passkey; the first account needs the installation's
 setup code.
 .
 The package runs it as a systemd service of its own user, with its data,
 its private PostgreSQL cluster and its own certificate under
 /var/lib/kivonotes-sync-server.
CONTROL
echo "/etc/$name/server.conf" > "$stage/DEBIAN/conffiles"
install -m 0755 "$here/postinst" "$here/prerm" "$here/postrm" "$stage/DEBIAN/"
(cd "$stage" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | sort -z |
   xargs -0 md5sum) > "$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/conffiles" "$stage/DEBIAN/md5sums"

mkdir -p "$out"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$out/${name}_${version}_amd64.deb" >/dev/null
echo "$out/${name}_${version}_amd64.deb"
