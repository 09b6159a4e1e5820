#!/bin/bash
# exchange through a power cut at any moment: the filesystem sits on a
# loop device over a FUSE file (tests/logged_disk_fs.py) that logs every
# write and every flush the disk is asked for.  One run of `exchange a b`
# is logged from start to end; then the disk is rebuilt as it may have
# been left at each flush (every write before it on disk), and at each
# flush with a few random subsets of the 4 KiB pieces written after it,
# which a volatile write cache may have persisted in any combination.
# Each rebuilt disk is checked (and its log recovered) and mounted: each
# file's former content must be whole in a, b or the kept file (or, kept a
# window at a time, in pieces of them), and then
#   - with no kept file, a and b are as they were or exchanged, with
#     nothing beside them, and a run exchanges them;
#   - with a kept file, the next run puts the pair back from it, exits 1
#     saying so, and leaves a and b exactly as they were, alone;
# and as of the run's last flush a and b are exchanged, alone.  The run
# that puts the pair back from each kept file is logged and replayed the
# same way, its last flush leaving a and b as they were.
# On ext4 (ordered and data=journal), XFS without and with reflink, and
# Btrfs; and on ext4 and XFS without reflink left with room for the tail
# and a MiB, not for a copy of the shorter file (the -tight kinds).
# Exit 77 (skipped) with the reason where it cannot run here.
#   power_cut_test.sh EXCHANGE [KIND...]
# POWER_CUT_SUBSETS (default 8) is the number of random subsets tried
# after each flush (every subset where at most four pieces were written).
set -u
exchange=${1:?}
shift
kinds=("$@")
((${#kinds[@]})) || kinds=(ext4 ext4-tight ext4-journal xfs-noreflink xfs-noreflink-tight xfs-reflink btrfs)
subsets=${POWER_CUT_SUBSETS:-8}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=crash_checks.sh
. "$here/crash_checks.sh"
disk_fs=$here/logged_disk_fs.py

skip() { echo "SKIPPED: $*"; exit 77; }
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

[[ $(id -u) == 0 ]] || skip "mounting filesystem images needs root"
command -v losetup >/dev/null || skip "losetup (util-linux) is not installed"
[[ -c /dev/fuse ]] || skip "there is no /dev/fuse"
/usr/bin/python3 -c 'import fusepy' 2>/dev/null || skip "python3-fusepy is not installed"
if [[ -z ${POWER_CUT_OWN_NAMESPACE:-} ]]; then
    command -v unshare >/dev/null || skip "unshare (util-linux) is not installed"
    POWER_CUT_OWN_NAMESPACE=1 exec unshare -m --propagation private bash "$0" "$exchange" "$@"
fi
work=$(mktemp -d) || exit 1
fuse=$work/fuse mnt=$work/mnt replay=$work/replay
mkdir "$fuse" "$mnt" "$replay"
dev='' daemon=''
cleanup() {
    mountpoint -q "$replay" && umount "$replay"
    mountpoint -q "$mnt" && umount "$mnt"
    [[ -n $dev ]] && losetup -d "$dev"
    mountpoint -q "$fuse" && umount "$fuse"
    [[ -n $daemon ]] && wait "$daemon"
    rm -rf "$work"
}
trap cleanup EXIT

# make_fs KIND FILE: a fresh 320 MiB filesystem of KIND in FILE.  ext4's
# tables are written by mkfs, not in the background while the run is logged.
make_fs() {
    rm -f "$2" && truncate -s 320M "$2" || return 1
    case $1 in
    ext4*) mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$2" ;;
    xfs-noreflink*) mkfs.xfs -q -f -m reflink=0 "$2" ;;
    xfs-reflink) mkfs.xfs -q -f -m reflink=1 "$2" ;;
    btrfs) mkfs.btrfs -q -f "$2" >/dev/null 2>&1 ;;
    esac
}

# The mount options of KIND, in $options.
set_options() {
    options=
    case $1 in
    ext4-journal) options=data=journal ;;
    btrfs) options=nodiscard ;;
    esac
}

have_tools() {
    case $1 in
    ext4*) command -v mkfs.ext4 >/dev/null && command -v e2fsck >/dev/null ;;
    xfs*) command -v mkfs.xfs >/dev/null && command -v xfs_repair >/dev/null ;;
    btrfs) command -v mkfs.btrfs >/dev/null && command -v btrfs >/dev/null ;;
    esac
}

# Two files of many extents, as the crash script makes them: 64 KiB pieces
# written in turn, each synced; b has holes; a 2.5 MiB + 1234 bytes, b
# 1.5 MiB + 77 (on a tight disk, crash_checks.sh's dense pair).  Their
# content is kept in $work/A and $work/B.
make_pair() {
    local i
    if [[ $kind == *-tight ]]; then
        head -c $tight_a /dev/urandom >"$mnt/a" && head -c $tight_b /dev/urandom >"$mnt/b" || return 1
        umount "$mnt" && mount ${options:+-o $options} "$dev" "$mnt" || return 1
        cp "$mnt/a" "$work/A" && cp "$mnt/b" "$work/B" || return 1
        fill_leaving "$mnt" $tight_room
        return
    fi
    for ((i = 0; i < 40; i++)); do
        dd if=/dev/urandom of="$mnt/a" bs=64K seek=$i count=1 conv=notrunc,fsync status=none
        if ((i % 3 != 1 && i < 24)); then
            dd if=/dev/urandom of="$mnt/b" bs=64K seek=$i count=1 conv=notrunc,fsync status=none
        fi
    done
    truncate -s $((40 * 65536 + 1234)) "$mnt/a"
    truncate -s $((24 * 65536 + 77)) "$mnt/b"
    # Mounted again, so that XFS gives back the blocks it preallocated.
    umount "$mnt" && mount ${options:+-o $options} "$dev" "$mnt" || return 1
    cp "$mnt/a" "$work/A" && cp "$mnt/b" "$work/B"
}

# serve_disk: $work/backing behind the logged disk, mounted at $mnt.
serve_disk() {
    /usr/bin/python3 "$disk_fs" serve "$work/backing" "$fuse" "$work/log" &
    daemon=$!
    local i
    for ((i = 0; i < 100; i++)); do
        mountpoint -q "$fuse" && break
        sleep 0.05
    done
    mountpoint -q "$fuse" || skip "cannot mount a FUSE filesystem here"
    dev=$(losetup -f --show "$fuse/disk") || skip "cannot set up a loop device here"
    mount ${options:+-o $options} "$dev" "$mnt"
}

# logged WHAT STATUS A B: one run of exchange a b on the synced disk,
# logged, exiting with STATUS and leaving in a and b what A and B hold; the
# disk taken down, leaving $work/base and
# $work/log.  The run's report in $out.
logged() {
    sync -f "$mnt"
    echo "start $work/base" >"$fuse/control" || { fail "$1: the disk would not start its log"; return 1; }
    # shellcheck disable=SC2086 # the order is two names
    out=$(cd "$mnt" && "$exchange" ${order:-a b} 2>&1)
    local status=$?
    echo stop >"$fuse/control"
    [[ $status == "$2" ]] || fail "$1: the logged run exited with status $status: $out"
    holds "$mnt/a" "$3" && holds "$mnt/b" "$4" || fail "$1: the logged run left a and b neither as they were nor exchanged"
    umount "$mnt" && losetup -d "$dev" && dev= || { fail "$1: cannot take the logged disk down"; return 1; }
    # The loop driver lets go of its file a moment after the detach.
    local i
    for ((i = 0; i < 40; i++)); do
        umount "$fuse" 2>/dev/null && break
        sleep 0.05
    done
    mountpoint -q "$fuse" && { fail "$1: cannot unmount the logged disk's filesystem"; return 1; }
    wait "$daemon"
    daemon=
}

# logged_run KIND: the disk made, the pair on it and synced, and one run of
# exchange a b logged.
logged_run() {
    make_fs "$1" "$work/backing" || { fail "$1: cannot make the filesystem"; return 1; }
    serve_disk || { fail "$1: cannot mount the logged disk"; return 1; }
    make_pair || { fail "$1: cannot make the pair"; return 1; }
    local out
    logged "$1" 0 "$work/B" "$work/A"
}

# recovery_run KIND POINT STATE: the disk as a power cut left it at POINT
# of the exchange's log, with a kept file (under its STATE name), checked
# as a boot would; then the run that finishes from it, logged.
recovery_run() {
    /usr/bin/python3 "$disk_fs" image "$work/run.log" "$work/run.base" "$work/backing" "$2" &&
        repair_disk "$work/backing" || { fail "$1: cannot rebuild the disk at $2"; return 1; }
    serve_disk || { fail "$1: cannot mount the logged disk"; return 1; }
    local out
    logged "$1, recovery from the $3 kept file" 1 "$work/A" "$work/B" || return 1
    [[ $out == *"so both are as they were" ]] || fail "$1: the run that finishes from the $3 kept file said: $out"
}


# repair_disk IMAGE [WHAT]: IMAGE checked as a boot would, its log
# replayed, and found to need no mending but what a crash leaves.
repair_disk() {
    local what=${2:-$kind} status
    case $kind in
    ext4*)
        # The journal replayed, orphans and free counts mended: e2fsck's 1.
        e2fsck -fy "$1" >"$work/fsck" 2>&1
        status=$?
        ((status <= 1)) || { fail "$what: e2fsck exited with status $status: $(tail -3 "$work/fsck")"; return 1; } ;;
    xfs*)
        # xfs_repair -n ignores a dirty log: a mount recovers it first.
        mount -o loop,nouuid "$1" "$replay" && umount "$replay" ||
            { fail "$what: the log cannot be recovered"; return 1; }
        xfs_repair -n "$1" >"$work/fsck" 2>&1 ||
            { fail "$what: xfs_repair -n: $(tail -3 "$work/fsck")"; return 1; } ;;
    btrfs)
        btrfs check --readonly "$1" >"$work/fsck" 2>&1 ||
            { fail "$what: btrfs check: $(tail -3 "$work/fsck")"; return 1; } ;;
    esac
}

# check_disk KIND WHAT: the rebuilt disk in $work/img, checked, mounted and
# held to the promise.  In $state: which kept file it had, or without one
# how it found a and b ("as they were", "exchanged").
check_disk() {
    local kind=$1 what="$1, $2" status out
    state=
    repair_disk "$work/img" "$what" || return
    mount -o loop${options:+,$options}$nouuid "$work/img" "$replay" || { fail "$what: cannot mount"; return; }
    local original f found kept
    # Kept a window at a time, a former content may lie in pieces in the
    # three files: the next run must still make it whole.
    for original in A B; do
        [[ $kind == *-tight ]] && break
        found=
        for f in "$replay"/*; do
            [[ -f $f ]] && holds "$f" "$work/$original" && found=$f
        done
        [[ -n $found ]] || fail "$what: ${original,,}'s former content is whole in no file ($(names_in "$replay"))"
    done
    kept=$(kept_in "$replay")
    if [[ -z $kept ]]; then
        expect_whole "$replay" "$what"
        out=$(cd "$replay" && "$exchange" a b 2>&1)
        status=$?
        if [[ $whole == "as they were" ]]; then
            ((status == 0)) && holds "$replay/a" "$work/B" && holds "$replay/b" "$work/A" ||
                fail "$what: found as they were, a run did not exchange them (status $status: $out)"
        elif [[ $whole == exchanged ]]; then
            ((status == 0)) && holds "$replay/a" "$work/A" && holds "$replay/b" "$work/B" ||
                fail "$what: found exchanged, a run did not exchange them back (status $status: $out)"
        fi
        echo "$what: checked (no kept file, ${whole:-neither})"
        state=${whole:-neither as they were nor exchanged}
    else
        state=$(kept_state "$replay/$kept")
        expect_finished "$replay" "$what" "$kept"
        echo "$what: checked ($kept, ${finished##*so })"
    fi
    umount "$replay" || fail "$what: cannot unmount"
}

# replay KIND WHAT LOG BASE END: every point of LOG checked; the first point
# at a flush that leaves the kept file in each state in ${first[STATE]}.  The
# run's last flush, before it exited, must leave a and b END, alone: what
# the run made durable before it said so.
replay() {
    local line point list last=
    mapfile -t list < <(/usr/bin/python3 "$disk_fs" points "$3" "$subsets")
    for line in "${list[@]}"; do
        point=${line%%$'\t'*}
        /usr/bin/python3 "$disk_fs" image "$3" "$4" "$work/img" "$point" ||
            { fail "$1: cannot rebuild the disk at $point"; continue; }
        check_disk "$1" "$2${line#*$'\t'}"
        [[ $point != *.* && -n $state && -z ${first[$state]:-} ]] && first[$state]=$point
        [[ $point != *.* && $point != end ]] && last=$state
    done
    [[ $last == *committed ]] && last="the $last kept file left"
    [[ $last == "$5" ]] || fail "$1, ${2}as of the last flush before the run exited: ${last:-not checked}, not $5"
    disks=$((disks + ${#list[@]}))
}

# The logged run names the longer file first, and then, where the
# filesystem orders data and metadata least (ext4 ordered, XFS without
# reflink, Btrfs), the shorter first too: its final sync is of the other
# file then.
runs=()
for kind in "${kinds[@]}"; do
    runs+=("$kind:a b")
    [[ $kind == ext4 || $kind == xfs-noreflink || $kind == btrfs ]] && runs+=("$kind:b a")
done
tried=0
for run in "${runs[@]}"; do
    kind=${run%%:*} order=${run#*:}
    if ! have_tools "$kind"; then
        echo "$kind: skipped: its mkfs or checker is not installed"
        continue
    fi
    tried=$((tried + 1))
    echo "$kind: exchange $order"
    started=$SECONDS disks=0
    set_options "$kind"
    nouuid=
    [[ $kind == xfs* ]] && nouuid=,nouuid
    logged_run "$kind" || continue
    mv "$work/log" "$work/run.log" && mv "$work/base" "$work/run.base" || exit 1
    declare -A first=()
    replay "$kind" "" "$work/run.log" "$work/run.base" exchanged
    # A power cut in the run that finishes from each kept file, too.
    for name in uncommitted committed; do
        point=${first[$name]:-}
        [[ -n $point ]] || { fail "$kind: no flush of the run left the $name kept file"; continue; }
        recovery_run "$kind" "$point" "$name" || continue
        replay "$kind" "recovery from the $name kept file of flush $point, " "$work/log" "$work/base" "as they were"
    done
    echo "$kind, exchange $order: $disks disks rebuilt in $((SECONDS - started)) s"
    rm -f "$work"/{img,base,log,run.log,run.base,backing}
    unset first
done
((tried)) || skip "none of the filesystems' tools are installed"
((failures == 0)) && echo "all power cut cases passed"
((failures == 0))
