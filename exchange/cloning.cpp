#include "cloning.h"

#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "err.h"
#include "file_ops.h"
#include "file_size.h"
#include "holes.h"

namespace {

// Debian 12's headers predate exchange-range; this is the kernel's layout.
struct xfs_exchange_range {
    int32_t file1_fd;
    uint32_t pad;
    uint64_t file1_offset;
    uint64_t file2_offset;
    uint64_t length;
    uint64_t flags;
};
static_assert(sizeof(xfs_exchange_range) == 40, "the kernel's struct xfs_exchange_range");

constexpr unsigned long XFS_IOC_EXCHANGE_RANGE = _IOW('X', 129, struct xfs_exchange_range);
constexpr uint64_t XFS_EXCHANGE_RANGE_TO_EOF = 1ULL << 0;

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

// Undoing must not be refused: a refusal there is a failure.
void clone_back(exchange_run &run, int from, int to, off_t length)
{
    if (!clone_over(run, from, to, length))
        syserr("clone");
}

bool shares_no_extents(int fd)
{
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return false;
    auto type = static_cast<unsigned long>(fs.f_type);
    return type == EXT4_SUPER_MAGIC || type == TMPFS_MAGIC;
}

// The kept file: beside the first file, named after the file whose former
// content it holds, readable by its owner only.
int make_kept_file(exchange_run &run, const char *first_name, const char *held_name)
{
    char *kept_path = run.kept_path;
    const char *slash = strrchr(first_name, '/');
    const char *held_base = strrchr(held_name, '/');
    held_base = held_base != nullptr ? held_base + 1 : held_name;
    int dir_length = slash != nullptr ? static_cast<int>(slash - first_name) + 1 : 0;
    int length = snprintf(kept_path, sizeof run.kept_path, "%.*s%s.exchange-original-XXXXXX",
                          dir_length, first_name, held_base);
    if (length < 0 || static_cast<size_t>(length) >= sizeof run.kept_path)
        return -1;
    return mkostemp(kept_path, O_CLOEXEC);
}

// Cloning over a file takes free blocks of its own, for the trees that map
// the file's extents and count the shared ones, and cloning back over what
// a clone left part-way takes more than the clones forward ever held: on a
// disk another writer has filled meanwhile the undo would find none.  So
// blocks are held past the kept file's end before the first clone that
// changes one of the two files, and given back just before the undo's
// clones.
void hold_undo_room(exchange_run &run)
{
    const file_pair &pair = run.pair;
    off_t start = round_up_within(pair.shorter_size, pair.block, std::numeric_limits<off_t>::max());
    off_t room = std::min(tree_headroom(pair.longer_size), std::numeric_limits<off_t>::max() - start);
    reserve_space(run.kept_fd, start, room);
    run.kept_held_end = start + room;
}

} // namespace

bool exchange_in_one_step(int fd1, int fd2)
{
    xfs_exchange_range range = {};
    range.file1_fd = fd1;
    range.flags = XFS_EXCHANGE_RANGE_TO_EOF;
    if (ioctl(fd2, XFS_IOC_EXCHANGE_RANGE, &range) == 0)
        return true;
    if (refused(errno))
        return false;
    syserr("exchange_range");
}

bool exchange_by_cloning(exchange_run &run)
{
    const file_pair &pair = run.pair;
    // ext2, ext3, ext4 and tmpfs have no clone at all: no kept file is made
    // beside the first file only to find that out (it would change the
    // directory's times).
    if (shares_no_extents(pair.shorter)) {
        run.cloning_refused = true;
        return false;
    }
    run.kept_fd = make_kept_file(run, run.file[0].name, pair.shorter_name);
    if (run.kept_fd < 0)
        return false;
    // The first clone tells whether the files can share extents at all; an
    // empty shorter file is tried with the longer one's first block.
    bool can_clone = pair.shorter_size > 0 ? clone_range(pair.shorter, run.kept_fd, 0, 0)
                                           : clone_range(pair.longer, run.kept_fd, 0, pair.block) &&
                                                 ftruncate(run.kept_fd, 0) == 0;
    if (!can_clone) {
        if (!refused(errno))
            syserr("clone");
        run.cloning_refused = true;
        remove_kept_file(run);
        return false;
    }
    run.step = SHORTER_KEPT;
    run.kept_whose = pair.shorter_name;
    // The kept file took the shorter file as it stood at the clone: what
    // another process appended or cut before it is seen here, with neither
    // file changed, and only the shorter size is ever cloned back.
    check_length(run, pair.shorter, pair.shorter_size);
    // On disk, name and all, before the shorter file is changed: a crash
    // from here on finds its former content there.
    sync_file(run.kept_fd);
    sync_directory_of(run.kept_path);
    // Every step can be undone from here on, but each clone is one call:
    // the signals wait until the three are done, and are then answered by
    // completing the run, which is complete but for its cuts.
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    hold_undo_room(run);
    // The shorter file (both, of one size) is grown a byte past the
    // longer size first, after a last look at its length: the clones then
    // end short of its end, so that a line another process appends lands
    // past them, and a cut made before a clone leaves it short of the
    // length it was given, where the checks see it.
    grow_pair(run);
    run.step = SHORTER_REPLACED;
    bool cloned = clone_over(run, pair.longer, pair.shorter, pair.longer_size);
    if (cloned) {
        // Cut before the clone, the shorter file would give the longer one
        // back only in part: seen before its bytes leave the longer file.
        check_length(run, pair.shorter, expected_length(run, pair.shorter));
        // The last clone goes into the longer file alone, where a cut of
        // the shorter file still shows: the byte past the longer size goes
        // now, so that the longer file's former content is in the shorter
        // one at its own length should the run end by a crash.
        truncate_file(run, pair.shorter, pair.longer_size);
        expect_length(run, pair.shorter, pair.longer_size);
        // The longer file's former content is whole on disk in the shorter
        // one, its last partial block (written, not cloned) included,
        // before the longer file is changed.
        sync_file(pair.shorter);
        run.step = LONGER_REPLACED;
        cloned = clone_over(run, run.kept_fd, pair.longer, pair.shorter_size);
    }
    // Refused part-way: both files are put back from their clones before
    // the buffers take over, so no byte is copied onto a shared block.  A
    // clone refused because another process cut its source is that cut.
    if (!cloned) {
        check_not_cut(run, pair.shorter);
        check_not_cut(run, pair.longer);
        undo_cloning(run);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return cloned;
}

bool clones_cannot_be_undone(exchange_run &run)
{
    return run.step == LONGER_REPLACED && get_file_size(run.pair.shorter) < run.pair.shorter_size;
}

bool tail_can_be_shared(const file_pair &pair)
{
    off_t boundary = round_up_within(pair.shorter_size, pair.block, pair.longer_size);
    if (pair.longer_size - boundary < pair.block)
        return false;
    if (clone_range(pair.longer, pair.shorter, boundary, pair.block))
        return true;
    if (refused(errno))
        return false;
    syserr("clone");
}

void release_undo_room(exchange_run &run)
{
    if (run.kept_fd >= 0 && run.kept_held_end != 0)
        release_past_end(run, run.kept_fd, run.pair.shorter_size, run.kept_held_end);
    run.kept_held_end = 0;
}

void undo_cloning(exchange_run &run)
{
    const file_pair &pair = run.pair;
    release_undo_room(run);
    if (run.step >= LONGER_REPLACED) {
        // The last clone changed only the longer file's first bytes, which
        // the shorter file holds; its tail, as far as the shorter file
        // still reaches, is cloned back too, which mends a cut of it.
        if (clones_cannot_be_undone(run))
            report_shrank(run, pair.shorter);
        off_t now = get_file_size(pair.shorter);
        clone_back(run, pair.shorter, pair.longer, std::min(pair.longer_size, now));
    }
    if (run.step >= SHORTER_REPLACED)
        clone_back(run, run.kept_fd, pair.shorter, pair.shorter_size);
    // Each grown file back to its own bytes, and what another process
    // appended past the length it was given after them.
    cut_back_grown(run);
    for (run_file &file : run.file)
        expect_length(run, file.fd, file.size);
    run.step = NOTHING_CLONED;
    remove_kept_file(run);
}

void remove_kept_file(exchange_run &run)
{
    if (run.kept_fd < 0)
        return;
    close(run.kept_fd);
    run.kept_fd = -1;
    // Left behind, it would be a copy of the shorter file's former content
    // that nobody asked for: a failure, reported with the file named.
    if (unlink(run.kept_path) != 0)
        syserr("unlink");
    // Or a crash would bring it back.
    sync_directory_of(run.kept_path);
    run.kept_whose = nullptr;
}
