#!/usr/bin/env bash
# fanout with its copies laid out over filesystems, side by side with
# hyperfine in one run per layout group, printed as tables of ratios.
#
#   bench/layouts.sh [fuse|xfs|local|interleaved|all]
#
# fuse:  a 256 KiB source on the work directory's filesystem, N = 4 and 8:
#        copy 0 beside the source and the others on a FUSE filesystem whose
#        writes each take 3 ms (tests/slow_write_fs.py, as root), against
#        all N on it, with tee and floor_512 writing the first layout's
#        files.
# xfs:   a 16 MiB source on a scratch ext4 image, 16 copies: copy 0 on a
#        scratch XFS image and 15 on the ext4, against all 16 on the ext4,
#        with floor_traced and tee for each layout (as root), and
#        OTHER_FANOUT for each where that is set.
# local: a 16 MiB source and N = 1, 4, 16 on one filesystem (the work
#        directory's, and as root scratch ext4, XFS, Btrfs and tmpfs):
#        fanout against floor_traced and tee, and OTHER_FANOUT (a fanout
#        of another commit, built by hand) where that is set.
# interleaved: the xfs layouts (16 copies, copy 0 on XFS or on the ext4)
#        with fanout, OTHER_FANOUT and floor_traced run in turn, one run of
#        each before the next of any, ROUNDS times, with a sync before each:
#        a burst of load from elsewhere on the machine then falls on all of
#        them alike, where hyperfine's runs of one command come together.
#
# Settings (environment): RUNS=5, BUILD=build, WORK=/var/tmp,
# RESULTS=BUILD/bench (layouts.tsv there), LOCAL_FS="ext4 xfs btrfs tmpfs",
# OTHER_FANOUT="", ROUNDS=15.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
what=${1:-all}
case $what in
    fuse | xfs | local | interleaved | all) ;;
    *) echo "usage: bench/layouts.sh [fuse|xfs|local|interleaved|all]" >&2; exit 1 ;;
esac
build=${BUILD:-$root/build}
results=${RESULTS:-$build/bench}
runs=${RUNS:-5}
other=${OTHER_FANOUT:-}

command -v hyperfine >/dev/null || { echo "hyperfine is missing: bash scripts/install-deps.sh --bench" >&2; exit 1; }
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target fanout floor_512 floor_traced >/dev/null
fanout_bin=$build/fanout/fanout
floor_bin=$build/bench/floor_512
traced_bin=$build/bench/floor_traced

mkdir -p "${WORK:-/var/tmp}" "$results"
work=$(mktemp -d "${WORK:-/var/tmp}/fx-layouts.XXXXXX")
mounts=()
fuse_pid=""
cleanup() {
    local m
    for m in "${mounts[@]}"; do mountpoint -q "$m" && umount "$m"; done
    [ -z "$fuse_pid" ] || kill "$fuse_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
table=$results/layouts.tsv
printf 'group\tcase\tcommand\tmean_s\tstddev_s\tmedian_s\n' >"$table"

# bench GROUP CASE DIR LABEL=COMMAND...: one hyperfine run of the commands
# in DIR, each before a fresh set of copies, into the table.
bench() {
    local group=$1 case=$2 dir=$3 labels=() cmds=() i
    shift 3
    for i in "$@"; do
        labels+=("${i%%=*}")
        cmds+=("${i#*=}")
    done
    (cd "$dir" && hyperfine --style basic --runs "$runs" --warmup 1 --export-json "$work/h.json" \
        --prepare sync "${cmds[@]}" >&2)
    for i in "${!labels[@]}"; do
        printf '%s\t%s\t%s\t%s\n' "$group" "$case" "${labels[$i]}" "$(python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]
print(r["mean"], r["stddev"], r["median"], sep="\t")' "$work/h.json" "$i")" >>"$table"
    done
}

# scratch TYPE: a fresh TYPE (a 2 GiB loop image, or a tmpfs) mounted at
# $work/TYPE; false where that cannot be had.
scratch() {
    local mnt=$work/$1
    [ "$(id -u)" -eq 0 ] || return 1
    mkdir -p "$mnt"
    if [ "$1" = tmpfs ]; then
        mount -t tmpfs -o size=1536m tmpfs "$mnt" || return 1
    else
        command -v "mkfs.$1" >/dev/null || return 1
        truncate -s 2G "$work/$1.img"
        local force=-f
        [ "$1" != ext4 ] || force=-F
        "mkfs.$1" -q "$force" "$work/$1.img" >/dev/null
        mount -o loop "$work/$1.img" "$mnt" || return 1
    fi
    mounts+=("$mnt")
}

# links DIR TARGET_DIR FIRST LAST: copy names src.FIRST..src.LAST in DIR
# that lead to files in TARGET_DIR.
links() {
    local i
    for ((i = $3; i <= $4; i++)); do
        : >"$2/src.$i"
        ln -sfn "$2/src.$i" "$1/src.$i"
    done
}

names() {
    local i out=""
    for ((i = 0; i < $1; i++)); do out+=" src.$i"; done
    echo "$out"
}

run_fuse() {
    [ "$(id -u)" -eq 0 ] && [ -e /dev/fuse ] && /usr/bin/python3 -c 'import fusepy' 2>/dev/null ||
        { echo "fuse: needs root, /dev/fuse and python3-fusepy, skipped" >&2; return 0; }
    mkdir -p "$work/real" "$work/fuse"
    /usr/bin/python3 "$root/tests/slow_write_fs.py" "$work/real" "$work/fuse" 3 &
    fuse_pid=$!
    mounts+=("$work/fuse")
    local i
    for i in $(seq 100); do
        [ "$(stat -f -c %t "$work/fuse")" = 65735546 ] && break
        sleep 0.1
    done
    local n
    for n in 4 8; do
        local mixed=$work/mixed$n all=$work/all$n
        mkdir -p "$mixed" "$all"
        head -c 262144 /dev/urandom >"$mixed/src"
        cp "$mixed/src" "$all/src"
        mkdir -p "$work/real/mixed$n" "$work/real/all$n"
        links "$mixed" "$work/fuse/mixed$n" 1 $((n - 1))
        links "$all" "$work/fuse/all$n" 0 $((n - 1))
        bench fuse "N=$n" "$mixed" \
            "fanout, copy 0 on ext4=$fanout_bin $n src 2>/dev/null" \
            "fanout, all on FUSE=cd $all && $fanout_bin $n src 2>/dev/null" \
            "tee, copy 0 on ext4=tee$(names "$n") <src >/dev/null" \
            "floor_512, copy 0 on ext4=$floor_bin $n src"
    done
}

run_xfs() {
    scratch ext4 && scratch xfs || { echo "xfs: needs root, loop devices, mkfs.ext4 and mkfs.xfs, skipped" >&2; return 0; }
    local on_ext4=$work/ext4/a mixed=$work/ext4/b
    mkdir -p "$on_ext4" "$mixed"
    head -c 16777216 /dev/urandom >"$on_ext4/src"
    cp "$on_ext4/src" "$mixed/src"
    links "$mixed" "$work/xfs" 0 0
    local cmds=("fanout, copy 0 on XFS=$fanout_bin 16 src 2>/dev/null"
                "fanout, all on ext4=cd $on_ext4 && $fanout_bin 16 src 2>/dev/null"
                "floor_traced, copy 0 on XFS=$traced_bin 16 src 2>/dev/null"
                "floor_traced, all on ext4=cd $on_ext4 && $traced_bin 16 src 2>/dev/null"
                "tee, copy 0 on XFS=tee$(names 16) <src >/dev/null"
                "tee, all on ext4=cd $on_ext4 && tee$(names 16) <src >/dev/null")
    [ -z "$other" ] || cmds+=("other fanout, copy 0 on XFS=$other 16 src 2>/dev/null"
                              "other fanout, all on ext4=cd $on_ext4 && $other 16 src 2>/dev/null")
    bench xfs "N=16" "$mixed" "${cmds[@]}"
}

run_local() {
    local places=("$work/local") fs
    mkdir -p "$work/local"
    for fs in ${LOCAL_FS-ext4 xfs btrfs tmpfs}; do
        if [ -d "$work/$fs" ] || scratch "$fs"; then places+=("$work/$fs"); fi
    done
    local dir
    for dir in "${places[@]}"; do
        local label
        label=$(df --output=fstype "$dir" | tail -1)
        [ "$dir" = "$work/local" ] || label="$label (scratch)"
        mkdir -p "$dir/l"
        head -c 16777216 /dev/urandom >"$dir/l/src"
        local n
        for n in 1 4 16; do
            local cmds=("fanout=$fanout_bin $n src 2>/dev/null"
                        "floor_traced=$traced_bin $n src 2>/dev/null"
                        "tee=tee$(names "$n") <src >/dev/null")
            [ -z "$other" ] || cmds+=("other fanout=$other $n src 2>/dev/null")
            bench "local $label" "N=$n" "$dir/l" "${cmds[@]}"
            rm -f "$dir/l"/src.*
        done
    done
}

# Medians of the rounds, in ms, into the table as its mean and median.
run_interleaved() {
    scratch ext4 && scratch xfs || { echo "interleaved: needs root, loop devices, mkfs.ext4 and mkfs.xfs, skipped" >&2; return 0; }
    local round c dir
    mkdir -p "$work/ext4/a" "$work/ext4/b"
    head -c 16777216 /dev/urandom >"$work/ext4/a/src"
    cp "$work/ext4/a/src" "$work/ext4/b/src"
    links "$work/ext4/b" "$work/xfs" 0 0
    local cmds=("fanout=$fanout_bin" "floor_traced=$traced_bin")
    [ -z "$other" ] || cmds+=("other fanout=$other")
    : >"$work/times"
    for ((round = 0; round < ${ROUNDS:-15}; round++)); do
        for c in "${cmds[@]}"; do
            for dir in a b; do
                sync
                local t0 t1
                t0=$(date +%s%N)
                (cd "$work/ext4/$dir" && ${c#*=} 16 src 2>/dev/null)
                t1=$(date +%s%N)
                printf '%s\t%s\t%s\n' "${c%%=*}" "$dir" $(((t1 - t0) / 1000)) >>"$work/times"
            done
        done
    done
    python3 - "$work/times" "$table" <<'PY'
import statistics, sys
times = {}
for line in open(sys.argv[1]):
    cmd, where, us = line.split("\t")
    times.setdefault((cmd, where), []).append(int(us) / 1e6)
with open(sys.argv[2], "a") as table:
    for (cmd, where), ts in times.items():
        label = f"{cmd}, {'copy 0 on XFS' if where == 'b' else 'all on ext4'}"
        table.write(f"interleaved\tN=16\t{label}\t{statistics.mean(ts)}\t{statistics.pstdev(ts)}\t{statistics.median(ts)}\n")
PY
}

case $what in
    fuse) run_fuse ;;
    xfs) run_xfs ;;
    local) run_local ;;
    interleaved) run_interleaved ;;
    all) run_fuse; run_xfs; run_local; run_interleaved ;;
esac

python3 - "$table" <<'EOF'
import sys, collections
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1])][1:]
groups = collections.OrderedDict()
for group, case, cmd, mean, sd, median in rows:
    groups.setdefault((group, case), []).append((cmd, float(mean), float(sd), float(median)))
for (group, case), cmds in groups.items():
    # The local runs against the traced floor, the others against the
    # layout they are compared with, the second command.
    name = "floor_traced" if group.startswith("local") else "fanout, all on ext4" if group == "interleaved" else cmds[1][0]
    base = dict((c[0], c) for c in cmds)[name]
    print(f"\n## {group}, {case}: mean of runs (ratio to {name})\n")
    print("| command | mean | ± | median | ratio of means | ratio of medians |")
    print("|---|---|---|---|---|---|")
    for c, m, sd, med in cmds:
        print(f"| {c} | {m * 1000:.0f} ms | {sd * 1000:.0f} ms | {med * 1000:.0f} ms | {m / base[1]:.2f} | {med / base[3]:.2f} |")
EOF
