#include "kept_file.h"

#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "err.h"
#include "file_ops.h"
#include "pair.h"
#include "room.h"
#include "file_size.h"
#include "holes.h"
#include "kept_record.h"
#include "report_line.h"

namespace {

bool refused(int error)
{
    return unsupported_here(error, PAIR_CALL);
}

// Clones [offset, offset + length) of `from` to the same place in `to`; a
// length of 0 runs to the end of `from`.
bool clone_range(int from, int to, off_t offset, off_t length)
{
    file_clone_range range = {from, static_cast<__u64>(offset), static_cast<__u64>(length),
                              static_cast<__u64>(offset)};
    return ioctl(to, FICLONERANGE, &range) == 0;
}

// Clones the first `length` bytes of `from` (all of it, but for what
// another process may have appended) over the start of `to`.  The kernel
// shares no partial block but at the end of both files, so over a longer
// file the last partial block is copied.  False where the filesystem
// refuses the clone.
bool clone_over(exchange_run &run, int from, int to, off_t length)
{
    off_t block = run.pair.block;
    if (length == 0)
        return true;
    if (clone_range(from, to, 0, length)) {
        note_written(run, to, 0, length);
        return true;
    }
    off_t whole = length / block * block;
    if (errno == EINVAL && (whole == 0 || clone_range(from, to, 0, whole))) {
        // Written from the start: a cut made before it cannot hide below.
        note_written(run, to, 0, whole);
        auto rest = static_cast<size_t>(length - whole);
        read_at(run, from, run.buf[0], rest, whole);
        write_at(run, to, run.buf[0], rest, whole);
        return true;
    }
    if (refused(errno))
        return false;
    syserr("clone");
}

// Every copy is synced before the next step: written back as it goes, the
// sync finds little left to wait for, and the disk and the copy overlap.
void start_writeback(int fd, off_t start, off_t length)
{
    sync_file_range(fd, start, length, SYNC_FILE_RANGE_WRITE);
}

// Copies [start, end) of `from` to the same place in `to`: in the kernel
// where it can, else through the run's buffer, a chunk at a time, so that
// a signal is answered soon.
void copy_bytes(exchange_run &run, int from, int to, off_t start, off_t end)
{
    while (start < end) {
        check_interrupted(run);
        auto count = static_cast<size_t>(std::min(end - start, static_cast<off_t>(run.buf_size)));
        if (run.in_kernel_copy) {
            off_t in = start;
            off_t out = start;
            ssize_t copied = copy_file_range(from, &in, to, &out, count, 0);
            if (copied > 0) {
                note_written(run, to, start, start + copied);
                start_writeback(to, start, copied);
                start += copied;
                continue;
            }
            if (copied == 0) {
                check_not_cut(run, from);
                report_shrank(run, from);
            }
            if (!refused(errno))
                syserr("copy_file_range");
            run.in_kernel_copy = false;
        }
        read_at(run, from, run.buf[0], count, start);
        write_at(run, to, run.buf[0], count, start);
        start_writeback(to, start, static_cast<off_t>(count));
        start += static_cast<off_t>(count);
    }
}

// Makes [start, end) of fd read as zeros: punched where the filesystem can,
// else written, as far as the file reaches.
void clear_bytes(exchange_run &run, int fd, off_t start, off_t end)
{
    if (punch_range(run, fd, start, end))
        return;
    end = std::min(end, get_file_size(fd));
    memset(run.buf[1], 0, run.buf_size);
    for (; start < end; start += static_cast<off_t>(run.buf_size))
        write_at(run, fd, run.buf[1], static_cast<size_t>(std::min(end - start, static_cast<off_t>(run.buf_size))),
                 start);
}

// A hole that runs to `length`, where `to` is about to be cut: punched
// through the block that `length` falls in, as far as the length the run
// gave `to` (what another process appended lies past it), since a block
// punched only in part keeps its blocks and the cut would keep that block
// too, one more than the file held when its end lay in a hole.
off_t through_last_block(exchange_run &run, int to, off_t hole_start, off_t length)
{
    struct stat st;
    if (fstat(to, &st) != 0 || st.st_blksize <= 0)
        return length;
    off_t block = st.st_blksize;
    if (hole_start > length / block * block)
        return length;
    return round_up_within(length, block, std::max(length, expected_length(run, to)));
}

// The content of `from` over `to`, the kept file's way.  False where a
// clone is refused part-way (a copy is never refused).
bool replace_content(exchange_run &run, int from, int to, off_t length)
{
    if (run.kept_how == KEPT_BY_CLONES)
        return clone_over(run, from, to, length);
    copy_over(run, from, to, length);
    return true;
}

// Undoing must not be refused: a refusal there is a failure.
void put_content_back(exchange_run &run, int from, int to, off_t length)
{
    if (!replace_content(run, from, to, length))
        syserr("clone");
}

} // namespace

// Makes the first `length` bytes of `to` read as those of `from`, holes
// as holes: each hole of `from` is punched in `to` before the data that
// follows it is copied, so that the blocks it frees are there to take.
void copy_over(exchange_run &run, int from, int to, off_t length)
{
    extent data;
    for (off_t pos = 0; pos < length; pos = data.end) {
        bool found = next_data(from, pos, length, &data);
        off_t hole_end = found ? data.start : length;
        if (!found && file_of(run, to) != nullptr)
            hole_end = through_last_block(run, to, pos, length);
        if (pos < hole_end)
            clear_bytes(run, to, pos, hole_end);
        if (!found)
            break;
        copy_bytes(run, from, to, data.start, data.end);
    }
    // Past its end a file maps as a hole: one cut by another process is
    // seen here, not copied as zeros.
    if (get_file_size(from) < length) {
        check_not_cut(run, from);
        report_shrank(run, from);
    }
}

namespace {

// ext2, ext3, ext4 and tmpfs have no clone at all: not even asked.
bool shares_no_extents(int fd)
{
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return false;
    auto type = static_cast<unsigned long>(fs.f_type);
    return type == EXT4_SUPER_MAGIC || type == TMPFS_MAGIC;
}

bool writes_out_of_place(int fd)
{
    struct statfs fs;
    return fstatfs(fd, &fs) != 0 || static_cast<unsigned long>(fs.f_type) == BTRFS_SUPER_MAGIC;
}

// The kept file is made unnamed in the shorter file's directory, readable
// by its owner only, and linked in under its name only once it is whole
// and on disk: a kept file found by name is always a whole copy.  -1 where
// it cannot be made so (the filesystem has no unnamed files, the directory
// is not writable, a file of that name is already there).
int open_kept_file(exchange_run &run)
{
    const file_pair &pair = run.pair;
    struct stat longer;
    if (fstat(pair.longer, &longer) != 0)
        return -1;
    std::string name = kept_name(pair.shorter_name, longer);
    if (name.empty() || faccessat(AT_FDCWD, name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0 ||
        faccessat(AT_FDCWD, (name + COMMITTED_SUFFIX).c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0)
        return -1;
    snprintf(run.kept_path, sizeof run.kept_path, "%s", name.c_str());
    run.kept_named = false;
    return open(directory_of(run.kept_path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

// Links the whole, synced kept file in under its name, and syncs the
// directory: from here on a crash finds it.  False where the filesystem
// will not link it (no /proc to name the descriptor by).
bool name_kept_file(exchange_run &run)
{
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", run.kept_fd);
    if (linkat(AT_FDCWD, self, AT_FDCWD, run.kept_path, AT_SYMLINK_FOLLOW) != 0) {
        if (errno == ENOENT || errno == EPERM || refused(errno))
            return false;
        syserr("link");
    }
    run.kept_named = true;
    sync_directory_of(run.kept_path);
    return true;
}

// Renames the kept file from one step's name to the other's.
void rename_kept_file(exchange_run &run, bool committed)
{
    std::string from = run.kept_path;
    std::string to = from;
    size_t suffix = sizeof COMMITTED_SUFFIX - 1;
    if (committed)
        to += COMMITTED_SUFFIX;
    else
        to.erase(to.size() - suffix);
    // Never over a file of that name that some other process made since.
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        syserr("rename");
    snprintf(run.kept_path, sizeof run.kept_path, "%s", to.c_str());
    sync_directory_of(run.kept_path);
}

// The kept file before it is named: closed, and gone with its descriptor.
void discard_kept_file(exchange_run &run)
{
    close(run.kept_fd);
    run.kept_fd = -1;
    run.kept_whose = nullptr;
}

off_t add_within(off_t a, off_t b)
{
    return b > std::numeric_limits<off_t>::max() - a ? std::numeric_limits<off_t>::max() : a + b;
}

// What undoing the copies may take afresh: the shorter file's data that its
// punches freed where the longer file has holes, the longer file's likewise,
// and the extent trees.
off_t undo_room_for_copies(const file_pair &pair)
{
    off_t shorter_punched =
        std::min(data_bytes(pair.shorter, 0, pair.shorter_size), hole_bytes(pair.longer, 0, pair.shorter_size));
    off_t longer_punched =
        std::min(data_bytes(pair.longer, 0, pair.shorter_size), hole_bytes(pair.shorter, 0, pair.shorter_size));
    return add_within(add_within(shorter_punched, longer_punched), tree_headroom(pair.longer_size));
}

[[noreturn]] void refuse_for_room(exchange_run &run, const char *beside, off_t needed, off_t free)
{
    // Nothing has changed yet: there is nothing to put back.
    run.active = false;
    fatal("not enough room beside %s to keep a copy while exchanging: %lld bytes needed, %lld free", beside,
          static_cast<long long>(needed), static_cast<long long>(free));
}

// A copy of the shorter file next to the longer file's data, which the
// shorter file receives, and the room for an undo, on the shorter file's
// filesystem (the longer file's, where it is another, receives the
// shorter file's data).  Where they do not fit, the run is refused before
// anything changes: exchanged in place instead, a crash part-way would
// leave neither former content whole.
void check_room_for_copies(exchange_run &run, const file_pair &pair, bool same_filesystem)
{
    off_t shorter_data = data_bytes(pair.shorter, 0, pair.shorter_size);
    // The shorter file takes new blocks for the longer file's tail and for
    // its data over the shorter file's holes (counted in the undo's room);
    // its own blocks are overwritten where they are, but on a filesystem
    // that writes every change to new blocks.
    off_t into_shorter = data_bytes(pair.longer, pair.shorter_size, pair.longer_size);
    if (writes_out_of_place(pair.shorter))
        into_shorter = add_within(into_shorter, data_bytes(pair.longer, 0, pair.shorter_size));
    off_t undo = undo_room_for_copies(pair);
    off_t here = add_within(add_within(shorter_data, into_shorter), undo);
    off_t free_here = free_bytes(pair.shorter, AVAILABLE_TO_USER);
    if (here > free_here)
        refuse_for_room(run, pair.shorter_name, here, free_here);
    if (same_filesystem)
        return;
    off_t there = add_within(shorter_data, undo);
    off_t free_there = free_bytes(pair.longer, AVAILABLE_TO_USER);
    if (there > free_there)
        refuse_for_room(run, name_of(run, pair.longer), there, free_there);
}

// Blocks held past the kept file's end before the first change to one of
// the two files, and given back just before the undo: cloning back over
// what a clone left part-way, or copying back into what the punches freed,
// takes blocks that another writer may have taken meanwhile.
void hold_undo_room(exchange_run &run)
{
    const file_pair &pair = run.pair;
    off_t start = round_up_within(pair.shorter_size, pair.block, std::numeric_limits<off_t>::max());
    off_t room = run.kept_how == KEPT_BY_CLONES ? tree_headroom(pair.longer_size) : undo_room_for_copies(pair);
    room = std::min(room, std::numeric_limits<off_t>::max() - start);
    reserve_space(run.kept_fd, start, room);
    run.kept_held_end = start + room;
}

// The kept file takes the shorter file's content: cloned where the
// filesystem can (false where it refuses), else copied.
bool fill_kept_file(exchange_run &run, bool may_clone)
{
    const file_pair &pair = run.pair;
    if (may_clone) {
        // An empty shorter file is tried with the longer one's first block.
        bool cloned = pair.shorter_size > 0 ? clone_range(pair.shorter, run.kept_fd, 0, 0)
                                            : clone_range(pair.longer, run.kept_fd, 0, pair.block) &&
                                                  ftruncate(run.kept_fd, 0) == 0;
        if (cloned) {
            run.kept_how = KEPT_BY_CLONES;
            return true;
        }
        if (!refused(errno))
            syserr("clone");
        run.cloning_refused = true;
        return false;
    }
    run.kept_how = KEPT_BY_COPIES;
    if (ftruncate(run.kept_fd, pair.shorter_size) != 0)
        syserr("truncate");
    copy_over(run, pair.shorter, run.kept_fd, pair.shorter_size);
    return true;
}

// Makes the kept file, whole and on disk under its name.  False, with
// nothing changed, where the way through it is not to be had.
bool keep_shorter_file(exchange_run &run, bool same_filesystem)
{
    const file_pair &pair = run.pair;
    // A cut or an append made so far is seen with nothing changed: the
    // room below is measured from what the files hold now.
    check_length(run, pair.longer, pair.longer_size);
    bool may_clone = same_filesystem && !run.cloning_refused && !shares_no_extents(pair.shorter);
    if (!may_clone)
        run.cloning_refused = true;
    run.kept_fd = open_kept_file(run);
    if (run.kept_fd < 0)
        return false;
    run.kept_whose = pair.shorter_name;
    if (!may_clone)
        check_room_for_copies(run, pair, same_filesystem);
    if (!fill_kept_file(run, may_clone)) {
        check_room_for_copies(run, pair, same_filesystem);
        fill_kept_file(run, false);
    }
    run.step = SHORTER_KEPT;
    // The kept file took the shorter file as it stood: what another
    // process appended or cut before it is seen here, with neither file
    // changed, and only the shorter size is ever put back.
    check_length(run, pair.shorter, pair.shorter_size);
    // Its record, then on disk, then named, before the shorter file is
    // changed.  A filesystem that keeps no record on a file keeps no kept
    // file either: the in-place way is left.
    std::string record = pair_record(pair.shorter, pair.longer, pair.shorter_size, pair.longer_size);
    if (record.empty() || fsetxattr(run.kept_fd, RECORD_ATTRIBUTE, record.data(), record.size(), 0) != 0) {
        if (!record.empty() && errno != ENOTSUP && errno != EPERM)
            syserr("setxattr");
        run.step = NOTHING_KEPT;
        discard_kept_file(run);
        return false;
    }
    sync_file(run.kept_fd);
    if (!name_kept_file(run)) {
        run.step = NOTHING_KEPT;
        discard_kept_file(run);
        return false;
    }
    return true;
}

// The longer file's content goes into the shorter file, which is grown a
// byte past the longer size first, after a last look at its length: the
// writes then end short of its end, so that a line another process appends
// lands past them, and a cut made before one leaves it short of the length
// it was given, where the checks see it.  Then it is cut to the longer
// size and synced: the longer file's former content is whole on disk in
// it, at its own length.  False where a clone is refused.
bool replace_shorter_file(exchange_run &run)
{
    const file_pair &pair = run.pair;
    run_file &shorter = *file_of(run, pair.shorter);
    check_length(run, pair.shorter, shorter.size);
    grow_past(run, pair.shorter, pair.longer_size);
    run.step = SHORTER_REPLACED;
    if (!replace_content(run, pair.longer, pair.shorter, pair.longer_size))
        return false;
    // Cut before or during the writes, the shorter file would give the
    // longer one back only in part: seen before its bytes leave the
    // longer file.
    check_length(run, pair.shorter, expected_length(run, pair.shorter));
    truncate_file(run, pair.shorter, pair.longer_size);
    expect_length(run, pair.shorter, pair.longer_size);
    sync_file(pair.shorter);
    return true;
}

// The kept content goes into the longer file.  Two files of one size: the
// longer one is grown a byte first too, for the reason above.
bool replace_longer_file(exchange_run &run)
{
    const file_pair &pair = run.pair;
    if (pair.shorter_size == pair.longer_size && pair.longer_size > 0) {
        check_length(run, pair.longer, pair.longer_size);
        grow_past(run, pair.longer, pair.longer_size);
    }
    run.step = LONGER_REPLACED;
    return replace_content(run, run.kept_fd, pair.longer, pair.shorter_size);
}

} // namespace

bool exchange_through_kept_file(exchange_run &run, bool same_filesystem)
{
    const file_pair &pair = run.pair;
    for (;;) {
        if (!keep_shorter_file(run, same_filesystem))
            return false;
        // Each clone is one call: the signals wait until the three are
        // done, and are then answered by completing the run, which is
        // complete but for its cuts.  Copies are interrupted between
        // chunks and undone.
        sigset_t all, old;
        sigfillset(&all);
        bool hold_signals = run.kept_how == KEPT_BY_CLONES;
        if (hold_signals)
            sigprocmask(SIG_BLOCK, &all, &old);
        hold_undo_room(run);
        bool replaced = replace_shorter_file(run);
        if (replaced) {
            // The shorter file holds the longer one's former content, on
            // disk: from here on a crash is completed, not rolled back.
            rename_kept_file(run, true);
            replaced = replace_longer_file(run);
        }
        // A clone refused part-way (one that would pass `ulimit -f`, say):
        // both files are put back from their clones, so that no byte is
        // copied onto a shared block, and the run starts again by copies.
        // A clone refused because another process cut its source is that
        // cut.
        if (!replaced) {
            check_not_cut(run, pair.shorter);
            check_not_cut(run, pair.longer);
            undo_kept_file(run);
            run.cloning_refused = true;
        }
        if (hold_signals)
            sigprocmask(SIG_SETMASK, &old, nullptr);
        if (replaced)
            return true;
    }
}

bool kept_cannot_be_undone(exchange_run &run)
{
    return run.step == LONGER_REPLACED && get_file_size(run.pair.shorter) < run.pair.shorter_size;
}

void release_undo_room(exchange_run &run)
{
    if (run.kept_fd >= 0 && run.kept_held_end != 0)
        release_past_end(run, run.kept_fd, run.pair.shorter_size, run.kept_held_end);
    run.kept_held_end = 0;
}

void undo_kept_file(exchange_run &run)
{
    const file_pair &pair = run.pair;
    release_undo_room(run);
    if (run.step >= LONGER_REPLACED) {
        // The longer file's first bytes are in the shorter file; its tail,
        // as far as the shorter file still reaches, is put back too, which
        // mends a cut of it.  On disk before the kept file's name says that
        // the shorter file is the one to put back.
        if (kept_cannot_be_undone(run))
            report_shrank(run, pair.shorter);
        off_t now = get_file_size(pair.shorter);
        put_content_back(run, pair.shorter, pair.longer, std::min(pair.longer_size, now));
        cut_back_grown(run, pair.longer);
        sync_file(pair.longer);
        rename_kept_file(run, false);
        run.step = SHORTER_REPLACED;
    }
    if (run.step >= SHORTER_REPLACED) {
        put_content_back(run, run.kept_fd, pair.shorter, pair.shorter_size);
        cut_back_grown(run, pair.shorter);
        sync_file(pair.shorter);
    }
    // Each file back to its own bytes, with what another process appended
    // past the length it was given after them.
    cut_back_grown(run);
    for (run_file &file : run.file)
        expect_length(run, file.fd, file.size);
    run.step = NOTHING_KEPT;
    remove_kept_file(run);
}

void remove_kept_file(exchange_run &run)
{
    if (run.kept_fd < 0)
        return;
    if (!run.kept_named) {
        discard_kept_file(run);
        return;
    }
    close(run.kept_fd);
    run.kept_fd = -1;
    // Left behind, it would be a copy of the shorter file's former content
    // that nobody asked for: a failure, reported with the file named.
    if (unlink(run.kept_path) != 0)
        syserr("unlink");
    run.kept_named = false;
    // Or a crash would bring it back.
    sync_directory_of(run.kept_path);
    run.kept_whose = nullptr;
}
