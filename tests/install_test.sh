#!/usr/bin/env bash
# install_test.sh BUILD_DIR: installs the build into a temporary prefix and
# with DESTDIR, runs each installed program on small files, and checks that
# man finds the pages there and that they render without warnings.
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for program in fanout exchange_blocking exchange; do
    [ -x "$prefix/bin/$program" ] || fail "$prefix/bin/$program is missing"
done
[ "$(ls "$prefix/bin")" = "$(printf 'exchange\nexchange_blocking\nfanout')" ] ||
    fail "unexpected programs installed: $(ls "$prefix/bin" | tr '\n' ' ')"

cd "$tmp"
printf 'installed fanout\n' >notes
"$prefix/bin/fanout" 2 notes 2>trace || fail "fanout failed: $(cat trace)"
cmp -s notes notes.0 && cmp -s notes notes.1 || fail "fanout copies differ"
[ "$(tr -d 'rRwW\n' <trace)" = "" ] || fail "unexpected fanout output: $(cat trace)"

printf 'left\n' >a
printf 'right side\n' >b
"$prefix/bin/exchange_blocking" a b || fail "exchange_blocking failed"
[ "$(cat a)" = "right side" ] && [ "$(cat b)" = "left" ] || fail "exchange_blocking did not swap"
"$prefix/bin/exchange" a b || fail "exchange failed"
[ "$(cat a)" = "left" ] && [ "$(cat b)" = "right side" ] || fail "exchange did not swap"

for page in fanout exchange_blocking exchange; do
    found=$(man -M "$prefix/share/man" -w "$page") || fail "man does not find $page"
    [ "$found" = "$prefix/share/man/man1/$page.1" ] || fail "man found $page at $found"
    warnings=$(groff -man -ww -z "$found" 2>&1) || fail "groff failed on $page: $warnings"
    [ -z "$warnings" ] || fail "groff warns on $page: $warnings"
    if command -v mandoc >/dev/null; then
        lint=$(mandoc -T lint -W warning "$found" 2>&1) || fail "mandoc warns on $page: $lint"
    fi
    MANWIDTH=80 man -M "$prefix/share/man" "$page" 2>/dev/null | grep -q "^NAME" ||
        fail "man does not render $page"
done

DESTDIR=$tmp/stage cmake --install "$build" --prefix /usr/local >/dev/null
for file in bin/fanout bin/exchange_blocking bin/exchange share/man/man1/fanout.1 \
            share/man/man1/exchange_blocking.1 share/man/man1/exchange.1; do
    [ -e "$tmp/stage/usr/local/$file" ] || fail "DESTDIR install lacks usr/local/$file"
done
echo "install test: 1 passed, 0 failed"
