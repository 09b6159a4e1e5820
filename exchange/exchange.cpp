// exchange: swap the contents of two files in place.  The frame counts the
// 1 MiB chunks of the larger file and hands each one, with both initial
// sizes, to exchange(); the last step gives each file the other's length.
//
// The step works on byte ranges with positional I/O, so the file offsets
// are never used.  Its first call prepares the run, taking the first of
// these that the filesystem offers:
//   1. exchange-range (XFS): both files at once, as one logged operation;
//   2. cloning (XFS, Btrfs): both files as shared extents, through a file
//      that keeps the shorter one's former content until the end;
//   3. the buffers: the longer file's tail first (it only lands past the
//      shorter file's end, which destroys nothing), inside the kernel where
//      it can be, shared where the files can share extents, else its
//      blocks reserved first, holes left out; then every call exchanges
//      what is left of its chunk, a hole on one side becoming a hole on the
//      other, in pieces that reserve the holes they fill first where the
//      disk may run short.
// Whatever stops the run part-way, undo() puts both files back.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "cloning.h"
#include "err.h"
#include "file_ops.h"
#include "file_size.h"
#include "help.h"
#include "holes.h"
#include "restore.h"
#include "standard_fds.h"

namespace {

enum {
    CHUNK_SIZE = 1 << 20,
    // Where a chunk has holes, it is exchanged in pieces of this size, so
    // that the reservation ahead of each needs little room on top of the
    // two files: a nearly full disk can still take a sparse pair.
    PIECE_SIZE = 128 << 10,
};
static_assert(CHUNK_SIZE % PIECE_SIZE == 0, "chunks are whole pieces");
// Of the bytes both files hold, the share held back for extent trees when
// holes are exchanged: a 4 KiB extent takes 12 bytes of tree in each file.
enum { HEADROOM_SHARE = 128 };

char buf1[CHUNK_SIZE];
char buf2[CHUNK_SIZE];
extent data1[MAX_EXTENTS];
extent data2[MAX_EXTENTS];
// Where each file will take new blocks in the range under way (the other
// file's data over its own holes), as a span to reserve.
extent fill_span1;
extent fill_span2;

int file1;
int file2;
off_t file1_size;
off_t file2_size;
const char *file1_name;
const char *file2_name;

// Cleared by the first copy_file_range that says the pair of files cannot be
// copied in the kernel; from then on the tail goes through buf1.
bool in_kernel_copy = true;

// Each file's first hole as it was at the start, which is where mapping
// its chunks begins to matter: below it the file is all data.
off_t first_hole1;
off_t first_hole2;

// How the pair is being exchanged, and how far it has got, for undo().
enum exchange_path { BY_BUFFERS, IN_ONE_STEP, BY_CLONING };
exchange_path path = BY_BUFFERS;
clone_pair pair;
// The shorter file has grown by the tail (reserved up to the longer size).
bool tail_started;
// Blocks held past the longer file's end, [longer size, headroom_end), for
// the extent tree that exchanging holes grows: undoing gives them back first,
// so that putting the files back never waits on a block the run used up.
off_t headroom_end;
// Blocks held past each file's end, [headroom end, held_endN), as many as
// the run has punched out of that file: undoing writes those ranges again,
// and the blocks the punches gave back may be another writer's by then.
off_t held_end1;
off_t held_end2;
// Whether each piece reserves the holes it fills before changing: only
// where the disk's free space may not cover every hole of the pair, since
// filling holes through reserved (unwritten) extents is several times
// slower on ext4 than letting writeback allocate them.
bool reserving_pieces;
// The bytes both files hold are exchanged below ranges_done, and the range
// [dirty_from, dirty_to) is part-way, its former bytes in the buffers; only
// a file whose punching or writing has begun is put back (the second file
// is changed first).
off_t ranges_done;
bool fills_held;  // the range's fills may be reserved, whatever else it did
bool file1_dirty;
bool file2_dirty;
off_t dirty_from;
off_t dirty_to;
// Where the range's punches and writes into each file ended, once both are
// done (before that, the files' records say).
off_t written_end1;
off_t written_end2;
size_t dirty_extents1;
size_t dirty_extents2;

// Gives back a reservation of the range under way, however far it got: it
// lay over holes of fd, and every hole of fd in the range, punched again,
// reads as it did.  own_buf holds fd's bytes of the range.
void release_fill_span(int fd, const char *own_buf, const extent &span, const extent *own,
                       size_t own_count)
{
    if (span.start != span.end)
        clear_holes(fd, own_buf, dirty_from, dirty_to, own, own_count);
}

// The bytes of a range that exchanging it punches out of the file whose
// data lay in `own`: its data where the other file (`other`) had a hole.
off_t count_punched(const extent *own, size_t own_count, const extent *other, size_t other_count)
{
    off_t punched = 0;
    for (size_t i = 0; i < own_count; ++i)
        punched += own[i].end - own[i].start;
    for (size_t i = 0, j = 0; i < own_count && j < other_count;) {
        off_t start = std::max(own[i].start, other[j].start);
        off_t end = std::min(own[i].end, other[j].end);
        if (start < end)
            punched -= end - start;
        if (own[i].end < other[j].end)
            ++i;
        else
            ++j;
    }
    return punched;
}

// Holds past fd's end as many more blocks as the range's punches will give
// back, before they are punched.
void hold_for_undo(int fd, off_t *held_end, off_t bytes)
{
    bytes = std::min(bytes, std::numeric_limits<off_t>::max() - *held_end);
    if (bytes > 0 && reserve_space(fd, *held_end, bytes))
        *held_end += bytes;
}

void reserve_fill_spans()
{
    reserve_space(file2, fill_span2.start, fill_span2.end - fill_span2.start);
    reserve_space(file1, fill_span1.start, fill_span1.end - fill_span1.start);
}

// Exchanges [from, to) of a chunk, which both files hold.  Both are mapped
// and read before either is changed.  On a disk that may run short, the
// blocks that the holes being filled will take are reserved before anything
// changes, so that a full disk stops the run with the range as it was;
// holes are then punched in both before any data is written.
// Exchanging a range twice puts it back.  Undoing has no room to spare, so
// there the reservation comes after the punches, out of the blocks they
// freed.
void exchange_range(off_t from, off_t to, off_t hole1, off_t hole2, bool undoing)
{
    auto count = static_cast<size_t>(to - from);
    size_t extents1 = map_data(file1, from, to, hole1, data1);
    size_t extents2 = map_data(file2, from, to, hole2, data2);
    read_at(file1, buf1, count, from);
    read_at(file2, buf2, count, from);
    fill_span1 = find_fill_span(data2, extents2, data1, extents1);
    fill_span2 = find_fill_span(data1, extents1, data2, extents2);
    dirty_from = from;
    dirty_to = to;
    dirty_extents1 = extents1;
    dirty_extents2 = extents2;
    if (!undoing) {
        check_not_cut(file1);
        check_not_cut(file2);
        written_end1 = written_end2 = 0;
    }
    if (!undoing && headroom_end != 0) {
        hold_for_undo(file2, &held_end2, count_punched(data2, extents2, data1, extents1));
        hold_for_undo(file1, &held_end1, count_punched(data1, extents1, data2, extents2));
    }
    if (!undoing && reserving_pieces) {
        fills_held = true;
        reserve_fill_spans();
    }
    file2_dirty = true;
    clear_holes(file2, buf1, from, to, data1, extents1);
    file1_dirty = true;
    clear_holes(file1, buf2, from, to, data2, extents2);
    if (undoing && reserving_pieces)
        reserve_fill_spans();
    write_data(file2, buf1, from, data1, extents1);
    write_data(file1, buf2, from, data2, extents2);
    // A cut made while the range was written is seen here, before the
    // range counts as exchanged; the buffers still hold both former sides,
    // to be put back as far as the writes went.
    if (!undoing) {
        written_end1 = written_since_check(file1);
        written_end2 = written_since_check(file2);
        check_not_cut(file2);
        check_not_cut(file1);
    }
    file1_dirty = file2_dirty = false;
    fills_held = false;
}

// The ranges of `data` below `limit`, the last one cut there.
size_t clip_extents(extent *data, size_t count, off_t limit)
{
    size_t kept = 0;
    for (; kept < count && data[kept].start < limit; ++kept)
        data[kept].end = std::min(data[kept].end, limit);
    return kept;
}

// The part-way range gets its former bytes back from the buffers, holes
// punched first as on the way forward; only as far as each file was
// changed (changed1, changed2: where its punches and writes ended), since
// past `ulimit -f` a write of the rest would fail again.
void put_back_dirty_range(off_t changed1, off_t changed2)
{
    off_t end1 = file1_dirty ? std::min(changed1, dirty_to) : dirty_from;
    off_t end2 = file2_dirty ? std::min(changed2, dirty_to) : dirty_from;
    size_t count1 = end1 > dirty_from ? clip_extents(data1, dirty_extents1, end1) : 0;
    size_t count2 = end2 > dirty_from ? clip_extents(data2, dirty_extents2, end2) : 0;
    if (end1 > dirty_from)
        clear_holes(file1, buf1, dirty_from, end1, data1, count1);
    if (end2 > dirty_from)
        clear_holes(file2, buf2, dirty_from, end2, data2, count2);
    if (end1 > dirty_from)
        write_data(file1, buf1, dirty_from, data1, count1);
    if (end2 > dirty_from)
        write_data(file2, buf2, dirty_from, data2, count2);
    file1_dirty = file2_dirty = false;
}

// Copies [offset, end) from one file into the other in the kernel, a chunk
// at a time so that a signal is answered soon, as far as it goes; returns
// the offset it got to.
off_t copy_in_kernel(int from, int to, off_t offset, off_t end)
{
    off_t in = offset;
    off_t out = offset;
    while (in < end && in_kernel_copy) {
        check_interrupted();
        check_not_cut(from);
        check_not_cut(to);
        auto piece = static_cast<size_t>(std::min(end - in, off_t{CHUNK_SIZE}));
        ssize_t copied = copy_file_range(from, &in, to, &out, piece, 0);
        if (copied < 0) {
            if (!unsupported_here(errno, PAIR_CALL))
                syserr("copy_file_range");
            in_kernel_copy = false;
        } else if (copied == 0) {
            check_not_cut(from);
            report_shrank(from);
        } else {
            note_written(to, out - copied, out);
        }
    }
    return in;
}

void copy_range(int from, int to, off_t start, off_t end)
{
    if (in_kernel_copy)
        start = copy_in_kernel(from, to, start, end);
    while (start < end) {
        check_interrupted();
        check_not_cut(from);
        check_not_cut(to);
        auto count = static_cast<size_t>(std::min(end - start, off_t{CHUNK_SIZE}));
        read_at(from, buf1, count, start);
        write_at(to, buf1, count, start);
        start += static_cast<off_t>(count);
    }
}

// Moves the longer file's bytes past the shorter one's end into the shorter
// file, data only: the final cut to length leaves its holes holes there.
// Extents can be shared only from a block boundary on, so the rest of the
// block in which the shorter file ends is copied on its own.
void move_tail(int from, int to, off_t start, off_t end, off_t block)
{
    off_t boundary = round_up_within(start, block, end);
    for (auto [first, last] : {std::pair{start, boundary}, {boundary, end}}) {
        extent data;
        for (off_t pos = first; next_data(from, pos, last, &data); pos = data.end)
            copy_range(from, to, data.start, data.end);
    }
}

// Reserves in `to` the blocks that the data of `from` over [start, end)
// will take there.
void reserve_tail(int from, int to, off_t start, off_t end)
{
    extent data;
    for (off_t pos = start; next_data(from, pos, end, &data); pos = data.end) {
        if (!reserve_space(to, data.start, data.end - data.start))
            return;
    }
}

// Two files of one filesystem, which is what exchanging or sharing extents
// between them needs first.
bool may_share_extents(const struct stat &st1, const struct stat &st2)
{
    return st1.st_dev == st2.st_dev && st1.st_ino != st2.st_ino;
}

// Clones cover whole blocks, but for a range that ends at a file's end.
off_t clone_block(const struct stat &st1, const struct stat &st2)
{
    return std::max<off_t>({st1.st_blksize, st2.st_blksize, 512});
}

void prepare_exchange()
{
    first_hole1 = find_first_hole(file1);
    first_hole2 = find_first_hole(file2);
    off_t shared = std::min(file1_size, file2_size);
    off_t longest = std::max(file1_size, file2_size);
    bool first_shorter = file1_size < file2_size;
    struct stat st1, st2;
    bool stated = fstat(file1, &st1) == 0 && fstat(file2, &st2) == 0;
    pair = {first_shorter ? file1 : file2,
            first_shorter ? file2 : file1,
            first_shorter ? file1_name : file2_name,
            shared,
            longest,
            stated ? clone_block(st1, st2) : 512,
            buf1};
    bool same_filesystem = stated && may_share_extents(st1, st2);

    if (same_filesystem && exchange_in_one_step(file1, file2)) {
        path = IN_ONE_STEP;
        note_exchanged(longest);
        ranges_done = shared;
        // The ioctl's own DSYNC flag was seen to leave the part past the
        // shorter file's end to a later log write: a crash right after the
        // run then found the longer content cut short.  fsync does not.
        sync_file(file1);
        sync_file(file2);
        return;
    }
    if (same_filesystem && longest > 0) {
        // Set first: a failure inside the clones is undone by them.
        path = BY_CLONING;
        note_exchanged(longest);
        if (exchange_by_cloning(pair, file1_name)) {
            ranges_done = shared;
            return;
        }
        path = BY_BUFFERS;
        note_exchanged(0);
    }
    if (std::min(first_hole1, first_hole2) < shared) {
        off_t headroom = std::clamp<off_t>(shared / HEADROOM_SHARE, PIECE_SIZE, off_t{CHUNK_SIZE} * 16);
        headroom = std::min(headroom, std::numeric_limits<off_t>::max() - longest);
        headroom_end = longest + headroom;
        reserve_space(pair.longer, longest, headroom);
        // Past the headroom, and past the byte more that grow_past may give
        // the shorter file.
        held_end1 = held_end2 = headroom_end;
    }
    if (shared != longest) {
        // Grown to its final length first, so that what another process
        // appends to it meanwhile lands past the tail, where the check
        // before the final cuts sees it and undoing keeps it.
        check_length(pair.shorter, shared);
        tail_started = true;
        grow_past(pair.shorter, longest);
        // The tail's blocks are had first, which is also faster than finding
        // them write by write; a tail that the files can share takes none.
        if (!same_filesystem || !tail_can_be_shared(pair))
            reserve_tail(pair.longer, pair.shorter, shared, longest);
        move_tail(pair.longer, pair.shorter, shared, longest, pair.block);
        check_not_cut(pair.shorter);
        check_not_cut(pair.longer);
    }
    // The holes that the exchange fills take at most the bytes both files
    // hold: one file's data lands only where the other's was.
    struct statvfs fs;
    reserving_pieces = fstatvfs(file1, &fs) != 0 ||
                       static_cast<off_t>(fs.f_bavail) < shared / static_cast<off_t>(fs.f_frsize) + 1;
}

void release_headroom()
{
    if (headroom_end != 0) {
        bool first_longer = pair.longer == file1;
        off_t longer_end = std::max(headroom_end, first_longer ? held_end1 : held_end2);
        release_past_end(pair.longer, pair.longer_size, longer_end);
        release_past_end(pair.shorter, pair.shorter_size, first_longer ? held_end2 : held_end1);
    }
    headroom_end = held_end1 = held_end2 = 0;
}

// Puts both files back as they were: the part-way range from the buffers,
// every range exchanged before it exchanged again (last first), the tail
// cut off with the blocks reserved for it; or the whole-file exchange
// undone the way it was done.
void undo()
{
    // A file cut where the run had written since it was last measured
    // may read as zeros there: nothing is put back from it.
    if (int cut = cut_below_writes(); cut >= 0)
        report_shrank(cut);
    // Taken before the give-backs below punch the range again.
    off_t changed1 = std::max(written_since_check(file1), written_end1);
    off_t changed2 = std::max(written_since_check(file2), written_end2);
    release_headroom();
    if (path == IN_ONE_STEP) {
        if (!exchange_in_one_step(file1, file2))
            syserr("exchange_range");
        hand_over_appended(file1, file1_size, file2, file2_size, buf1, CHUNK_SIZE);
        path = BY_BUFFERS;
        ranges_done = 0;
    } else if (path == BY_CLONING) {
        undo_cloning(pair);
        path = BY_BUFFERS;
        ranges_done = 0;
    }
    // The fills were holes: punched again, they read as before, and the
    // blocks of a reservation that failed part-way are given back.
    if (fills_held) {
        release_fill_span(file2, buf2, fill_span2, data2, dirty_extents2);
        release_fill_span(file1, buf1, fill_span1, data1, dirty_extents1);
        fills_held = false;
    }
    note_exchanged(std::max(ranges_done, file2_dirty ? dirty_to : 0));
    put_back_dirty_range(changed1, changed2);
    note_exchanged(ranges_done);
    while (ranges_done > 0) {
        off_t from = (ranges_done - 1) / PIECE_SIZE * PIECE_SIZE;
        exchange_range(from, ranges_done, 0, 0, true);
        ranges_done = from;
        note_exchanged(ranges_done);
    }
    if (tail_started) {
        // The run's own bytes reach the longer size (one byte more where
        // grow_past could give it); what lies past them was appended.
        off_t grown_to = std::max(expected_length(pair.shorter), pair.longer_size);
        off_t length = cut_back(pair.shorter, pair.shorter_size, grown_to, buf1, CHUNK_SIZE);
        release_past_end(pair.shorter, length, pair.longer_size);
        tail_started = false;
    }
    remove_kept_file();
}

// The length the exchange has given each file before the final cuts:
// exchanged in one step, each file has the other's length; cloned, both
// have the longer one; through the buffers, what grow_past gave them.
off_t made_length(int fd, off_t own_size, off_t other_size)
{
    if (path == IN_ONE_STEP)
        return other_size;
    if (path == BY_CLONING)
        return std::max(own_size, other_size);
    return expected_length(fd);
}

int exchange(int fd1, int fd2, off_t size1, off_t size2, off_t chunk_no)
{
    check_interrupted();
    if (chunk_no == 0) {
        file1 = fd1;
        file2 = fd2;
        file1_size = size1;
        file2_size = size2;
        prepare_exchange();
    }
    off_t offset = chunk_no * CHUNK_SIZE;
    off_t max_size = std::max(size1, size2);
    if (offset >= max_size)
        return 0;
    off_t from = std::max(offset, ranges_done);
    off_t shared = std::min(size1, size2);
    off_t to = shared - offset > CHUNK_SIZE ? offset + CHUNK_SIZE : std::max(offset, shared);
    // Below both files' first holes a chunk needs no new blocks.
    off_t piece = to <= std::min(first_hole1, first_hole2) ? CHUNK_SIZE : PIECE_SIZE;
    for (; from < to; from = ranges_done) {
        off_t end = from + std::min(piece, to - from);
        note_exchanged(end);
        exchange_range(from, end, first_hole1, first_hole2, false);
        ranges_done = end;
    }
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    static const program_about about = {
        "exchange", "file1 file2",
        "Swap the contents of file1 and file2 in place, moving tails in the kernel."};
    answer_help_or_version(argc, argv, about, [] { syserr("write"); });
    open_standard_fds();
    if (argc <= 2)
        fatal("Program przyjmuje 2 argumenty");
    check_not_standard_error(argv[1], argv[2]);
    file1_name = argv[1];
    file2_name = argv[2];
    int fd1 = open_read_write(argv[1]);
    int fd2 = open_read_write(argv[2]);
    check_regular_file(fd1, argv[1]);
    check_regular_file(fd2, argv[2]);
    // One file under two names: exchanging it with itself changes nothing,
    // so nothing is touched, not even its times.
    if (same_file(fd1, fd2)) {
        close_file(fd1);
        close_file(fd2);
        return 0;
    }
    off_t size1 = get_file_size(fd1);
    off_t size2 = get_file_size(fd2);
    off_t max_size = size1 > size2 ? size1 : size2;
    init_restore("exchange", argv[1], argv[2], size1, size2, undo);
    note_preallocation(fd1);
    note_preallocation(fd2);

    off_t chunks = max_size / CHUNK_SIZE + (max_size % CHUNK_SIZE != 0);
    for (off_t i = 0; i < chunks; ++i)
        exchange(fd1, fd2, size1, size2, i);

    release_headroom();
    check_interrupted();
    // A file whose length is not what the exchange made it has been cut or
    // appended to by another process: the cuts would lose bytes.
    off_t made1 = made_length(fd1, size1, size2);
    off_t made2 = made_length(fd2, size2, size1);
    check_length(fd1, made1);
    check_length(fd2, made2);
    done_restore();
    finish_cut(fd1, made1, size2, buf1, CHUNK_SIZE);
    finish_cut(fd2, made2, size1, buf1, CHUNK_SIZE);
    // Until both files are on disk, the kept file may be the only whole
    // copy of the shorter file's former content.
    if (path == BY_CLONING) {
        sync_file(fd1);
        sync_file(fd2);
    }
    remove_kept_file();
    close_file(fd1);
    close_file(fd2);
    finish_run();
    return 0;
}
