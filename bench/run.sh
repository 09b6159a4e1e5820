#!/usr/bin/env bash
# Benchmarks, side by side with hyperfine, printed as tables of ratios.
#
#   bench/run.sh [--publish] [fanout|exchange|all]
#
# fanout:   fanout on io_uring and on the platform's POSIX AIO against tee,
#           a loop of cp, floor_512 (the same 512-byte requests, blocking,
#           one thread) and floor_traced (the same with the shortest trace:
#           a write(2) per request character and per newline), for N copies
#           of a source of S MiB, with fanout's ratio to both floors; on the
#           default filesystem and, as root, for 16 MiB on scratch ext4, XFS
#           and Btrfs images (loop-mounted) and a tmpfs too.  Copies spread
#           over filesystems (a slow FUSE one, XFS beside ext4) are
#           bench/layouts.sh's.
# exchange: exchange and exchange_blocking against the swap through a
#           temporary file (cp a t; cp b a; cp t b) and the floor of reading
#           and rewriting both files once (dd onto itself), with peak memory
#           and the blocks each file holds before and after; on the default
#           filesystem (with a 1 GiB sparse file against 1 MiB too) and, as
#           root, on loop-mounted XFS images: with reflink (the clone path)
#           and with exchange-range (Debian 13's mkfs.xfs), each with a
#           100 GiB sparse file against 1 MB too.
#
# The tables are kept as TSV, with a PNG plot of both (bench/plot.sh) when
# gnuplot is installed, in BUILD/bench, or in RESULTS where that is set.
# --publish keeps them in bench/results instead: the published figures,
# tracked by git, which a run changes only when asked to.
#
# Settings (environment): SIZES_MIB="16 256", COUNTS="1 4 16 64", RUNS=3,
# EXCHANGE_MIB=256 (the larger file of the exchange pairs), SPARSE_GIB=1
# (the sparse file of the default filesystem; 0 leaves that pair out),
# POSIX_LIMIT=1024 (skip the POSIX AIO layer where S x N exceeds it, as it
# takes minutes there; 0 runs it everywhere), XFS=1 (0 skips the XFS runs),
# FANOUT_FS="ext4 xfs btrfs tmpfs" (the scratch filesystems of the fanout
# runs; those whose mkfs is missing are skipped),
# BUILD=build, WORK=where the scratch directory is made (default /var/tmp),
# RESULTS=BUILD/bench.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: bench/run.sh [--publish] [fanout|exchange|all]"
publish=0
if [ "${1:-}" = "--publish" ]; then
    publish=1
    shift
fi
what=${1:-all}
case $what in
    fanout | exchange | all) ;;
    *) echo "$usage" >&2; exit 1 ;;
esac
[ $# -le 1 ] || { echo "$usage" >&2; exit 1; }

build=${BUILD:-$root/build}
if [ "$publish" = 1 ]; then
    results=$root/bench/results
else
    results=${RESULTS:-$build/bench}
fi
runs=${RUNS:-3}
sizes=${SIZES_MIB:-16 256}
counts=${COUNTS:-1 4 16 64}
sparse_gib=${SPARSE_GIB:-1}
posix_limit=${POSIX_LIMIT:-1024}
command -v hyperfine >/dev/null || { echo "hyperfine is missing: bash scripts/install-deps.sh --bench" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing: bash scripts/install-deps.sh --bench" >&2; exit 1; }

[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target fanout fanout_posix floor_512 floor_traced exchange exchange_blocking \
    >/dev/null

# A directory of its own, even inside a WORK the user names: only that is
# removed at the end.
mkdir -p "${WORK:-/var/tmp}"
work=$(mktemp -d "${WORK:-/var/tmp}/fx-bench.XXXXXX")
mkdir -p "$results"
mnt=""
cleanup() {
    if [ -n "$mnt" ] && mountpoint -q "$mnt"; then umount "$mnt"; fi
    rm -rf "$work"
}
trap cleanup EXIT

fanout_bin=$build/fanout/fanout
posix_bin=$build/tests/fanout_posix
floor_bin=$build/bench/floor_512
traced_bin=$build/bench/floor_traced
exchange_bin=$build/exchange/exchange
blocking_bin=$build/exchange/exchange_blocking

# mean_of FILE.json INDEX: the mean time of one command, in seconds.
mean_of() {
    python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["mean"])' "$1" "$2"
}

# ---------------------------------------------------------------------------
# fanout_on DIR LABEL SIZES: the fanout comparison on the filesystem of DIR.
fanout_on() {
    local base=$1 label=$2 table=$results/fanout.tsv size n
    for size in $3; do
        local dir=$base/fanout-$size
        mkdir -p "$dir"
        head -c "$((size * 1048576))" /dev/urandom >"$dir/src"
        for n in $counts; do
            local names="" i
            for ((i = 0; i < n; i++)); do names+=" src.$i"; done
            local labels=("fanout io_uring" "floor_512" "floor_traced" "tee" "cp loop")
            local cmds=("$fanout_bin $n src 2>/dev/null"
                        "$floor_bin $n src"
                        "$traced_bin $n src 2>/dev/null"
                        "tee$names <src >/dev/null"
                        "for i in \$(seq 0 $((n - 1))); do cp src src.\$i; done")
            if [ "$posix_limit" -eq 0 ] || [ $((size * n)) -le "$posix_limit" ]; then
                labels+=("fanout POSIX AIO")
                cmds+=("$posix_bin $n src 2>/dev/null")
            fi
            local json=$dir/n$n.json
            (cd "$dir" && hyperfine --style basic --runs "$runs" --warmup 0 \
                --prepare "rm -f src.* && sync" --export-json "$json" "${cmds[@]}" >&2)
            for i in "${!labels[@]}"; do
                printf '%s\t%s\t%s\t%s\t%s\n' "$label" "$size" "$n" "${labels[$i]}" \
                    "$(mean_of "$json" "$i")" >>"$table"
            done
            /usr/bin/time -f %M -o "$dir/mem" "$fanout_bin" "$n" "$dir/src" 2>/dev/null
            printf '%s\t%s\t%s\t%s\t%s\n' "$label" "$size" "$n" "fanout io_uring peak KiB" \
                "$(cat "$dir/mem")" >>"$table"
            rm -f "$dir"/src.*
        done
        rm -rf "$dir"
    done
}

# mount_xfs SIZE: a fresh XFS image of SIZE mounted at $mnt; false where
# that is not possible (not root, no xfsprogs, no loop devices).
# With EXCHANGE_RANGE=1, made with exchange-range by Debian 13's mkfs.xfs
# (fetched into the build by tests/newer_xfsprogs.sh).
mount_xfs() {
    [ "${XFS:-1}" = 1 ] && [ "$(id -u)" -eq 0 ] && command -v mkfs.xfs >/dev/null || return 1
    rm -f "$work/xfs.img"
    truncate -s "$1" "$work/xfs.img"
    if [ "${EXCHANGE_RANGE:-0}" = 1 ]; then
        local new_root lib
        new_root=$(bash "$root/tests/newer_xfsprogs.sh" "$build/xfsprogs-trixie") ||
            { echo "XFS with exchange-range: Debian 13's xfsprogs cannot be had, skipped" >&2; return 1; }
        lib=$new_root/usr/lib/x86_64-linux-gnu
        "$lib/ld-linux-x86-64.so.2" --library-path "$lib" "$new_root/usr/sbin/mkfs.xfs" -q -f \
            -i exchange=1 "$work/xfs.img" || return 1
    else
        mkfs.xfs -q -f -m reflink=1 "$work/xfs.img"
    fi
    mnt=$work/xfs
    mkdir -p "$mnt"
    mount -o loop "$work/xfs.img" "$mnt" || { echo "XFS: cannot mount a loop device here, skipped" >&2; return 1; }
}

# A ring's teardown runs on in the kernel after its process has exited and
# holds the files until it is done, so the first tries may find it busy.
unmount_xfs() {
    local try
    for try in 1 2 3 4 5 6 7 8 9 10; do
        umount "$mnt" 2>/dev/null && break
        sleep 1
    done
    mountpoint -q "$mnt" && umount "$mnt"
    rm -f "$work/xfs.img"
}

# mount_scratch TYPE: a fresh filesystem of TYPE (ext4, xfs, btrfs on a
# 2 GiB loop image; tmpfs) mounted at $mnt; false where that is not
# possible (not root, no mkfs, no loop devices).
mount_scratch() {
    [ "$(id -u)" -eq 0 ] || return 1
    mnt=$work/$1
    mkdir -p "$mnt"
    if [ "$1" = tmpfs ]; then
        mount -t tmpfs -o size=1536m tmpfs "$mnt" || { echo "tmpfs: cannot mount one here, skipped" >&2; return 1; }
        return 0
    fi
    command -v "mkfs.$1" >/dev/null || { echo "$1: mkfs.$1 is missing, skipped" >&2; return 1; }
    rm -f "$work/$1.img"
    truncate -s 2G "$work/$1.img"
    local force=-f
    [ "$1" != ext4 ] || force=-F
    "mkfs.$1" -q "$force" "$work/$1.img" >/dev/null
    mount -o loop "$work/$1.img" "$mnt" || { echo "$1: cannot mount a loop device here, skipped" >&2; return 1; }
}

unmount_scratch() {
    local type=$1
    unmount_xfs
    rm -f "$work/$type.img"
}

run_fanout() {
    local table=$results/fanout.tsv fs
    printf 'filesystem\tsize_mib\tcopies\tcommand\tmean_s\n' >"$table"
    mkdir -p "$work/fanout"
    fanout_on "$work/fanout" "$(df --output=fstype "$work" | tail -1)" "$sizes"
    # Each filesystem hands buffered writes to the kernel's workers or
    # completes them inline in its own way (bench/README.md).
    for fs in ${FANOUT_FS-ext4 xfs btrfs tmpfs}; do
        [ "$fs" != xfs ] || [ "${XFS:-1}" = 1 ] || continue
        if mount_scratch "$fs"; then
            local label="$fs (loop)"
            [ "$fs" != tmpfs ] || label=tmpfs
            fanout_on "$mnt" "$label" 16
            unmount_scratch "$fs"
        fi
        mnt=""
    done
    python3 - "$table" <<'EOF'
import sys, collections
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1])][1:]
t = collections.OrderedDict()
for fs, size, n, cmd, v in rows:
    t.setdefault((fs, int(size), int(n)), {})[cmd] = float(v)
cols = ["fanout io_uring", "fanout POSIX AIO", "floor_512", "floor_traced", "tee", "cp loop"]
print("\n## fanout: wall time in seconds (ratio to floor_512)\n")
print("| filesystem | source | N | " + " | ".join(cols) +
      " | io_uring / floor_512 | io_uring / floor_traced | io_uring / tee | POSIX / io_uring | peak KiB |")
print("|---|---|---|" + "---|" * (len(cols) + 5))
for (fs, size, n), r in t.items():
    floor = r["floor_512"]
    cells = [f"{r[c]:.3f} ({r[c] / floor:.2f})" if c in r else "skipped" for c in cols]
    vs_floor = f"{r['fanout io_uring'] / floor:.2f}"
    vs_traced = f"{r['fanout io_uring'] / r['floor_traced']:.2f}" if "floor_traced" in r else "-"
    vs_tee = f"{r['fanout io_uring'] / r['tee']:.1f}"
    vs_posix = f"{r['fanout POSIX AIO'] / r['fanout io_uring']:.1f}" if "fanout POSIX AIO" in r else "-"
    print(f"| {fs} | {size} MiB | {n} | " + " | ".join(cells) +
          f" | {vs_floor} | {vs_traced} | {vs_tee} | {vs_posix} | {int(r['fanout io_uring peak KiB'])} |")
EOF
}

# ---------------------------------------------------------------------------
# exchange_on DIR LABEL: the exchange comparison on the filesystem of DIR.
# make_sparse FILE GIB: GIB GiB with three 4 KiB regions of data (at the
# start, in the middle, at the end) and holes between them.
make_sparse() {
    rm -f "$1"
    truncate -s "$2G" "$1"
    local at blocks=$(($2 * 262144))
    for at in 0 $((blocks / 2)) $((blocks - 1)); do
        head -c 4096 /dev/urandom | dd of="$1" bs=4096 seek="$at" conv=notrunc status=none
    done
}

# blocks FILE: its allocated 512-byte blocks.
blocks() { stat -c %b "$1"; }

exchange_on() {
    local dir=$1 label=$2 table=$results/exchange.tsv pair
    local big=${EXCHANGE_MIB:-256}
    local pairs=("$big $big" "$big 1" "1 $big")
    # The 1 GiB sparse pair on the default filesystem: exchange_blocking and
    # dd write its holes out in full.  On XFS a 100 GiB one, against 1 MB,
    # which only the extent-moving commands can take on a 2 GiB image.
    if [ "$label" = "${label#xfs}" ]; then
        [ "$sparse_gib" -eq 0 ] || pairs+=("sparse 1")
    else
        pairs+=("sparse100 1MB")
    fi
    for pair in "${pairs[@]}"; do
        set -- $pair
        local sizes="$1 MiB, $2 MiB"
        local labels=("exchange" "exchange_blocking" "cp through a temporary file" "read-and-write floor (dd)")
        local cmds=("$exchange_bin a b"
                    "$blocking_bin a b"
                    "cp a t && cp b a && cp t b"
                    "dd if=a of=a bs=1M conv=notrunc status=none && dd if=b of=b bs=1M conv=notrunc status=none")
        if [ "$1" = sparse ]; then
            make_sparse "$dir/a0" "$sparse_gib"
            sizes="$sparse_gib GiB sparse, $2 MiB"
        elif [ "$1" = sparse100 ]; then
            make_sparse "$dir/a0" 100
            sizes="100 GiB sparse, 1 MB"
            labels=("${labels[0]}" "${labels[2]}")
            cmds=("${cmds[0]}" "${cmds[2]}")
        else
            head -c "$(($1 * 1048576))" /dev/urandom >"$dir/a0"
        fi
        if [ "$2" = 1MB ]; then
            head -c 1000000 /dev/urandom >"$dir/b0"
        else
            head -c "$(($2 * 1048576))" /dev/urandom >"$dir/b0"
        fi
        # cp keeps the holes of a0 (it looks for them) and makes no reflinks.
        local restore="cp --reflink=never a0 a && cp --reflink=never b0 b && rm -f t && sync"
        local json=$dir/x.json
        (cd "$dir" && hyperfine --style basic --runs "$runs" --warmup 0 --prepare "$restore" \
            --export-json "$json" "${cmds[@]}" >&2)
        local i
        for i in "${!labels[@]}"; do
            (cd "$dir" && eval "$restore")
            local before="$(blocks "$dir/a") $(blocks "$dir/b")"
            (cd "$dir" && /usr/bin/time -f %M -o mem sh -c "${cmds[$i]}")
            printf '%s\t%s\t%s\t%s\t%s\n' "$label" "$sizes" "${labels[$i]}" \
                "$(mean_of "$json" "$i")" "$(cat "$dir/mem")" >>"$table"
            printf '%s\t%s\t%s\t%s\t%s %s\n' "$label" "$sizes" "${labels[$i]}" "$before" \
                "$(blocks "$dir/a")" "$(blocks "$dir/b")" >>"$results/exchange_blocks.tsv"
        done
        rm -f "$dir"/a0 "$dir"/b0 "$dir"/a "$dir"/b "$dir"/t
    done
}

run_exchange() {
    local table=$results/exchange.tsv
    printf 'filesystem\tsizes\tcommand\tmean_s\tpeak_kib\n' >"$table"
    printf 'filesystem\tsizes\tcommand\tblocks_before_a_b\tblocks_after_a_b\n' >"$results/exchange_blocks.tsv"
    mkdir -p "$work/exchange"
    exchange_on "$work/exchange" "$(df --output=fstype "$work" | tail -1)"
    if mount_xfs 2G; then
        exchange_on "$mnt" "xfs (loop)"
        unmount_xfs
    fi
    if EXCHANGE_RANGE=1 mount_xfs 2G; then
        exchange_on "$mnt" "xfs exchange-range (loop)"
        unmount_xfs
    fi
    python3 - "$table" <<'EOF'
import sys, collections
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1])][1:]
t = collections.OrderedDict()
for fs, sizes, cmd, mean, mem in rows:
    t.setdefault((fs, sizes), {})[cmd] = (float(mean), int(mem))
cols = ["exchange", "exchange_blocking", "cp through a temporary file", "read-and-write floor (dd)"]
print("\n## exchange: wall time in seconds (ratio to exchange_blocking), peak KiB\n")
print("| filesystem | sizes | " + " | ".join(cols) + " |")
print("|---|---|" + "---|" * len(cols))
for (fs, sizes), r in t.items():
    base = r["exchange_blocking"][0] if "exchange_blocking" in r else None
    def cell(c):
        if c not in r:
            return "not run"
        ratio = f" ({r[c][0] / base:.2f})" if base else ""
        return f"{r[c][0]:.3f}{ratio}, {r[c][1]} KiB"
    print(f"| {fs} | {sizes} | " + " | ".join(cell(c) for c in cols) + " |")
EOF
    python3 - "$results/exchange_blocks.tsv" <<'EOF'
import sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1])][1:]
print("\n## exchange: allocated 512-byte blocks of a and b, before and after one run\n")
print("| filesystem | sizes | command | a, b before | a, b after |")
print("|---|---|---|---|---|")
for fs, sizes, cmd, before, after in rows:
    print(f"| {fs} | {sizes} | {cmd} | {before.replace(' ', ', ')} | {after.replace(' ', ', ')} |")
EOF
}

cpu=$(lscpu | sed -n 's/^Model name: *//p' | head -1)
printf '%s, %s cores (%s), Linux %s\n' "$(date -u +%F)" "$(nproc)" "${cpu:-unknown CPU}" \
    "$(uname -r)" >"$results/machine.txt"

case $what in
    fanout) run_fanout ;;
    exchange) run_exchange ;;
    all) run_fanout; run_exchange ;;
esac

if command -v gnuplot >/dev/null && [ -f "$results/fanout.tsv" ] && [ -f "$results/exchange.tsv" ]; then
    bash "$root/bench/plot.sh" "$results"
fi
