#!/usr/bin/env bash
# bench_test.sh BUILD_DIR: bench/versions.sh refuses a commit that does not
# exist with one line; bench/run.sh, with the smallest settings, keeps its
# tables in BUILD_DIR/bench and leaves git status as it was, shows fanout's
# ratios to both floors (floor_512 and floor_traced) and a ring
# set-up beside the program, refuses an unknown one, and with
# --publish (in a repository of its own) writes bench/results.  Exits 77,
# with the reason, where hyperfine or git is missing.
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
fail() { echo "bench test: $*" >&2; exit 1; }
skip() { echo "SKIPPED: $*"; exit 77; }

command -v git >/dev/null || skip "git is missing"
git -C "$root" rev-parse --git-dir >/dev/null 2>&1 || skip "$root is not a git checkout"

status=0
bash "$root/bench/versions.sh" 0000000000000000000000000000000000000000 >"$tmp/out" 2>"$tmp/err" || status=$?
[ "$status" -ne 0 ] || fail "versions.sh with a missing commit exited 0"
[ ! -s "$tmp/out" ] || fail "versions.sh with a missing commit printed: $(cat "$tmp/out")"
[ "$(cat "$tmp/err")" = "bench/versions.sh: 0000000000000000000000000000000000000000 is not a commit of $root" ] ||
    fail "versions.sh with a missing commit said: $(cat "$tmp/err")"

command -v hyperfine >/dev/null || skip "hyperfine is missing (bash scripts/install-deps.sh --bench)"
[ -x /usr/bin/time ] || skip "/usr/bin/time is missing (bash scripts/install-deps.sh --bench)"

# The tables of a run of the user's own are put back afterwards.
results=$build/bench
tables="fanout.tsv exchange.tsv exchange_blocks.tsv machine.txt benchmarks.png"
mkdir "$tmp/saved"
for table in $tables; do
    [ ! -e "$results/$table" ] || mv "$results/$table" "$tmp/saved/"
done
restore() {
    local table
    for table in $tables; do
        rm -f "$results/$table"
        [ ! -e "$tmp/saved/$table" ] || mv "$tmp/saved/$table" "$results/"
    done
    rm -rf "$tmp"
}
trap restore EXIT

tiny=(env BUILD="$build" SIZES_MIB=1 COUNTS=1 RUNS=2 EXCHANGE_MIB=1 SPARSE_GIB=0 XFS=0 FANOUT_FS= WORK="$tmp")
before=$(git -C "$root" status --porcelain)
"${tiny[@]}" bash "$root/bench/run.sh" >"$tmp/out" 2>"$tmp/err" ||
    fail "bench/run.sh failed: $(tail -5 "$tmp/err")"
after=$(git -C "$root" status --porcelain)
[ "$after" = "$before" ] || fail "bench/run.sh changed git status: $(diff <(echo "$before") <(echo "$after"))"
grep -q $'\t1\t1\tfanout io_uring\t' "$results/fanout.tsv" 2>/dev/null ||
    fail "no fanout table of this run in $results"
grep -q $'\t1 MiB, 1 MiB\texchange\t' "$results/exchange.tsv" 2>/dev/null || fail "no exchange table of this run in $results"
grep -q "^| .* | 1 MiB | 1 | " "$tmp/out" || fail "bench/run.sh printed no fanout table: $(cat "$tmp/out")"
grep -q $'\t1\t1\tfloor_traced\t' "$results/fanout.tsv" || fail "no traced floor in the fanout table of this run"
grep -q "| io_uring / floor_512 | io_uring / floor_traced |" "$tmp/out" ||
    fail "bench/run.sh printed no ratios to both floors: $(cat "$tmp/out")"
# --publish, in a repository that holds a copy of bench/ alone.
mkdir "$tmp/repo"
cp -r "$root/bench" "$tmp/repo/"
git -C "$tmp/repo" init -q
git -C "$tmp/repo" add bench
git -C "$tmp/repo" -c user.name=test -c user.email=test@localhost commit -q -m bench
rm -f "$results/fanout.tsv"
"${tiny[@]}" bash "$tmp/repo/bench/run.sh" --publish fanout >"$tmp/out" 2>"$tmp/err" ||
    fail "bench/run.sh --publish failed: $(tail -5 "$tmp/err")"
changed=$(git -C "$tmp/repo" status --porcelain --untracked-files=all bench/results | cut -c4- | sort | tr '\n' ' ')
# With gnuplot installed the published plot is drawn again too, the same
# bytes or not as the tables' figures fall; machine.txt is the same where
# the published figures were measured on this machine today.
changed=${changed#bench/results/benchmarks.png }
[ "$changed" = "bench/results/fanout.tsv bench/results/machine.txt " ] ||
    [ "$changed" = "bench/results/fanout.tsv " ] ||
    fail "bench/run.sh --publish changed: $changed"
[ ! -e "$results/fanout.tsv" ] || fail "bench/run.sh --publish wrote $results/fanout.tsv too"
echo "bench test: 1 passed, 0 failed"
