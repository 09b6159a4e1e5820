#include "blocks.h"

#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "err.h"
#include "file_ops.h"
#include "file_size.h"

namespace {

off_t allocated_below(int fd, off_t end, off_t block)
{
    off_t bytes = 0;
    off_t counted_to = 0;
    for (off_t pos = 0; pos < end;) {
        off_t data = lseek(fd, pos, SEEK_DATA);
        if (data < 0 || data >= end)
            break;
        off_t hole = lseek(fd, data, SEEK_HOLE);
        off_t stop = hole < 0 || hole > end ? end : hole;
        off_t first = std::max(data / block * block, counted_to);
        counted_to = round_up_within(stop, block, std::numeric_limits<off_t>::max());
        bytes += counted_to - first;
        pos = stop;
    }
    return bytes;
}

// Without FIEMAP (tmpfs): the blocks held beyond the data are taken to lie in one range past the last
// block, as fallocate --keep-size leaves them.
off_t estimate_preallocated_end(int fd, const struct stat &st, off_t past, off_t block)
{
    off_t held = static_cast<off_t>(st.st_blocks) * 512;
    off_t beyond = held - allocated_below(fd, past, block);
    return beyond >= block && beyond <= std::numeric_limits<off_t>::max() - past ? past + beyond : 0;
}

// preallocated_end is 0 where nothing lies past the last block, or FIEMAP cannot tell.
void find_preallocation(int fd, const struct stat &st, run_file &record)
{
    off_t block = st.st_blksize > 0 ? st.st_blksize : 4096;
    off_t past = round_up_within(st.st_size, block, std::numeric_limits<off_t>::max());
    // Not SEEK_HOLE: over unwritten extents whose pages are cached (a file read once) it finds data.
    // A count of 0 only counts the extents, so one more call maps them all.
    off_t start = 0;
    struct fiemap counted = {};
    counted.fm_length = FIEMAP_MAX_OFFSET;
    if (ioctl(fd, FS_IOC_FIEMAP, &counted) != 0) {
        // Unwritten blocks below the end cannot be found; those past it are estimated for a file without holes.
        if (errno == EOPNOTSUPP && lseek(fd, 0, SEEK_HOLE) >= st.st_size)
            record.preallocated_end = estimate_preallocated_end(fd, st, past, block);
        return;
    }
    unsigned count = std::clamp(counted.fm_mapped_extents + 1, 32U, 1U << 16);
    std::vector<struct fiemap_extent> space(count + (sizeof(struct fiemap) + sizeof(struct fiemap_extent) - 1) /
                                                        sizeof(struct fiemap_extent));
    auto *map = reinterpret_cast<struct fiemap *>(space.data());
    off_t end = 0;
    for (;;) {
        std::fill(space.begin(), space.end(), fiemap_extent{});
        map->fm_start = static_cast<__u64>(start);
        map->fm_length = FIEMAP_MAX_OFFSET - static_cast<__u64>(start);
        map->fm_extent_count = count;
        if (ioctl(fd, FS_IOC_FIEMAP, map) != 0)
            break;
        if (map->fm_mapped_extents == 0)
            break;
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
            const struct fiemap_extent &found = map->fm_extents[i];
            auto logical = static_cast<off_t>(found.fe_logical);
            end = logical + static_cast<off_t>(found.fe_length);
            if ((found.fe_flags & FIEMAP_EXTENT_UNWRITTEN) != 0 && logical < st.st_size)
                record.preallocated_inside.push_back({logical, std::min(end, st.st_size)});
        }
        const struct fiemap_extent &last = map->fm_extents[map->fm_mapped_extents - 1];
        if ((last.fe_flags & FIEMAP_EXTENT_LAST) != 0 || map->fm_mapped_extents < count)
            break;
        start = end;
    }
    record.preallocated_end = end > past ? end : 0;
}

} // namespace

void keep_preallocated(exchange_run &run, int fd)
{
    run_file *record = file_of(run, fd);
    if (record == nullptr || record->preallocated_end == 0)
        return;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size >= record->preallocated_end)
        return;
    fallocate(fd, FALLOC_FL_KEEP_SIZE, st.st_size, record->preallocated_end - st.st_size);
}

void note_blocks(exchange_run &run, int fd)
{
    run_file *record = file_of(run, fd);
    struct stat st;
    if (record != nullptr && fstat(fd, &st) == 0)
        find_preallocation(fd, st, *record);
}

void reserve_preallocation_again(exchange_run &run)
{
    for (const run_file &file : run.file) {
        off_t length = length_of(file.fd);
        for (const extent &range : file.preallocated_inside) {
            if (range.start < length)
                fallocate(file.fd, FALLOC_FL_KEEP_SIZE, range.start, std::min(range.end, length) - range.start);
        }
    }
}

void release_past_end(exchange_run &run, int fd, off_t size, off_t reserved_end)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return;
    size = std::max(size, st.st_size);
    if (reserved_end <= size)
        return;
    fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, size, reserved_end - size);
    // ext4 punches nothing past a file's end, but a cut to its own length frees what lies beyond; a file
    // another process has since appended to keeps its length.
    if (fstat(fd, &st) == 0 && st.st_size >= size && ftruncate(fd, st.st_size) != 0)
        return;
    keep_preallocated(run, fd);
}
