// exchange: swap the contents of two files in place.  The frame counts the
// 1 MiB chunks of the larger file and hands each one, with both initial
// sizes, to exchange(); the last step gives each file the other's length.
//
// The step works on byte ranges with positional I/O, so the file offsets
// are never used.  Its first call prepares the run, taking the first of
// these that the filesystem offers:
//   1. exchange-range (XFS): both files at once, as one logged operation;
//   2. a kept file (kept_file.h): the shorter file's former content made
//      whole on disk beside it, cloned where the files share extents (XFS,
//      Btrfs) and copied in the kernel elsewhere, so that a crash or a kill
//      at any moment leaves each former content whole in one of the three
//      files and the next run finishes from it;
//   3. the buffers, in place, where the disk has no room for that copy: the
//      longer file's tail first (it only lands past the shorter file's end,
//      which destroys nothing), inside the kernel where it can be, shared
//      where the files can share extents, else its blocks reserved first,
//      holes left out; then every call exchanges what is left of its chunk,
//      a hole on one side becoming a hole on the other, in pieces that
//      reserve the holes they fill first where the disk may run short.
// Whatever stops the run part-way, undo() puts both files back; the run
// record (run.h) holds all it needs.  Both files are synced before exit 0.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "kept_file.h"
#include "recovery.h"
#include "one_step.h"
#include "err.h"
#include "file_ops.h"
#include "pair.h"
#include "room.h"
#include "file_size.h"
#include "help.h"
#include "holes.h"
#include "run.h"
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

// The tests build the program once without the kept file too, to reach
// the buffers' way where this one would take the kept file's.
#ifdef EXCHANGE_IN_PLACE_ONLY
constexpr bool THROUGH_A_KEPT_FILE = false;
#else
constexpr bool THROUGH_A_KEPT_FILE = true;
#endif

// Gives back a reservation of file `side`'s fills in the range under way,
// however far it got: it lay over holes of the file, and every hole of the
// file in the range, punched again, reads as it did.  The file's own bytes
// of the range are in its buffer.
void release_fill_span(exchange_run &run, int side)
{
    const extent &span = run.fill_span[side];
    if (span.start != span.end)
        clear_holes(run, run.file[side].fd, run.buf[side], run.range.from, run.range.to,
                    run.data[side], run.range.held[side]);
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

// Holds past the file's end as many more blocks as the range's punches will
// give back, before they are punched.
void hold_for_undo(run_file &file, off_t bytes)
{
    bytes = std::min(bytes, std::numeric_limits<off_t>::max() - file.held_end);
    if (bytes > 0 && reserve_space(file.fd, file.held_end, bytes))
        file.held_end += bytes;
}

void reserve_fill_spans(exchange_run &run)
{
    for (int side : {1, 0}) {
        const extent &span = run.fill_span[side];
        reserve_space(run.file[side].fd, span.start, span.end - span.start);
    }
}

// Exchanges [from, to) of a chunk, which both files hold.  Both are mapped
// and read before either is changed.  On a disk that may run short, the
// blocks that the holes being filled will take are reserved before anything
// changes, so that a full disk stops the run with the range as it was;
// holes are then punched in both before any data is written.
// Exchanging a range twice puts it back.  Undoing has no room to spare, so
// there the reservation comes after the punches, out of the blocks they
// freed.
void exchange_range(exchange_run &run, off_t from, off_t to, bool undoing)
{
    run_file &first = run.file[0];
    run_file &second = run.file[1];
    open_range &range = run.range;
    auto count = static_cast<size_t>(to - from);
    off_t hole1 = undoing ? 0 : first.first_hole;
    off_t hole2 = undoing ? 0 : second.first_hole;
    size_t extents1 = map_data(first.fd, from, to, hole1, run.data[0]);
    size_t extents2 = map_data(second.fd, from, to, hole2, run.data[1]);
    read_at(run, first.fd, run.buf[0], count, from);
    read_at(run, second.fd, run.buf[1], count, from);
    run.fill_span[0] = find_fill_span(run.data[1], extents2, run.data[0], extents1);
    run.fill_span[1] = find_fill_span(run.data[0], extents1, run.data[1], extents2);
    range.from = from;
    range.to = to;
    range.held[0] = extents1;
    range.held[1] = extents2;
    if (!undoing) {
        check_not_cut(run, first.fd);
        check_not_cut(run, second.fd);
        range.changed_end[0] = range.changed_end[1] = 0;
    }
    if (!undoing && run.headroom_end != 0) {
        hold_for_undo(second, count_punched(run.data[1], extents2, run.data[0], extents1));
        hold_for_undo(first, count_punched(run.data[0], extents1, run.data[1], extents2));
    }
    if (!undoing && run.reserving_pieces) {
        run.fills_held = true;
        reserve_fill_spans(run);
    }
    range.changing[1] = true;
    clear_holes(run, second.fd, run.buf[0], from, to, run.data[0], extents1);
    range.changing[0] = true;
    clear_holes(run, first.fd, run.buf[1], from, to, run.data[1], extents2);
    if (undoing && run.reserving_pieces)
        reserve_fill_spans(run);
    write_data(run, second.fd, run.buf[0], from, run.data[0], extents1);
    write_data(run, first.fd, run.buf[1], from, run.data[1], extents2);
    // A cut made while the range was written is seen here, before the
    // range counts as exchanged; the buffers still hold both former sides,
    // to be put back as far as the writes went.
    if (!undoing) {
        range.changed_end[0] = written_since_check(run, first.fd);
        range.changed_end[1] = written_since_check(run, second.fd);
        check_not_cut(run, second.fd);
        check_not_cut(run, first.fd);
    }
    range.changing[0] = range.changing[1] = false;
    run.fills_held = false;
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
// changed (changed[i]: where its punches and writes ended), since past
// `ulimit -f` a write of the rest would fail again.
void put_back_open_range(exchange_run &run, const off_t (&changed)[2])
{
    open_range &range = run.range;
    off_t end[2];
    size_t count[2];
    for (int side : {0, 1}) {
        end[side] = range.changing[side] ? std::min(changed[side], range.to) : range.from;
        count[side] = end[side] > range.from ? clip_extents(run.data[side], range.held[side], end[side]) : 0;
    }
    for (int side : {0, 1}) {
        if (end[side] > range.from)
            clear_holes(run, run.file[side].fd, run.buf[side], range.from, end[side], run.data[side],
                        count[side]);
    }
    for (int side : {0, 1}) {
        if (end[side] > range.from)
            write_data(run, run.file[side].fd, run.buf[side], range.from, run.data[side], count[side]);
    }
    range.changing[0] = range.changing[1] = false;
}

// Copies [offset, end) from one file into the other in the kernel, a chunk
// at a time so that a signal is answered soon, as far as it goes; returns
// the offset it got to.
off_t copy_in_kernel(exchange_run &run, int from, int to, off_t offset, off_t end)
{
    off_t in = offset;
    off_t out = offset;
    while (in < end && run.in_kernel_copy) {
        check_interrupted(run);
        check_not_cut(run, from);
        check_not_cut(run, to);
        auto piece = static_cast<size_t>(std::min(end - in, off_t{CHUNK_SIZE}));
        ssize_t copied = copy_file_range(from, &in, to, &out, piece, 0);
        if (copied < 0) {
            if (!unsupported_here(errno, PAIR_CALL))
                syserr("copy_file_range");
            run.in_kernel_copy = false;
        } else if (copied == 0) {
            check_not_cut(run, from);
            report_shrank(run, from);
        } else {
            note_written(run, to, out - copied, out);
        }
    }
    return in;
}

void copy_range(exchange_run &run, int from, int to, off_t start, off_t end)
{
    if (run.in_kernel_copy)
        start = copy_in_kernel(run, from, to, start, end);
    while (start < end) {
        check_interrupted(run);
        check_not_cut(run, from);
        check_not_cut(run, to);
        auto count = static_cast<size_t>(std::min(end - start, off_t{CHUNK_SIZE}));
        read_at(run, from, run.buf[0], count, start);
        write_at(run, to, run.buf[0], count, start);
        start += static_cast<off_t>(count);
    }
}

// Moves the longer file's bytes past the shorter one's end into the shorter
// file, data only: the final cut to length leaves its holes holes there.
// Extents can be shared only from a block boundary on, so the rest of the
// block in which the shorter file ends is copied on its own.
void move_tail(exchange_run &run)
{
    const file_pair &pair = run.pair;
    off_t start = pair.shorter_size;
    off_t end = pair.longer_size;
    off_t boundary = round_up_within(start, pair.block, end);
    for (auto [first, last] : {std::pair{start, boundary}, {boundary, end}}) {
        extent data;
        for (off_t pos = first; next_data(pair.longer, pos, last, &data); pos = data.end)
            copy_range(run, pair.longer, pair.shorter, data.start, data.end);
    }
}

// Reserves in the shorter file the blocks that the longer file's data past
// the shorter size will take there.
void reserve_tail(const file_pair &pair)
{
    extent data;
    for (off_t pos = pair.shorter_size; next_data(pair.longer, pos, pair.longer_size, &data);
         pos = data.end) {
        if (!reserve_space(pair.shorter, data.start, data.end - data.start))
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

// Which file is the shorter, and the block clones are made in.
file_pair pair_by_length(const exchange_run &run, const struct stat *st1, const struct stat *st2)
{
    const run_file &first = run.file[0];
    const run_file &second = run.file[1];
    bool first_shorter = first.size < second.size;
    const run_file &shorter = first_shorter ? first : second;
    const run_file &longer = first_shorter ? second : first;
    return {shorter.fd, longer.fd, shorter.name, shorter.size, longer.size,
            st1 != nullptr ? clone_block(*st1, *st2) : 512};
}

// XFS's exchange-range: both files at once.  False where it is refused.
bool try_exchange_in_one_step(exchange_run &run)
{
    // What another process has appended so far would go over with the
    // file's bytes, and the check after the exchange would count it the
    // other file's: seen here, it is reported for the file it was made to,
    // with nothing changed.
    check_length(run, run.file[0].fd, run.file[0].size);
    check_length(run, run.file[1].fd, run.file[1].size);
    switch (exchange_in_one_step(run.file[0].fd, run.file[1].fd)) {
    case ONE_STEP_REFUSED:
        return false;
    case ONE_STEP_FAILED:
        // Part of the extents may have been exchanged, and the call cannot
        // be undone by another (that would exchange the rest): the report
        // says so, and nothing more is done.
        report_partly_exchanged(run, "exchange_range");
    case ONE_STEP_DONE:
        break;
    }
    run.path = IN_ONE_STEP;
    run.exchanged_end = run.pair.longer_size;
    run.done = run.pair.shorter_size;
    // Bytes appended between the check and the exchange went over with
    // their file's own: found past them in the other file right away, they
    // are that file's, reported as such and brought back with it.
    for (int side : {0, 1}) {
        run_file &file = run.file[side];
        file.carried = std::max<off_t>(get_file_size(run.file[1 - side].fd) - file.size, 0);
    }
    for (const run_file &file : run.file) {
        if (file.carried > 0)
            report_grew(run, file.fd);
    }
    // The ioctl's own DSYNC flag was seen to leave the part past the
    // shorter file's end to a later log write: a crash right after the
    // run then found the longer content cut short.  fsync does not.
    sync_file(run.file[0].fd);
    sync_file(run.file[1].fd);
    return true;
}

// Through the kept file.  False where it cannot be made.
bool try_exchange_through_kept_file(exchange_run &run, bool same_filesystem)
{
    // Set first: a failure inside it is undone by its own undo.
    run.path = THROUGH_KEPT_FILE;
    run.exchanged_end = run.pair.longer_size;
    if (exchange_through_kept_file(run, same_filesystem)) {
        run.done = run.pair.shorter_size;
        return true;
    }
    run.path = BY_BUFFERS;
    run.exchanged_end = 0;
    return false;
}

// Blocks past the longer file's end for the extent trees that exchanging
// holes grows; each file then holds, past that, what its punches free.
off_t headroom_for(const file_pair &pair)
{
    return std::min(tree_headroom(pair.shorter_size), std::numeric_limits<off_t>::max() - pair.longer_size);
}

void hold_headroom(exchange_run &run)
{
    const file_pair &pair = run.pair;
    off_t headroom = headroom_for(pair);
    run.headroom_end = pair.longer_size + headroom;
    reserve_space(pair.longer, pair.longer_size, headroom);
    // Past the headroom, and past the byte more that grow_past may give
    // the shorter file.
    run.file[0].held_end = run.file[1].held_end = run.headroom_end;
}

// The longer file's tail goes into the shorter file first: it lands past
// the shorter file's end, which destroys nothing.  The shorter file has
// been grown to its final length first, so that what another process
// appends to it meanwhile lands past the tail, where the check before the
// final cuts sees it and undoing keeps it.
void start_tail(exchange_run &run, bool same_filesystem)
{
    const file_pair &pair = run.pair;
    // The tail's blocks are had first, which is also faster than finding
    // them write by write; a tail that the files can share takes none.
    if (!same_filesystem || run.cloning_refused || !tail_can_be_shared(pair))
        reserve_tail(pair);
    move_tail(run);
    check_not_cut(run, pair.shorter);
    check_not_cut(run, pair.longer);
}

// Whether the holes that the exchange fills may not fit: they take at most
// the bytes both files hold in each file (one file's data lands only where
// the other's was), each on its own filesystem.
bool may_run_short(const exchange_run &run)
{
    off_t shared = run.pair.shorter_size;
    for (const run_file &file : run.file) {
        struct statvfs fs;
        if (fstatvfs(file.fd, &fs) != 0 ||
            static_cast<off_t>(fs.f_bavail) < shared / static_cast<off_t>(fs.f_frsize) + 1)
            return true;
    }
    return false;
}

// The first call's work: the way the pair is exchanged, and what the
// buffers' way needs before its first range.
void prepare_exchange(exchange_run &run)
{
    flush_for_mapping(run);
    for (run_file &file : run.file)
        file.first_hole = find_first_hole(file.fd);
    struct stat st1, st2;
    bool stated = fstat(run.file[0].fd, &st1) == 0 && fstat(run.file[1].fd, &st2) == 0;
    run.pair = pair_by_length(run, stated ? &st1 : nullptr, &st2);
    bool same_filesystem = stated && may_share_extents(st1, st2);
    const file_pair &pair = run.pair;

    // A crash in the middle of an exchange-range of files of two lengths
    // was seen to come back with the longer content cut at the shorter
    // length: the call is used only where the lengths are equal, and the
    // kept file's way takes the rest (as clones, where the files can share
    // extents, which costs no room).
    if (same_filesystem && pair.shorter_size == pair.longer_size && try_exchange_in_one_step(run))
        return;
    if (THROUGH_A_KEPT_FILE && pair.longer_size > 0 && try_exchange_through_kept_file(run, same_filesystem))
        return;
    if (!THROUGH_A_KEPT_FILE)
        run.cloning_refused = shares_no_extents(pair.shorter);
    bool has_holes = std::min(run.file[0].first_hole, run.file[1].first_hole) < pair.shorter_size;
    // The headroom and the tail are reserved before anything changes; a
    // disk that plainly cannot take them refuses the run before either.
    // (Where the files may share extents, the tail may take no blocks.)
    bool tail_takes_blocks = !same_filesystem || run.cloning_refused;
    check_room(run, pair.longer, has_holes ? headroom_for(pair) : 0, pair.shorter,
               tail_takes_blocks ? data_bytes(pair.longer, pair.shorter_size, pair.longer_size) : 0);
    if (has_holes)
        hold_headroom(run);
    grow_pair(run);
    if (pair.shorter_size != pair.longer_size)
        start_tail(run, same_filesystem);
    run.reserving_pieces = may_run_short(run);
}

void release_headroom(exchange_run &run)
{
    const file_pair &pair = run.pair;
    if (run.headroom_end != 0) {
        run_file &longer = *file_of(run, pair.longer);
        run_file &shorter = *file_of(run, pair.shorter);
        release_past_end(run, pair.longer, pair.longer_size, std::max(run.headroom_end, longer.held_end));
        release_past_end(run, pair.shorter, pair.shorter_size, shorter.held_end);
    }
    run.headroom_end = run.file[0].held_end = run.file[1].held_end = 0;
}

// The block in which the shorter file's own bytes ended: where the longer
// file had a hole over all of it, exchanging the range wrote zeros there in
// whichever file ends up with the longer file's content (the punch of the
// part below the old end only zeroed it, and the tail wrote nothing into
// the rest).  Punched whole, it reads the same and takes no block, as the
// longer file's did.  fd is the file that holds the longer file's content
// now: the shorter one once the exchange is complete, the longer one once
// it is undone.  Only on the buffers' way, only where the block lies inside
// the file, and only once the range holding it was exchanged.  A punch that
// fails leaves a block of zeros, which reads the same.
enum zero_block_read { READ_MUST_SUCCEED, READ_MAY_FAIL };

void release_zero_block(exchange_run &run, int fd, zero_block_read policy)
{
    const file_pair &pair = run.pair;
    off_t start = pair.shorter_size / pair.block * pair.block;
    if (run.path != BY_BUFFERS || pair.shorter_size % pair.block == 0 || pair.block > off_t{CHUNK_SIZE} ||
        pair.longer_size - start < pair.block)
        return;
    auto count = static_cast<size_t>(pair.block);
    ssize_t got = pread(fd, run.buf[0], count, start);
    // Once the exchange is complete a failed read is still a failure.
    if (got == -1 && policy == READ_MUST_SUCCEED)
        fail_after_exchange(run, "read");
    if (got != pair.block)
        return;
    if (std::any_of(run.buf[0], run.buf[0] + count, [](char c) { return c != 0; }))
        return;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size >= start + pair.block)
        fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, start, pair.block);
}

// Puts both files back as they were: the part-way range from the buffers,
// every range exchanged before it exchanged again (last first), the tail
// cut off with the blocks reserved for it; or the whole-file exchange
// undone the way it was done.
void undo(exchange_run &run)
{
    // A file cut where the run had written since it was last measured
    // may read as zeros there: nothing is put back from it.
    if (int cut = cut_below_writes(run); cut >= 0)
        report_shrank(run, cut);
    // The run's own writes are mapped and punched again below.
    flush_for_mapping(run);
    // Taken before the give-backs below punch the range again.
    const off_t changed[2] = {
        std::max(written_since_check(run, run.file[0].fd), run.range.changed_end[0]),
        std::max(written_since_check(run, run.file[1].fd), run.range.changed_end[1]),
    };
    release_headroom(run);
    // Whether the range holding the block where the shorter file's bytes
    // end was exchanged, on the buffers' way, before the undo.
    off_t reached = std::max(run.done, run.exchanged_end);
    bool zero_block_written = run.path == BY_BUFFERS && run.pair.block > 0 &&
                              reached > run.pair.shorter_size / run.pair.block * run.pair.block;
    if (run.path == IN_ONE_STEP) {
        if (exchange_in_one_step(run.file[0].fd, run.file[1].fd) != ONE_STEP_DONE)
            syserr("exchange_range");
        hand_over_appended(run);
        run.path = BY_BUFFERS;
        run.done = 0;
    } else if (run.path == THROUGH_KEPT_FILE) {
        undo_kept_file(run);
        run.path = BY_BUFFERS;
        run.done = 0;
    }
    // The fills were holes: punched again, they read as before, and the
    // blocks of a reservation that failed part-way are given back.
    if (run.fills_held) {
        release_fill_span(run, 1);
        release_fill_span(run, 0);
        run.fills_held = false;
    }
    run.exchanged_end = std::max(run.done, run.range.changing[1] ? run.range.to : 0);
    put_back_open_range(run, changed);
    run.exchanged_end = run.done;
    while (run.done > 0) {
        off_t from = (run.done - 1) / PIECE_SIZE * PIECE_SIZE;
        exchange_range(run, from, run.done, true);
        run.done = from;
        run.exchanged_end = run.done;
    }
    cut_back_grown(run);
    if (zero_block_written)
        release_zero_block(run, run.pair.longer, READ_MAY_FAIL);
    reserve_preallocation_again(run);
    remove_kept_file(run);
}

// The length the exchange has given the file before the final cuts:
// exchanged in one step, each file has the other's length; cloned or
// through the buffers, what grow_past gave it (a file not grown keeps its
// own).
off_t made_length(exchange_run &run, int fd, off_t other_size)
{
    if (run.path == IN_ONE_STEP)
        return other_size;
    return expected_length(run, fd);
}

// The longer file holds the kept content, but the shorter file has been cut
// below the longer file's first bytes, which only it held: the exchange
// cannot be taken back, so it is completed (the kept file goes once both
// files are on disk), and the cut reported.
[[noreturn]] void stand_by_exchange(exchange_run &run)
{
    const file_pair &pair = run.pair;
    commit_run(run);
    finish_cut(run, pair.longer, expected_length(run, pair.longer), pair.shorter_size);
    sync_file(pair.longer);
    sync_file(pair.shorter);
    remove_kept_file(run);
    report_shrank(run, pair.shorter);
}

// The step the frame calls for every chunk; the descriptors are the run's
// own files, which it reaches through the run.  Returns 0 once the whole
// exchange is done (by the first step, where one call or the clones did
// it all, or where the shared range ends): the chunks after it hold only
// the tail, which the first step moved.
int exchange(exchange_run &run, int /* fd1 */, int /* fd2 */, off_t size1, off_t size2, off_t chunk_no)
{
    check_interrupted(run);
    if (chunk_no == 0)
        prepare_exchange(run);
    off_t offset = chunk_no * CHUNK_SIZE;
    off_t max_size = std::max(size1, size2);
    if (offset >= max_size)
        return 0;
    off_t from = std::max(offset, run.done);
    off_t shared = std::min(size1, size2);
    off_t to = shared - offset > CHUNK_SIZE ? offset + CHUNK_SIZE : std::max(offset, shared);
    // Below both files' first holes a chunk needs no new blocks.
    off_t piece = to <= std::min(run.file[0].first_hole, run.file[1].first_hole) ? CHUNK_SIZE : PIECE_SIZE;
    for (; from < to; from = run.done) {
        off_t end = from + std::min(piece, to - from);
        run.exchanged_end = end;
        exchange_range(run, from, end, false);
        run.done = end;
    }
    return run.done >= shared ? 0 : 1;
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
    static char buffers[2][CHUNK_SIZE];
    static extent maps[2][MAX_EXTENTS];
    static exchange_run run;
    run.program = "exchange";
    run.buf[0] = buffers[0];
    run.buf[1] = buffers[1];
    run.buf_size = CHUNK_SIZE;
    run.data[0] = maps[0];
    run.data[1] = maps[1];
    check_not_standard_error(run, argv[1], argv[2]);
    int fd1 = open_read_write(run, 0, argv[1]);
    int fd2 = open_read_write(run, 1, argv[2]);
    check_regular_file(fd1, argv[1]);
    check_regular_file(fd2, argv[2]);
    // One file under two names: exchanging it with itself changes nothing,
    // so nothing is touched, not even its times.
    if (same_file(fd1, fd2)) {
        close_file(fd1);
        close_file(fd2);
        return 0;
    }
    lock_pair(run, fd1, fd2);
    recover_interrupted(run);
    off_t size1 = get_file_size(fd1);
    off_t size2 = get_file_size(fd2);
    off_t max_size = size1 > size2 ? size1 : size2;
    run.file[0].size = run.file[0].expected = size1;
    run.file[1].size = run.file[1].expected = size2;
    begin_run(run, undo);
    note_blocks(run, fd1);
    note_blocks(run, fd2);

    // Stepping over the chunks of the tail, which the first step moved,
    // would take hours for a sparse file of exabytes, and a signal in that
    // time would undo a complete exchange: the frame stops once it is done.
    off_t chunks = max_size / CHUNK_SIZE + (max_size % CHUNK_SIZE != 0);
    for (off_t i = 0; i < chunks; ++i)
        if (exchange(run, fd1, fd2, size1, size2, i) == 0)
            break;

    release_headroom(run);
    if (run.path == THROUGH_KEPT_FILE && kept_cannot_be_undone(run))
        stand_by_exchange(run);
    // The bytes are exchanged: a signal from here on is answered once the
    // cuts are made too (finish_run), never by undoing the exchange.
    // A file whose length is not what the exchange made it has been cut or
    // appended to by another process: the cuts would lose bytes.
    off_t made1 = made_length(run, fd1, size2);
    off_t made2 = made_length(run, fd2, size1);
    check_length(run, fd1, made1);
    check_length(run, fd2, made2);
    commit_run(run);
    finish_cut(run, fd1, made1, size2);
    finish_cut(run, fd2, made2, size1);
    release_zero_block(run, run.pair.shorter, READ_MUST_SUCCEED);
    // The exchange counts as done only once both files are on disk; until
    // then the kept file may be the only whole copy of the shorter file's
    // former content.
    sync_file(fd1);
    sync_file(fd2);
    remove_kept_file(run);
    close_file(fd1);
    close_file(fd2);
    finish_run(run);
    return 0;
}
