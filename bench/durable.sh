#!/usr/bin/env bash
# exchange against the durable swap a user would run instead, on
# loop-mounted images (root): ext4 and XFS without reflink, where exchange
# copies through its kept file, and XFS with reflink and Btrfs, where it
# clones (there the swap reflinks too).
#
#   bench/durable.sh [BUILD]
#
# For 256 MiB against 256 MiB and 256 MiB against 1 MiB, side by side in
# one hyperfine run each, every run on a fresh pair: copied from kept
# originals and synced before it (untimed), so that no command pays for
# the writeback another left, with the page cache warm:
#   exchange           the kept file's way: synced before it exits 0
#   cp swap            cp --reflink=never a t && cp b a && cp t b && rm t
#                      && sync -f a (--reflink=always where it clones)
#   exchange_blocking  in place, unsynced, and the same followed by sync -f
# with exchange's ratio to each, and the peak memory of exchange and
# exchange_blocking (/usr/bin/time -v).  The table goes to
# BUILD/bench/durable.tsv.  Settings: RUNS=5, MIB=256, WORK=/var/tmp,
# FILESYSTEMS="ext4 xfs-noreflink xfs btrfs" (those whose mkfs is missing
# are skipped).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${RUNS:-5}
mib=${MIB:-256}
[[ $(id -u) == 0 ]] || { echo "bench/durable.sh: mounting images needs root" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is missing: bash scripts/install-deps.sh --bench" >&2; exit 1; }
exchange=$build/exchange/exchange
blocking=$build/exchange/exchange_blocking
work=$(mktemp -d "${WORK:-/var/tmp}/durable.XXXXXX")
mnt=$work/mnt
mkdir -p "$mnt" "$build/bench"
cleanup() {
    mountpoint -q "$mnt" && umount "$mnt"
    rm -rf "$work"
}
trap cleanup EXIT
out=$build/bench/durable.tsv
printf 'filesystem\tpair\texchange_ms\tcp_swap_ms\tblocking_ms\tblocking_sync_ms\tvs_cp_swap\tvs_blocking\tvs_blocking_sync\texchange_kib\tblocking_kib\n' >"$out"

median_ms() { python3 -c "import json,sys; r=json.load(open(sys.argv[1]))['results']; print(' '.join('%.0f' % (x['median']*1000) for x in r))" "$1"; }
peak_kib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }

for fs in ${FILESYSTEMS:-ext4 xfs-noreflink xfs btrfs}; do
    mountpoint -q "$mnt" && umount "$mnt"
    rm -f "$work/img"
    truncate -s $((6 * mib + 512))M "$work/img"
    reflink=never
    case $fs in
    ext4) mkfs.ext4 -q -F "$work/img" ;;
    xfs-noreflink) mkfs.xfs -q -m reflink=0 "$work/img" ;;
    xfs) mkfs.xfs -q -m reflink=1 "$work/img" && reflink=always ;;
    btrfs) command -v mkfs.btrfs >/dev/null || continue
        mkfs.btrfs -q -f "$work/img" >/dev/null && reflink=always ;;
    esac
    mount -o loop "$work/img" "$mnt"
    for short in $mib 1; do
        rm -f "$mnt"/a "$mnt"/b "$mnt"/t
        head -c $((mib << 20)) /dev/urandom >"$mnt/a0"
        head -c $((short << 20)) /dev/urandom >"$mnt/b0"
        fresh="rm -f a b t && cp --reflink=never a0 a && cp --reflink=never b0 b && sync -f a"
        json=$work/run.json
        (cd "$mnt" && hyperfine --style basic --runs "$runs" --warmup 1 --prepare "$fresh" --export-json "$json" \
            -n exchange "$exchange a b" \
            -n "cp swap" "cp --reflink=$reflink a t && cp --reflink=$reflink b a && cp --reflink=$reflink t b && rm t && sync -f a" \
            -n exchange_blocking "$blocking a b" \
            -n "exchange_blocking + sync" "$blocking a b && sync -f a" >&2)
        read -r ex cp bl bls <<<"$(median_ms "$json")"
        ex_kib=$(cd "$mnt" && eval "$fresh" && peak_kib "$exchange" a b)
        bl_kib=$(cd "$mnt" && eval "$fresh" && peak_kib "$blocking" a b)
        rm -f "$mnt"/a0 "$mnt"/b0
        ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
        printf '%s\t%s+%s MiB\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$fs" "$mib" "$short" "$ex" "$cp" "$bl" "$bls" \
            "$(ratio "$ex" "$cp")" "$(ratio "$ex" "$bl")" "$(ratio "$ex" "$bls")" "$ex_kib" "$bl_kib" >>"$out"
    done
done
column -t -s $'\t' "$out"
