#!/usr/bin/env bash
# Sparse sources: fanout against cp (which keeps holes too) and against
# fanout on a file that holds only the same data, side by side with
# hyperfine, with the blocks a copy holds beside the source's.
#
#   bench/sparse.sh
#
# Settings (environment): SPARSE_GIB=2 (the source's length), DATA_MIB=1
# (its data, at its end), COUNTS="1 2", RUNS=5, BUILD=build, WORK=where the
# scratch directory is made (default /var/tmp).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build}
gib=${SPARSE_GIB:-2}
data_mib=${DATA_MIB:-1}
counts=${COUNTS:-1 2}
runs=${RUNS:-5}

command -v hyperfine >/dev/null || { echo "hyperfine is missing: bash scripts/install-deps.sh --bench" >&2; exit 1; }
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target fanout >/dev/null
fanout_bin=$build/fanout/fanout

mkdir -p "${WORK:-/var/tmp}"
work=$(mktemp -d "${WORK:-/var/tmp}/fx-sparse.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
truncate -s "${gib}G" sp
head -c "$((data_mib * 1048576))" /dev/urandom |
    dd of=sp bs=1M seek=$((gib * 1024 - data_mib)) conv=notrunc status=none
head -c "$((data_mib * 1048576))" /dev/urandom >dense
sync -f sp

mean_of() {
    python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["mean"])' "$1" "$2"
}

printf 'filesystem\tsource\tcopies\tfanout s\tcp s\tfanout of the data alone s\tfanout / cp\tfanout / data alone\tsource blocks\tcopy blocks\n'
for n in $counts; do
    # Hyperfine's notes on runs this short go to its log, kept for a failure.
    hyperfine --style none --runs "$runs" --warmup 1 --prepare "rm -f sp.* dense.*" --export-json "n$n.json" \
        "$fanout_bin $n sp 2>/dev/null" \
        "for i in \$(seq 0 $((n - 1))); do cp --sparse=auto sp sp.\$i; done" \
        "$fanout_bin $n dense 2>/dev/null" >/dev/null 2>hyperfine.log || { cat hyperfine.log >&2; exit 1; }
    "$fanout_bin" "$n" sp 2>/dev/null
    fanout_s=$(mean_of "n$n.json" 0)
    cp_s=$(mean_of "n$n.json" 1)
    dense_s=$(mean_of "n$n.json" 2)
    printf '%s\t%s GiB, %s MiB of data\t%s\t%.4f\t%.4f\t%.4f\t%.2f\t%.2f\t%s\t%s\n' "$(stat -f -c %T .)" "$gib" \
        "$data_mib" "$n" "$fanout_s" "$cp_s" "$dense_s" "$(python3 -c "print($fanout_s / $cp_s)")" \
        "$(python3 -c "print($fanout_s / $dense_s)")" "$(stat -c %b sp)" "$(stat -c %b sp.0)"
done
