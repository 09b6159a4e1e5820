#!/usr/bin/env bash
# install_test.sh SOURCE_DIR [GENERATOR]: builds the programs in a build tree
# of its own (so that the install leaves the manifest of the user's build
# alone), installs them into a temporary prefix whose name holds a blank,
# runs each installed program on small files, and checks that man finds the
# pages there and that they render without warnings.  Then, with a staged
# install to the same prefix from a second build tree in between, the first
# tree's uninstall target must leave no file in the prefix and change
# nothing outside it, keeping the directories it did not make; a manifest
# with an entry outside the prefix must be refused whole.
set -euo pipefail
root=$1
generator=${2:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/logs"
fail() { echo "install test: $*" >&2; exit 1; }

# configure_tree DIR: the programs alone, built in DIR.
configure_tree() {
    cmake -S "$root" -B "$1" ${generator:+-G "$generator"} -DBUILD_TESTS_AND_BENCH=OFF \
        >"$tmp/logs/cmake" 2>&1 && cmake --build "$1" -j4 >>"$tmp/logs/cmake" 2>&1 ||
        fail "building in $1 failed: $(cat "$tmp/logs/cmake")"
}
configure_tree "$tmp/tree"
configure_tree "$tmp/stage-tree"

prefix="$tmp/local prefix"
# A directory that was there before the install, as share/man is in
# /usr/local, stays after the uninstall.
mkdir -p "$prefix/share/man"
cmake --install "$tmp/tree" --prefix "$prefix" >/dev/null
for program in fanout exchange_blocking exchange; do
    [ -x "$prefix/bin/$program" ] || fail "$prefix/bin/$program is missing"
done
[ "$(ls "$prefix/bin")" = "$(printf 'exchange\nexchange_blocking\nfanout')" ] ||
    fail "unexpected programs installed: $(ls "$prefix/bin" | tr '\n' ' ')"

mkdir "$tmp/run"
cd "$tmp/run"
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

# Staged to the same prefix: its manifest lists the very paths of the real
# install, without the stage.
stage="$tmp/stage root"
installed="bin/fanout bin/exchange_blocking bin/exchange share/man/man1/fanout.1
           share/man/man1/exchange_blocking.1 share/man/man1/exchange.1"
DESTDIR=$stage cmake --install "$tmp/stage-tree" --prefix "$prefix" >/dev/null
for file in $installed; do
    [ -e "$stage$prefix/$file" ] || fail "DESTDIR install lacks $file"
done
cmp -s "$tmp/tree/install_manifest.txt" "$tmp/stage-tree/install_manifest.txt" ||
    fail "the staged install's manifest differs from the real one's"

# snapshot: every path under $tmp but the prefix, the uninstalled tree and the logs,
# with its type, size, mode and modification time.
snapshot() {
    find "$tmp" \( -path "$prefix" -o -path "$tmp/tree" -o -path "$tmp/logs" \) -prune -o \
        -printf '%p %y %s %m %T@\n' | sort
}
printf 'kept\n' >"$tmp/outside"
before=$(snapshot)
cmake --build "$tmp/tree" --target uninstall >"$tmp/logs/uninstall" 2>&1 ||
    fail "the uninstall target failed: $(cat "$tmp/logs/uninstall")"
left=$(find "$prefix" ! -type d)
[ -z "$left" ] || fail "the uninstall left files in the prefix: $left"
dirs=$(cd "$prefix" && find . | sort | tr '\n' ' ')
[ "$dirs" = ". ./share ./share/man " ] ||
    fail "the uninstall left these directories in the prefix: $dirs"
[ "$(snapshot)" = "$before" ] ||
    fail "the uninstall changed files outside the prefix: $(diff <(echo "$before") <(snapshot))"
[ ! -e "$tmp/tree/install_manifest.txt" ] || fail "the uninstalled manifest is still there"

# The stage tree's uninstall removes the staged files from the stage.
cmake --build "$tmp/stage-tree" --target uninstall >"$tmp/logs/uninstall" 2>&1 ||
    fail "the staged uninstall failed: $(cat "$tmp/logs/uninstall")"
left=$(find "$stage" ! -type d)
[ -z "$left" ] || fail "the staged uninstall left files: $left"

# An entry outside the prefix, here through "..", stops the uninstall
# before it removes anything.
cmake --install "$tmp/tree" --prefix "$prefix" >/dev/null
printf '\n%s\n' "$prefix/../outside" >>"$tmp/tree/install_manifest.txt"
if cmake --build "$tmp/tree" --target uninstall >"$tmp/logs/uninstall" 2>&1; then
    fail "an uninstall with $prefix/../outside in its manifest succeeded"
fi
grep -q "Nothing removed" "$tmp/logs/uninstall" || fail "the refusal does not say so: $(cat "$tmp/logs/uninstall")"
[ -e "$tmp/outside" ] || fail "the refused uninstall removed $tmp/outside"
for file in $installed; do
    [ -e "$prefix/$file" ] || fail "the refused uninstall removed $file"
done
echo "install test: 1 passed, 0 failed"
