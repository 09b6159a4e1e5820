#!/usr/bin/env bash
# package_test.sh BUILD_DIR: builds the Debian package and checks that it
# holds the three programs and their three pages and declares its
# dependencies.
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$tmp" >"$tmp/cpack.log" 2>&1) || fail "cpack failed: $(cat "$tmp/cpack.log")"
deb=$(ls "$tmp"/*.deb) || fail "no .deb was built"
contents=$(dpkg-deb -c "$deb")
for file in usr/bin/fanout usr/bin/exchange_blocking usr/bin/exchange \
            usr/share/man/man1/fanout.1 usr/share/man/man1/exchange_blocking.1 \
            usr/share/man/man1/exchange.1; do
    grep -q " \./$file\$" <<<"$contents" || fail "$file missing from the package"
done
depends=$(dpkg-deb -f "$deb" Depends)
grep -q "libc6" <<<"$depends" || fail "no libc dependency declared: $depends"
if ldd "$build/fanout/fanout" | grep -q liburing; then
    grep -q "liburing" <<<"$depends" || fail "fanout links liburing but the package does not depend on it: $depends"
fi
echo "package test: 1 passed, 0 failed"
