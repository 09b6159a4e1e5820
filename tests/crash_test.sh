#!/bin/bash
# exchange through a crash: the process is stopped just before each of its
# ioctl calls in turn (and once after a complete run), the filesystem is
# shut down as a crash would leave it (`xfs_io -x -c "shutdown -f"`, the
# way XFS's own tests do it; ext4 takes the same call), the process is
# killed, and the filesystem is mounted again, which replays its log.
#   - With exchange-range (a filesystem made by Debian 13's mkfs.xfs with
#     -i exchange=1): each file is wholly its own or wholly the other's, the
#     two agreeing; a complete run comes through a crash right after it.
#   - On the clone path (mkfs.xfs's defaults): each file's former content
#     is still whole, at its own length, in one of a, b and the kept file;
#     the complete run exits 0 with the files exchanged and no kept file.
#   - Through the kept file at every call (copied on ext4 with and without
#     extents and XFS without reflink, cloned on XFS and Btrfs, and a MiB
#     window at a time on an ext4 and an XFS without reflink with room for
#     the tail and not for a copy of the shorter file), stopped before each call that may change
#     a file, and crashed once as it stands and once after `sync -f` (what
#     writeback may have done by then): the files are as they were or
#     exchanged, or a kept file is left, and the next run puts the pair
#     back from it, exits 1, and leaves a and b exactly as they were, with
#     nothing beside them.
#   - The run that puts a pair back from a kept file, crashed before each
#     of its calls in turn: the run after it still puts the pair back.
# Each case has an image of its own, and the script runs in a mount
# namespace of its own: a namespace another process makes meanwhile
# (unshare -m) would otherwise hold on to a shut-down filesystem, and the
# remount would get that back, with reads failing.
# Exit 77 (skipped) with the reason where it cannot run here.
#   crash_test.sh exchange-range|clone|kept-file|recovery EXCHANGE STOP_BEFORE_CALL_SO XFSPROGS_CACHE
set -u
mode=${1:?} exchange=${2:?} shim=${3:?} cache=${4:?}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=crash_checks.sh
. "$here/crash_checks.sh"

skip() { echo "SKIPPED: $*"; exit 77; }
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

[[ $(id -u) == 0 ]] || skip "mounting filesystem images needs root"
command -v mkfs.xfs >/dev/null && command -v xfs_io >/dev/null || skip "xfsprogs is not installed"
if [[ -z ${CRASH_TEST_OWN_NAMESPACE:-} ]]; then
    command -v unshare >/dev/null || skip "unshare (util-linux) is not installed"
    CRASH_TEST_OWN_NAMESPACE=1 exec unshare -m --propagation private bash "$0" "$@"
fi
work=$(mktemp -d) || exit 1
mnt=$work/mnt
mkdir "$mnt"
cleanup() {
    mountpoint -q "$mnt" && umount "$mnt"
    rm -rf "$work"
}
trap cleanup EXIT
# The sanitizers' runtime wants to come first; the shim comes before it.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0

newer_mkfs() {
    local lib=$new_root/usr/lib/x86_64-linux-gnu
    "$lib/ld-linux-x86-64.so.2" --library-path "$lib" "$new_root/usr/sbin/mkfs.xfs" "$@"
}

# make_fs KIND: a fresh 320 MiB XFS at $mnt, "exchange" (exchange-range) or
# "clone" (reflink, the defaults).
make_fs() {
    mountpoint -q "$mnt" && umount "$mnt"
    rm -f "$work/img" && truncate -s 320M "$work/img" || return 1
    if [[ $1 == exchange ]]; then
        newer_mkfs -q -i exchange=1 "$work/img" || return 1
    elif [[ $1 == ext4 || $1 == ext4-tight ]]; then
        mkfs.ext4 -q -F "$work/img" || return 1
    elif [[ $1 == ext4-block-mapped ]]; then
        mkfs.ext4 -q -F -O ^extent,^64bit "$work/img" || return 1
    elif [[ $1 == xfs-noreflink || $1 == xfs-noreflink-tight ]]; then
        mkfs.xfs -q -f -m reflink=0 "$work/img" || return 1
    elif [[ $1 == btrfs ]]; then
        mkfs.btrfs -q -f "$work/img" >/dev/null 2>&1 || return 1
    else
        mkfs.xfs -q -m reflink=1 "$work/img" || return 1
    fi
    mount -o loop "$work/img" "$mnt"
}

# Two files of many extents: 64 KiB pieces written in turn, each synced,
# so that their blocks interleave; b has holes.  Their content is kept in
# $work/A and $work/B.
make_pair() {
    local i
    rm -rf "$mnt"/* "$work/A" "$work/B"
    if [[ ${kind:-} == *-tight ]]; then
        head -c $tight_a /dev/urandom >"$mnt/a" && head -c $tight_b /dev/urandom >"$mnt/b" || return 1
        umount "$mnt" && mount -o loop "$work/img" "$mnt" || return 1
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
    # Lengths off the block size: a 2.5 MiB + 1234 bytes, b 1.5 MiB + 77
    # (make_pair equal: b as long as a, its holes past 1.5 MiB).
    truncate -s $((40 * 65536 + 1234)) "$mnt/a"
    if [[ ${1:-} == equal ]]; then
        truncate -s $((40 * 65536 + 1234)) "$mnt/b"
    else
        truncate -s $((24 * 65536 + 77)) "$mnt/b"
    fi
    # Mounted again, so that the blocks XFS preallocated past each end
    # while the pieces were written are given back and counted no more.
    umount "$mnt" && mount -o loop "$work/img" "$mnt" || return 1
    cp "$mnt/a" "$work/A" && cp "$mnt/b" "$work/B"
}

# crash_at N [CALL]: runs exchange a b, stopped before its Nth ioctl (or
# Nth CALL: fsync), never when it makes fewer, crashes the filesystem there
# and mounts it again.
# Returns 1 when the run ended before reaching the Nth ioctl, with its exit
# status in $run_status.
run_status=
crash_at() {
    local pid state=
    (cd "$mnt" && STOP_BEFORE_CALL="${2:-ioctl} $1" LD_PRELOAD=$shim exec "$exchange" a b 2>/dev/null) &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
        state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)
        [[ $state == T ]] && break
        sleep 0.01
    done
    local stopped=0
    [[ $state == T ]] && stopped=1
    # Part-way, the log is flushed first, so that the state reached is the
    # one recovered; after a complete run it is not, so that only what the
    # program made durable itself comes through.
    if ((stopped)) && [[ ${writeback:-flushed} == none ]]; then
        xfs_io -x -c "shutdown" "$mnt"
    elif ((stopped)) && [[ ${writeback:-flushed} == synced ]]; then
        sync -f "$mnt/a"
        xfs_io -x -c "shutdown" "$mnt"
    elif ((stopped)); then
        xfs_io -x -c "shutdown -f" "$mnt"
    else
        xfs_io -x -c "shutdown" "$mnt"
    fi
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    run_status=$?
    umount "$mnt" && mount -o loop "$work/img" "$mnt" || fail "cannot mount again after the crash"
    ((stopped))
}


# A file's extents, holes and preallocated (unwritten) ranges included, with
# the blocks they are on: exchange-range moves extents, not bytes.
layout() { xfs_io -r -c "fiemap -v" "$1" | tail -n +3 | awk '{print $2, $3, $5}' | tr '\n' ' '; }

# big_sparse_file PATH SIZE SEED: every other 4 KiB block of SIZE bytes
# written, so that the file has as many extents as blocks of data.
big_sparse_file() {
    python3 - "$@" <<'PY'
import os, random, sys
path, size, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
for offset in range(0, size, 8192):
    os.pwrite(fd, rng.randbytes(min(4096, size - offset)), offset)
os.ftruncate(fd, size)
os.fsync(fd)
os.close(fd)
PY
}

exchange_range_case() {
    local n
    # Two files of one length: exchange-range, stopped before each ioctl.
    for n in 1 2; do
        make_fs exchange || fail "cannot make a fresh XFS image"
        make_pair equal
        if crash_at "$n"; then
            local what="crash before ioctl $n"
        else
            local what="crash after a complete run"
        fi
        if holds "$mnt/a" "$work/A" && holds "$mnt/b" "$work/B"; then
            [[ $what == *complete* ]] && fail "exchange-range, $what: the files were not exchanged"
        elif holds "$mnt/a" "$work/B" && holds "$mnt/b" "$work/A"; then
            :
        else
            fail "exchange-range, $what: a and b are neither as they were nor exchanged"
        fi
        ls "$mnt" | grep -qv '^[ab]$' && fail "exchange-range, $what: files left beside a and b"
        echo "exchange-range, $what: checked"
    done

    # A run to its end: holes, sizes and blocks go with the content.
    make_fs exchange || fail "cannot make a fresh XFS image"
    make_pair equal
    local layout_a layout_b blocks_a blocks_b
    layout_a=$(layout "$mnt/a") layout_b=$(layout "$mnt/b")
    blocks_a=$(stat -c %b "$mnt/a") blocks_b=$(stat -c %b "$mnt/b")
    (cd "$mnt" && "$exchange" a b) || fail "exchange-range: exchange a b failed"
    holds "$mnt/a" "$work/B" && holds "$mnt/b" "$work/A" || fail "exchange-range: not exchanged"
    [[ $(layout "$mnt/a") == "$layout_b" ]] ||
        fail "exchange-range: b's holes did not go with its content: $layout_b, now in a: $(layout "$mnt/a")"
    [[ $(layout "$mnt/b") == "$layout_a" ]] ||
        fail "exchange-range: a's holes did not go with its content: $layout_a, now in b: $(layout "$mnt/b")"
    [[ $(stat -c %b "$mnt/a") == "$blocks_b" && $(stat -c %b "$mnt/b") == "$blocks_a" ]] ||
        fail "exchange-range: the blocks did not go with the content"

    # Files of two lengths do not take the call (a crash in it was seen to
    # cut the longer content at the shorter length): they are cloned
    # through the kept file, which the clone case crashes at every call.
    make_fs exchange || fail "cannot make a fresh XFS image"
    make_pair
    if command -v strace >/dev/null; then
        # LeakSanitizer cannot run under ptrace.
        (cd "$mnt" && ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0 strace -qq -f -e trace=ioctl -o "$work/trace" \
            "$exchange" a b) ||
            fail "exchange-range, two lengths: exchange a b failed"
        grep -q '0x58, 0x81' "$work/trace" && fail "exchange-range, two lengths: the call was made"
    else
        (cd "$mnt" && "$exchange" a b) || fail "exchange-range, two lengths: exchange a b failed"
    fi
    holds "$mnt/a" "$work/B" && holds "$mnt/b" "$work/A" || fail "exchange-range, two lengths: not exchanged"
    echo "exchange-range, two lengths: exchanged without the call"

    # A crash in the middle of the call: two files of 96 MiB with a hole
    # in every other block, whose exchange takes long enough to be crashed
    # inside: the run is stopped before the call (the shim), let go, and
    # the filesystem shut down while it is still in it.
    local delay caught=0 in_call
    for delay in 0.02 0.2 0.5; do
        in_call=0
        make_fs exchange || fail "cannot make a fresh XFS image"
        big_sparse_file "$mnt/a" $((96 << 20)) 1 && big_sparse_file "$mnt/b" $((96 << 20)) 2 ||
            fail "cannot make the large pair"
        cp "$mnt/a" "$work/A" && cp "$mnt/b" "$work/B"
        local call
        # The ioctls before the exchange-range: those of a dry run on copies.
        cp "$mnt/a" "$mnt/a.dry" && cp "$mnt/b" "$mnt/b.dry"
        call=$(cd "$mnt" && ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0 strace -qq -e trace=ioctl -o /dev/stdout \
            "$exchange" a.dry b.dry 2>/dev/null | grep -n '0x58, 0x81' | head -1 | cut -d: -f1)
        rm -f "$mnt/a.dry" "$mnt/b.dry"
        [[ -n $call ]] || { fail "exchange-range: the dry run made no exchange-range call"; break; }
        (cd "$mnt" && STOP_BEFORE_CALL="ioctl $call" LD_PRELOAD=$shim exec "$exchange" a b 2>/dev/null) &
        local pid=$! i state=
        for ((i = 0; i < 1000; i++)); do
            state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)
            [[ $state == T ]] && break
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.01
        done
        if [[ $state == T ]]; then
            kill -CONT "$pid"
            sleep "$delay"
            kill -0 "$pid" 2>/dev/null && in_call=1
            xfs_io -x -c "shutdown -f" "$mnt"
        fi
        wait "$pid" 2>/dev/null
        umount "$mnt" && mount -o loop "$work/img" "$mnt" || fail "cannot mount again after the crash"
        ((in_call)) || continue
        caught=$((caught + 1))
        if holds "$mnt/a" "$work/A" && holds "$mnt/b" "$work/B"; then
            echo "exchange-range, crash ${delay}s into the call: as they were"
        elif holds "$mnt/a" "$work/B" && holds "$mnt/b" "$work/A"; then
            echo "exchange-range, crash ${delay}s into the call: exchanged"
        else
            fail "exchange-range, crash ${delay}s into the call: a and b are neither as they were nor exchanged"
        fi
    done
    ((caught)) || fail "exchange-range: the call ended before any crash could be made inside it"
}

clone_case() {
    local n f call
    # Until a run ends unstopped: a clone that the kernel refuses for a
    # partial last block is made again without it, so the ioctls are more
    # than the three clones and the probes.  Then the same before each
    # fsync: the partial last block is written, not cloned, and must be on
    # disk before the file it came from is changed.
    for call in ioctl fsync; do
    for ((n = 1; n <= 16; n++)); do
        make_fs clone || fail "cannot make a fresh XFS image"
        make_pair
        if crash_at "$n" "$call"; then
            local what="crash before $call $n"
        else
            local what="crash after a complete run"
            # The run ended on its own: it must have exchanged the pair,
            # synced it and removed the kept file before saying 0.
            [[ $run_status == 0 ]] || fail "clone path: the complete run exited with status $run_status"
            holds "$mnt/a" "$work/B" && holds "$mnt/b" "$work/A" ||
                fail "clone path, $what: the files were not exchanged"
            [[ $(cd "$mnt" && echo *) == "a b" ]] ||
                fail "clone path, $what: files left beside a and b: $(cd "$mnt" && echo *)"
        fi
        for original in A B; do
            local found=
            for f in "$mnt"/*; do
                holds "$f" "$work/$original" && found=$f
            done
            [[ -n $found ]] || fail "clone path, $what: ${original,,}'s former content is whole in no file"
        done
        echo "clone path, $what: checked ($(cd "$mnt" && echo *))"
        [[ $what == *complete* ]] && break
    done
    [[ $what == *complete* ]] || fail "clone path: the run made more ${call}s than were stopped at"
    done
}

kept_file_case() {
    local kind n what kept
    for kind in ext4 ext4-tight ext4-block-mapped xfs-noreflink xfs-noreflink-tight clone btrfs; do
    if [[ $kind == btrfs ]] && ! command -v mkfs.btrfs >/dev/null; then
        echo "btrfs: skipped: btrfs-progs is not installed"
        continue
    fi
    for writeback in none synced; do
    for ((n = 1; n <= 60; n++)); do
        make_fs "$kind" || { fail "cannot make a fresh $kind image"; return; }
        make_pair
        what="$kind, crash before change $n with writeback $writeback"
        crash_at "$n" change || what="$kind, crash after a complete run"
        if [[ $what == *complete* ]]; then
            [[ $run_status == 0 ]] || fail "$what: the run exited with status $run_status"
            holds "$mnt/a" "$work/B" && holds "$mnt/b" "$work/A" || fail "$what: the files were not exchanged"
        fi
        kept=$(kept_in "$mnt")
        if [[ -z $kept ]]; then
            expect_whole "$mnt" "$what"
        else
            expect_finished "$mnt" "$what" "$kept"
        fi
        echo "$what: checked (${kept:-no kept file})"
        [[ $what == *complete* ]] && break
    done
    [[ $what == *complete* ]] || fail "$kind: the run made more changes than were stopped at"
    done
    done
}

# The run that puts a pair back from a kept file, crashed in turn before
# each of its calls that may change a file and before each of its syncs,
# once with a kept file of a window not yet committed and once with one of
# a committed window, which the undo turns back: the run after it still
# puts the pair back, and no former content is lost.
recovery_case() {
    local kind n m call state what kept
    for kind in ext4 ext4-tight xfs-noreflink btrfs; do
    if [[ $kind == btrfs ]] && ! command -v mkfs.btrfs >/dev/null; then
        echo "btrfs: skipped: btrfs-progs is not installed"
        continue
    fi
    # The first stops of the exchange that leave each state.
    local -A first_stop=()
    for ((n = 1; n <= 60 && ${#first_stop[@]} < 2; n++)); do
        make_fs "$kind" || { fail "cannot make a fresh $kind image"; return; }
        make_pair
        crash_at "$n" change || break
        kept=$(kept_in "$mnt")
        [[ -z $kept ]] && continue
        state=$(kept_state "$mnt/$kept")
        [[ -n ${first_stop[$state]:-} ]] || first_stop[$state]=$n
    done
    [[ -n ${first_stop[uncommitted]:-} && -n ${first_stop[committed]:-} ]] ||
        { fail "$kind: no stop left a kept file in each state"; continue; }
    for state in uncommitted committed; do
    for call in change fsync; do
    for ((m = 1; m <= 60; m++)); do
        make_fs "$kind" || { fail "cannot make a fresh $kind image"; return; }
        make_pair
        crash_at "${first_stop[$state]}" change
        what="$kind, $state kept file, recovery crashed before $call $m"
        if ! crash_at "$m" "$call"; then
            # The recovery ran to its end before the mth call.
            { holds "$mnt/a" "$work/A" && holds "$mnt/b" "$work/B"; } ||
                fail "$kind, $state kept file: the recovery did not put a and b back as they were"
            echo "$kind, $state kept file, recovery run whole: checked"
            break
        fi
        kept=$(kept_in "$mnt")
        if [[ -z $kept ]]; then
            # The undo removes the kept file only once the pair is back.
            expect_whole "$mnt" "$what"
            [[ $whole == "as they were" ]] || fail "$what: the kept file is gone and a and b are ${whole:-mixed}"
        else
            expect_finished "$mnt" "$what" "$kept"
        fi
        echo "$what: checked (${kept:-no kept file})"
    done
    ((m <= 60)) || fail "$kind, $state kept file: the recovery made more calls than were stopped at"
    done
    done
    done
}

if [[ $mode == recovery ]]; then
    command -v mkfs.ext4 >/dev/null || skip "e2fsprogs is not installed"
    make_fs ext4 || skip "cannot make and mount an ext4 image here"
    writeback=none
    recovery_case
elif [[ $mode == kept-file ]]; then
    command -v mkfs.ext4 >/dev/null || skip "e2fsprogs is not installed"
    make_fs ext4 || skip "cannot make and mount an ext4 image here"
    kept_file_case
elif [[ $mode == clone ]]; then
    make_fs clone || skip "cannot make and mount an XFS image here"
    clone_case
else
    IFS=. read -r major minor _ <<<"$(uname -r)"
    ((major > 6 || (major == 6 && minor >= 10))) || skip "exchange-range needs Linux 6.10 or later"
    new_root=$(bash "$here/newer_xfsprogs.sh" "$cache" 2>"$work/why") ||
        skip "Debian 13's xfsprogs cannot be had ($(cat "$work/why")), and Debian 12's mkfs.xfs" \
             "cannot make exchange-range"
    make_fs exchange || skip "cannot make and mount an XFS with exchange-range here"
    exchange_range_case
fi
((failures == 0)) && echo "all $mode crash cases passed"
((failures == 0))
