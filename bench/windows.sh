#!/usr/bin/env bash
# exchange on a disk too full for a copy of the shorter file, where it keeps
# it a window of whole MiB at a time, against the same pair on a roomy disk,
# where the kept file takes it whole, and against the careful swap a user
# would run instead on the roomy disk (three cp, each step synced), which
# cannot run on the tight one.  As root, on loop-mounted images of ext4
# and XFS without reflink.
#
#   bench/windows.sh [BUILD]
#
# Every command runs on a fresh pair: hyperfine's --prepare copies the
# pair in from the work directory and syncs, so each run starts with its
# files in the page cache and nothing dirty.  The tight disk is left with
# the tail's room and SPARE_MIB beside it.  Peak memory by /usr/bin/time -v.
# The table goes to BUILD/bench/windows.tsv.  Settings: RUNS=5,
# LONG_MIB=256, SHORT_MIB=64, SPARE_MIB="8 32", WORK=/var/tmp,
# FILESYSTEMS="ext4 xfs-noreflink".
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${RUNS:-5}
long=${LONG_MIB:-256} short=${SHORT_MIB:-64}
[[ $(id -u) == 0 ]] || { echo "bench/windows.sh: mounting images needs root" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is missing: bash scripts/install-deps.sh --bench" >&2; exit 1; }
exchange=$build/exchange/exchange
work=$(mktemp -d "${WORK:-/var/tmp}/windows.XXXXXX")
roomy=$work/roomy tight=$work/tight
mkdir -p "$roomy" "$tight" "$build/bench"
cleanup() {
    for m in "$roomy" "$tight"; do mountpoint -q "$m" && umount "$m"; done
    rm -rf "$work"
}
trap cleanup EXIT
out=$build/bench/windows.tsv
printf 'filesystem\tspare_mib\twindows\troomy_ms\ttight_ms\tcp_swap_ms\ttight_vs_roomy\ttight_vs_cp_swap\troomy_kib\ttight_kib\n' >"$out"
head -c $((long << 20)) /dev/urandom >"$work/A"
head -c $((short << 20)) /dev/urandom >"$work/B"
printf '77 bytes past the last MiB, so that the windows do not divide it evenly..........\n' | head -c 77 >>"$work/B"

median_ms() { python3 -c "import json,sys; r=json.load(open(sys.argv[1]))['results']; print(' '.join('%.0f' % (x['median']*1000) for x in r))" "$1"; }
peak_kib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
restore() { : >"$1/a" && : >"$1/b" && cp "$work/A" "$1/a" && cp "$work/B" "$1/b" && sync -f "$1/a"; }

make_image() {
    truncate -s "$3" "$2.img"
    case $1 in
    ext4) mkfs.ext4 -q -F "$2.img" ;;
    xfs-noreflink) mkfs.xfs -q -f -m reflink=0 "$2.img" ;;
    esac
    mount -o loop "$2.img" "$2"
}

for fs in ${FILESYSTEMS:-ext4 xfs-noreflink}; do
    for spare in ${SPARE_MIB:-8 32}; do
        for m in "$roomy" "$tight"; do mountpoint -q "$m" && umount "$m"; rm -f "$m.img"; done
        make_image "$fs" "$roomy" $((4 * (long + short) + 256))M
        make_image "$fs" "$tight" $((2 * (long + short) + 256))M
        restore "$roomy" && restore "$tight"
        # The tight disk keeps the tail's room and the spare MiB free.
        avail=$(($(stat -f -c '%a * %S' "$tight")))
        fallocate -l $((avail - ((long - short + spare) << 20))) "$tight/filler"
        sync -f "$tight/filler"
        windows=$(cd "$tight" && strace -f -s 256 -e trace=fsetxattr "$exchange" a b 2>&1 >/dev/null |
            grep -c 'exchange 2 .* committed forward' || true)
        if ((windows == 0)); then
            # Refused: the room left is less than the tail, an undo and a MiB.
            printf '%s\t%s\trefused\n' "$fs" "$spare" >>"$out"
            continue
        fi
        hyperfine --runs "$runs" --export-json "$work/run.json" \
            --prepare "$(declare -f restore); work=$work; restore $roomy" -n "exchange, roomy" "cd $roomy && $exchange a b" \
            --prepare "$(declare -f restore); work=$work; restore $tight" -n "exchange, tight" "cd $tight && $exchange a b" \
            --prepare "$(declare -f restore); work=$work; restore $roomy" -n "cp swap, roomy" \
            "cd $roomy && cp a t && sync -f t && cp b a && sync -f a && cp t b && sync -f b && rm t && sync -f ."
        read -r roomy_ms tight_ms cp_ms < <(median_ms "$work/run.json")
        restore "$roomy" && roomy_kib=$(cd "$roomy" && peak_kib "$exchange" a b)
        restore "$tight" && tight_kib=$(cd "$tight" && peak_kib "$exchange" a b)
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%.2f\t%.2f\t%s\t%s\n' "$fs" "$spare" "$windows" "$roomy_ms" "$tight_ms" "$cp_ms" \
            "$(echo "$tight_ms / $roomy_ms" | bc -l)" "$(echo "$tight_ms / $cp_ms" | bc -l)" "$roomy_kib" "$tight_kib" >>"$out"
    done
done
column -t -s $'\t' "$out"
