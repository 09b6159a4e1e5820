#include "kept_file.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <limits>
#include <string>

#include "content.h"
#include "err.h"
#include "blocks.h"
#include "file_ops.h"
#include "holes.h"
#include "kept_record.h"
#include "pair.h"
#include "room.h"

namespace {

// Fewer bytes a window would cost more in syncs than the room is worth.
constexpr off_t WINDOW_STEP = 1 << 20;

// ext2, ext3, ext4 (one magic) and tmpfs cannot clone: not even tried.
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

off_t add_within(off_t a, off_t b)
{
    return b > std::numeric_limits<off_t>::max() - a ? std::numeric_limits<off_t>::max() : a + b;
}

[[noreturn]] void refuse_for_room(exchange_run &run, const char *beside, off_t needed, off_t free)
{
    // Nothing has changed yet: there is nothing to put back.
    run.active = false;
    fail("not enough room beside %s to keep a copy while exchanging: %lld bytes needed, %lld free", beside,
          static_cast<long long>(needed), static_cast<long long>(free));
}

// Each file's data that the punches freed over the other's holes, and the extent trees.
off_t undo_room_for_copies(const file_pair &pair)
{
    off_t shorter_punched =
        std::min(data_bytes(pair.shorter, 0, pair.shorter_size), hole_bytes(pair.longer, 0, pair.shorter_size));
    off_t longer_punched =
        std::min(data_bytes(pair.longer, 0, pair.shorter_size), hole_bytes(pair.shorter, 0, pair.shorter_size));
    return add_within(add_within(shorter_punched, longer_punched), tree_headroom(pair.longer_size));
}

// The whole shorter file where a copy fits beside what it receives and the undo's room, else whole MiB.
// Less than one MiB refuses the run: in place, a crash part-way would leave neither former content whole.
off_t window_for_copies(exchange_run &run, bool same_filesystem)
{
    const file_pair &pair = run.pair;
    off_t shorter_data = data_bytes(pair.shorter, 0, pair.shorter_size);
    // New blocks for the longer file's tail (its data over holes is in the undo's room); a filesystem that
    // writes every change to new blocks takes them for the overwrites too.
    off_t into_shorter = data_bytes(pair.longer, pair.shorter_size, pair.longer_size);
    if (writes_out_of_place(pair.shorter))
        into_shorter = add_within(into_shorter, data_bytes(pair.longer, 0, pair.shorter_size));
    off_t undo = undo_room_for_copies(pair);
    if (!same_filesystem) {
        off_t there = add_within(shorter_data, undo);
        off_t free_there = free_bytes(pair.longer, AVAILABLE_TO_USER);
        if (there > free_there)
            refuse_for_room(run, name_of(run, pair.longer), there, free_there);
    }
    // XFS was seen to need room for its block maps past a room cut to the byte.
    off_t around = add_within(add_within(into_shorter, undo), tree_headroom(pair.longer_size));
    off_t free_here = free_bytes(pair.shorter, AVAILABLE_TO_USER);
    if (add_within(around, shorter_data) <= free_here)
        return std::max<off_t>(pair.shorter_size, 1);
    off_t least = add_within(around, std::min(shorter_data, WINDOW_STEP));
    if (least > free_here)
        refuse_for_room(run, pair.shorter_name, least, free_here);
    return std::max((free_here - around) / WINDOW_STEP, off_t{1}) * WINDOW_STEP;
}

// Unnamed until whole and on disk, so that a kept file found by name is always a whole copy.
int open_kept_file(exchange_run &run)
{
    const file_pair &pair = run.pair;
    struct stat longer;
    if (fstat(pair.longer, &longer) != 0)
        return -1;
    std::string name = kept_name(pair.shorter_name, longer);
    if (name.empty() || faccessat(AT_FDCWD, name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0)
        return -1;
    snprintf(run.kept_path, sizeof run.kept_path, "%s", name.c_str());
    run.kept_named = false;
    return open(directory_of(run.kept_path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

// From here on a crash finds it.  False without /proc to name the descriptor by.
bool name_kept_file(exchange_run &run)
{
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", run.kept_fd);
    if (linkat(AT_FDCWD, self, AT_FDCWD, run.kept_path, AT_SYMLINK_FOLLOW) != 0) {
        if (errno == ENOENT || errno == EPERM || unsupported_here(errno, PAIR_CALL))
            return false;
        fail_call("link");
    }
    run.kept_named = true;
    sync_directory_of(run.kept_path);
    return true;
}

// Unnamed, it goes with its descriptor.
void discard_kept_file(exchange_run &run)
{
    close(run.kept_fd);
    run.kept_fd = -1;
    run.kept_whose = nullptr;
}

// False without extended attributes, or where files cannot be told apart by inode and birth.
bool write_record(exchange_run &run)
{
    const file_pair &pair = run.pair;
    kept_state state = {run.step, run.backward, run.window, run.window_size};
    std::string record = record_text(pair.shorter, pair.longer, pair.shorter_size, pair.longer_size, state);
    if (record.empty())
        return false;
    if (fsetxattr(run.kept_fd, RECORD_ATTRIBUTE, record.data(), record.size(), 0) == 0)
        return true;
    if (errno != ENOTSUP && errno != EPERM)
        fail_call("setxattr");
    return false;
}

bool fill_kept_file(exchange_run &run, bool may_clone)
{
    const file_pair &pair = run.pair;
    if (may_clone) {
        // An empty file clones nothing: the longer file's first block tries whether clones work.
        bool cloned = pair.shorter_size > 0 ? clone_range(pair.shorter, run.kept_fd, 0, 0)
                                            : clone_range(pair.longer, run.kept_fd, 0, pair.block) &&
                                                  ftruncate(run.kept_fd, 0) == 0;
        if (cloned) {
            run.kept_how = KEPT_BY_CLONES;
            run.window_size = std::max<off_t>(pair.shorter_size, 1);
            return true;
        }
        if (!unsupported_here(errno, PAIR_CALL))
            fail_call("clone");
        run.cloning_refused = true;
        return false;
    }
    run.kept_how = KEPT_BY_COPIES;
    if (ftruncate(run.kept_fd, pair.shorter_size) != 0)
        fail_call("truncate");
    extent first = window_of(run, 0);
    copy_over(run, pair.shorter, run.kept_fd, first.start, first.end);
    return true;
}

} // namespace

// Before the kept file is made, one window: the whole file.
extent window_of(const exchange_run &run, off_t window)
{
    off_t size = run.pair.shorter_size;
    if (run.window_size <= 0)
        return {0, size};
    off_t start = window > size / run.window_size ? size : window * run.window_size;
    return {start, start + std::min(run.window_size, size - start)};
}

bool windowed(const exchange_run &run)
{
    return last_window(run) > 0;
}

off_t last_window(const exchange_run &run)
{
    off_t size = run.pair.shorter_size;
    return size > 0 && run.window_size > 0 ? (size - 1) / run.window_size : 0;
}

bool make_kept_file(exchange_run &run, bool same_filesystem)
{
    const file_pair &pair = run.pair;
    // Seen before anything changes: the room is measured from what the files hold now.
    check_length(run, pair.longer, pair.longer_size);
    bool may_clone = same_filesystem && !run.cloning_refused && !shares_no_extents(pair.shorter);
    if (!may_clone)
        run.cloning_refused = true;
    run.kept_fd = open_kept_file(run);
    if (run.kept_fd < 0)
        return false;
    run.kept_whose = pair.shorter_name;
    run.window = 0;
    run.backward = false;
    if (!may_clone)
        run.window_size = window_for_copies(run, same_filesystem);
    if (!fill_kept_file(run, may_clone)) {
        run.window_size = window_for_copies(run, same_filesystem);
        fill_kept_file(run, false);
    }
    run.step = SHORTER_KEPT;
    // Another process's append or cut before the copy is seen here, with nothing changed: only the shorter
    // size is ever put back.
    check_length(run, pair.shorter, pair.shorter_size);
    // Recorded, synced, then named, before the shorter file changes.  No record, no kept file: in place.
    if (!write_record(run)) {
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

void record_step(exchange_run &run, kept_step step)
{
    run.step = step;
    if (!write_record(run))
        fail_call("setxattr");
    sync_file(run.kept_fd);
}

void keep_window(exchange_run &run)
{
    const file_pair &pair = run.pair;
    // The last window's bytes may go only once the record says no window is under way.
    record_step(run, NOTHING_KEPT);
    extent last = window_of(run, run.backward ? run.window + 1 : run.window - 1);
    clear_bytes(run, run.kept_fd, last.start, last.end);
    extent window = window_of(run, run.window);
    copy_over(run, pair.shorter, run.kept_fd, window.start, window.end);
    sync_data(run.kept_fd);
    record_step(run, SHORTER_KEPT);
}

void hold_undo_room(exchange_run &run)
{
    const file_pair &pair = run.pair;
    off_t start = round_up_within(pair.shorter_size, pair.block, std::numeric_limits<off_t>::max());
    off_t room = run.kept_how == KEPT_BY_CLONES ? tree_headroom(pair.longer_size) : undo_room_for_copies(pair);
    room = std::min(room, std::numeric_limits<off_t>::max() - start);
    reserve_space(run.kept_fd, start, room);
    run.kept_held_end = start + room;
}

void release_undo_room(exchange_run &run)
{
    if (run.kept_fd >= 0 && run.kept_held_end != 0)
        release_past_end(run, run.kept_fd, run.pair.shorter_size, run.kept_held_end);
    run.kept_held_end = 0;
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
    // Left behind, it is a copy nobody asked for: a failure.
    if (unlink(run.kept_path) != 0)
        fail_call("unlink");
    run.kept_named = false;
    // Or a crash would bring it back.
    sync_directory_of(run.kept_path);
    run.kept_whose = nullptr;
}
