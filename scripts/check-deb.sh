#!/bin/sh
# Checks the Debian package: lintian finds no error and no warning, its
# control fields, the files it holds, and that the packaged program,
# unpacked, lists an archive it made itself.
#   check-deb.sh PACKAGE.deb
set -e
deb=$1
[ -f "$deb" ] || { echo "check-deb: no package $deb"; exit 1; }
fail() { echo "check-deb: $*"; exit 1; }

# Everything lintian says is shown; an error or a warning fails the check.
lintian --fail-on error,warning --display-info "$deb" || fail "lintian finds errors or warnings"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = bruzo ] || fail "Package is '$(field Package)'"
[ -n "$(field Version)" ] || fail "no Version"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ "$(field Section)" = utils ] || fail "Section is '$(field Section)'"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is '$(field Architecture)'"
for lib in libc6 libstdc++6; do
  field Depends | grep -q "\(^\|, \)$lib " || fail "Depends lacks $lib: '$(field Depends)'"
done
[ "$(field Description | wc -l)" -gt 2 ] || fail "Description has no long part"

files=$(dpkg-deb -c "$deb" | awk '{ print $NF }')
for f in ./usr/bin/bruzo ./usr/share/man/man1/bruzo.1.gz ./usr/share/doc/bruzo/README.md \
         ./usr/share/doc/bruzo/copyright ./usr/share/doc/bruzo/changelog.gz; do
  echo "$files" | grep -qx "$f" || fail "$f missing"
done

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root/pkg"
readelf -S "$root/pkg/usr/bin/bruzo" | grep -q '\.symtab' && fail "bruzo is not stripped"
readelf -S "$root/pkg/usr/bin/bruzo" | grep -q '\.comment' && fail "bruzo keeps its .comment section"
readelf -d "$root/pkg/usr/bin/bruzo" | grep -q 'NEEDED.*libstdc++' || fail "bruzo is not linked with the shared C++ library"
[ "$(gzip -dc "$root/pkg/usr/share/doc/bruzo/changelog.gz" | head -n 1 | sed 's/^bruzo (\([^)]*\)).*/\1/')" = "$(field Version)" ] ||
  fail "the changelog's latest entry is not version $(field Version)"
gzip -dc "$root/pkg/usr/share/man/man1/bruzo.1.gz" | grep -q '^\.TH BRUZO 1' || fail "the manual page is not bruzo(1)"

mkdir "$root/work"
cd "$root/work"
cp "$root/pkg/usr/share/doc/bruzo/README.md" .
TZ=UTC "$root/pkg/usr/bin/bruzo" -a DEMO README.md >/dev/null
TZ=UTC "$root/pkg/usr/bin/bruzo" -l DEMO >listing || fail "bruzo -l failed"
grep -q '  README.MD$' listing || fail "the listing lacks README.MD"
grep -q '  1 files$' listing || fail "the listing does not count one file"
echo "check-deb: $(basename "$deb") is sound"
