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
skip() { echo "bench test: skipped: $*"; exit 77; }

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
tables="fanout.tsv fanout_layers.tsv exchange.tsv exchange_blocks.tsv machine.txt benchmarks.png"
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
# With the pinned set-up beside the program where the reporting builds exist.
setups=""
[ ! -x "$build/tests/fanout_layer_report" ] || setups=pinned
"${tiny[@]}" RING_SETUPS="$setups" bash "$root/bench/run.sh" >"$tmp/out" 2>"$tmp/err" ||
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
if [ -n "$setups" ]; then
    grep -q $'\t1\t1\tfanout io_uring, pinned\t' "$results/fanout.tsv" ||
        fail "no pinned set-up in the fanout table of this run"
    grep -q $'\t1\t1\tfanout io_uring\tio_uring, ' "$results/fanout_layers.tsv" ||
        fail "no ring set-up of the program in $results/fanout_layers.tsv"
    grep -q "^| .* | 1 MiB | 1 | fanout io_uring, pinned | io_uring, .*, pinned to CPU [0-9]*, then CPUs " "$tmp/out" ||
        fail "bench/run.sh printed no set-up of the pinned build: $(cat "$tmp/out")"
    grep -q "^## fanout ring set-ups" "$tmp/out" || fail "bench/run.sh printed no table of ring set-ups"
fi
status=0
RING_SETUPS=bogus bash "$root/bench/run.sh" fanout >"$tmp/out" 2>"$tmp/err" || status=$?
[ "$status" -ne 0 ] && [ ! -s "$tmp/out" ] ||
    fail "bench/run.sh with RING_SETUPS=bogus: status $status, printed $(cat "$tmp/out")"
# The set-ups it names are the builds there are, in any order.
said=$(cat "$tmp/err")
named=${said#"bench/run.sh: RING_SETUPS: no set-up bogus ("}
[ "$named" != "$said" ] && [ "${named%)}" != "$named" ] ||
    fail "bench/run.sh with RING_SETUPS=bogus said: $said"
if [ -x "$build/tests/fanout_layer_report" ]; then
    [ "$(echo ${named%)} | tr ' ' '\n' | sort)" = "$(cd "$build/tests" && ls fanout_setup_* | sed 's/^fanout_setup_//' | sort)" ] ||
        fail "bench/run.sh with RING_SETUPS=bogus named other set-ups than the builds: $said"
fi

# --publish, in a repository that holds a copy of bench/ alone.
mkdir "$tmp/repo"
cp -r "$root/bench" "$tmp/repo/"
git -C "$tmp/repo" init -q
git -C "$tmp/repo" add bench
git -C "$tmp/repo" -c user.name=test -c user.email=test@localhost commit -q -m bench
rm -f "$results/fanout.tsv"
"${tiny[@]}" bash "$tmp/repo/bench/run.sh" --publish fanout >"$tmp/out" 2>"$tmp/err" ||
    fail "bench/run.sh --publish failed: $(tail -5 "$tmp/err")"
# The layers table is written whole by each run, tracked or not yet.
changed=$(git -C "$tmp/repo" status --porcelain --untracked-files=all bench/results | cut -c4- | sort | tr '\n' ' ')
# With gnuplot installed the published plot is drawn again too, the same
# bytes or not as the tables' figures fall.
changed=${changed#bench/results/benchmarks.png }
[ "$changed" = "bench/results/fanout.tsv bench/results/fanout_layers.tsv bench/results/machine.txt " ] ||
    fail "bench/run.sh --publish changed: $changed"
[ ! -e "$results/fanout.tsv" ] || fail "bench/run.sh --publish wrote $results/fanout.tsv too"
echo "bench test: 1 passed, 0 failed"
