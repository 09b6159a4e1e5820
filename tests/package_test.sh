#!/usr/bin/env bash
# package_test.sh BUILD_DIR: builds the Debian package as scripts/build-deb.sh
# does, checks what it holds and declares, runs its programs, and has lintian
# check it: any error or warning fails.
set -euo pipefail
build=$1
root=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

bash "$root/scripts/build-deb.sh" "$build" >"$tmp/build.log" 2>&1 ||
    fail "build-deb.sh failed: $(cat "$tmp/build.log")"
deb=$(ls "$build"/fanout-exchange_1.0.0_*.deb) || fail "no .deb was built"
contents=$(dpkg-deb -c "$deb")
for file in usr/bin/fanout usr/bin/exchange_blocking usr/bin/exchange \
            usr/share/man/man1/fanout.1.gz usr/share/man/man1/exchange_blocking.1.gz \
            usr/share/man/man1/exchange.1.gz usr/share/doc/fanout-exchange/copyright \
            usr/share/doc/fanout-exchange/changelog.gz; do
    grep -q " \./$file\$" <<<"$contents" || fail "$file missing from the package"
done
depends=$(dpkg-deb -f "$deb" Depends)
grep -q "libc6" <<<"$depends" || fail "no libc dependency declared: $depends"
dpkg-deb -x "$deb" "$tmp/root"
if ldd "$tmp/root/usr/bin/fanout" | grep -q liburing; then
    grep -q "liburing" <<<"$depends" || fail "fanout links liburing but the package does not depend on it: $depends"
fi
# Optimised whatever the build type of the tree it was made from.
grep -q '^CMAKE_CXX_FLAGS:STRING=.*-O2' "$build/deb/CMakeCache.txt" ||
    fail "the package's programs were not built with -O2"
grep -q '^License: MIT$' "$tmp/root/usr/share/doc/fanout-exchange/copyright" ||
    fail "the copyright file names no MIT licence"

cd "$tmp"
printf 'packaged fanout\n' >notes
root/usr/bin/fanout 2 notes 2>/dev/null || fail "the packaged fanout failed"
cmp -s notes notes.1 || fail "the packaged fanout's copy differs"
printf 'left\n' >a
printf 'right\n' >b
root/usr/bin/exchange a b && root/usr/bin/exchange_blocking a b && root/usr/bin/exchange a b ||
    fail "a packaged exchange program failed"
[ "$(cat a)" = "right" ] && [ "$(cat b)" = "left" ] || fail "the packaged exchange programs did not swap"

command -v lintian >/dev/null || fail "lintian is not installed (scripts/install-deps.sh installs it)"
lintian --fail-on error,warning "$deb" >"$tmp/lintian.log" 2>&1 ||
    fail "lintian reports: $(grep -v 'root privileges' "$tmp/lintian.log")"
echo "package test: 1 passed, 0 failed"
