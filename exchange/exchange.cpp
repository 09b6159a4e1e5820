// exchange: swap the contents of two files so that a crash at any moment leaves each former content
// whole in one file.  The first step takes the first way the pair and its filesystem offer:
//   1. exchange-range (XFS), for files of one length: one logged operation;
//   2. a kept file (kept_file.h) with the shorter content, for the next run to undo from; refused without room;
//   3. in place (in_place.h), a chunk per call, where no kept file can be made.
// Whatever stops the run part-way, undo() puts both files back from the run record (run.h).
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "err.h"
#include "blocks.h"
#include "file_ops.h"
#include "help.h"
#include "in_place.h"
#include "kept_file.h"
#include "windows.h"
#include "one_step.h"
#include "pair.h"
#include "run.h"
#include "standard_fds.h"

namespace {

bool may_share_extents(const struct stat &st1, const struct stat &st2)
{
    return st1.st_dev == st2.st_dev && st1.st_ino != st2.st_ino;
}

// Clones cover whole blocks, but for a range that ends at a file's end.
off_t clone_block(const struct stat &st1, const struct stat &st2)
{
    return std::max<off_t>({st1.st_blksize, st2.st_blksize, 512});
}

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

bool try_exchange_in_one_step(exchange_run &run)
{
    // Bytes appended so far would go over with the file and then count as the other file's:
    // seen now, they are reported for the file they were made to, with nothing changed.
    check_length(run, run.file[0].fd, run.file[0].size);
    check_length(run, run.file[1].fd, run.file[1].size);
    switch (exchange_in_one_step(run.file[0].fd, run.file[1].fd)) {
    case ONE_STEP_REFUSED:
        return false;
    case ONE_STEP_FAILED:
        // Some extents may have been exchanged, and another call would exchange the rest, not undo it.
        report_partly_exchanged(run, "exchange_range");
    case ONE_STEP_DONE:
        break;
    }
    run.path = IN_ONE_STEP;
    run.exchanged_end = run.pair.longer_size;
    run.done = run.pair.shorter_size;
    // Bytes appended between the check and the exchange went over with their file: found past the
    // other file's end, they are reported and brought back with it.
    for (int side : {0, 1}) {
        run_file &file = run.file[side];
        file.carried = std::max<off_t>(length_of(run.file[1 - side].fd) - file.size, 0);
    }
    for (const run_file &file : run.file) {
        if (file.carried > 0)
            report_grew(run, file.fd);
    }
    // The ioctl's DSYNC flag was seen to leave the part past the shorter length to a later log write:
    // a crash right after the run found the longer content cut short.  fsync does not.
    sync_file(run.file[0].fd);
    sync_file(run.file[1].fd);
    return true;
}

bool try_exchange_through_kept_file(exchange_run &run, bool same_filesystem)
{
    // Set first: a failure inside it is undone by its own undo.
    run.path = THROUGH_KEPT_FILE;
    run.exchanged_end = run.pair.longer_size;
    if (exchange_through_kept_file(run, same_filesystem)) {
        run.done = run.pair.shorter_size;
        return true;
    }
    run.path = IN_PLACE;
    run.exchanged_end = 0;
    return false;
}

void prepare_exchange(exchange_run &run)
{
    struct stat st1, st2;
    bool stated = fstat(run.file[0].fd, &st1) == 0 && fstat(run.file[1].fd, &st2) == 0;
    run.pair = pair_by_length(run, stated ? &st1 : nullptr, &st2);
    bool same_filesystem = stated && may_share_extents(st1, st2);
    const file_pair &pair = run.pair;

    // A crash during an exchange-range of files of two lengths was seen to cut the longer content
    // at the shorter length, so it is used only for equal lengths.
    if (same_filesystem && pair.shorter_size == pair.longer_size && try_exchange_in_one_step(run))
        return;
    if (try_exchange_through_kept_file(run, same_filesystem))
        return;
    start_in_place(run);
}

void undo(exchange_run &run)
{
    // A file cut below the run's writes may read as zeros there: nothing is put back from it.
    if (int cut = cut_below_writes(run); cut >= 0)
        report_shrank(run, cut);
    switch (run.path) {
    case IN_PLACE:
        undo_in_place(run);
        return;
    case IN_ONE_STEP:
        if (exchange_in_one_step(run.file[0].fd, run.file[1].fd) != ONE_STEP_DONE)
            fail_call("exchange_range");
        hand_over_appended(run);
        break;
    case THROUGH_KEPT_FILE:
        undo_kept_file(run);
        break;
    }
    reserve_preallocation_again(run);
}

off_t made_length(exchange_run &run, int fd, off_t other_size)
{
    if (run.path == IN_ONE_STEP)
        return other_size;
    return expected_length(run, fd);
}

// The shorter file has been cut below the longer file's first bytes, which only it held: the exchange
// cannot be taken back, so it is completed and the cut reported.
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

// Returns 0 once the whole exchange is done, which may be at the first chunk.
int exchange(exchange_run &run, int fd1, int fd2, off_t /* size1 */, off_t /* size2 */, off_t chunk_no)
{
    check_interrupted(run);
    if (chunk_no == 0)
        prepare_exchange(run);
    if (run.path != IN_PLACE || exchange(run, fd1, fd2, chunk_no) == 0)
        return 0;
    run.done = (chunk_no + 1) * CHUNK_SIZE;
    return 1;
}

void finish_exchange(exchange_run &run)
{
    int fd1 = run.file[0].fd;
    int fd2 = run.file[1].fd;
    if (run.path == THROUGH_KEPT_FILE && kept_cannot_be_undone(run))
        stand_by_exchange(run);
    // A length other than the exchange made means another process cut or appended: the cuts would lose bytes.
    off_t made1 = made_length(run, fd1, run.file[1].size);
    off_t made2 = made_length(run, fd2, run.file[0].size);
    check_length(run, fd1, made1);
    check_length(run, fd2, made2);
    // From here a signal is answered after the cuts (finish_run), never by undoing the exchange.
    commit_run(run);
    finish_cut(run, fd1, made1, run.file[1].size);
    finish_cut(run, fd2, made2, run.file[0].size);
    // Until both files are on disk the kept file may be the only whole copy of the shorter content.
    sync_file(fd1);
    sync_file(fd2);
    remove_kept_file(run);
}

} // namespace

int main(int argc, char *argv[])
{
    static const program_about about = {
        "exchange", "file1 file2",
        "Swap the contents of file1 and file2, safe against a crash."};
    answer_help_or_version(argc, argv, about, [] { syserr("write"); });
    open_standard_fds();
    if (argc <= 2)
        fatal("Program przyjmuje 2 argumenty");
    static exchange_run run;
    try {
        if (!begin_run(run, "exchange", argv[1], argv[2], undo))
            return 0;
        int fd1 = run.file[0].fd;
        int fd2 = run.file[1].fd;
        off_t size1 = run.file[0].size;
        off_t size2 = run.file[1].size;
        off_t max_size = size1 > size2 ? size1 : size2;

        // Stepping over chunks the first step exchanged would take hours for a sparse file of exabytes,
        // and a signal meanwhile would undo a complete exchange: stop once it is done.
        off_t chunks = max_size / CHUNK_SIZE + (max_size % CHUNK_SIZE != 0);
        for (off_t i = 0; i < chunks; ++i)
            if (exchange(run, fd1, fd2, size1, size2, i) == 0)
                break;

        if (run.path == IN_PLACE) {
            finish_in_place(run);
            sync_file(fd1);
            sync_file(fd2);
        } else {
            finish_exchange(run);
        }
        close_file(fd1);
        close_file(fd2);
        finish_run(run);
        return 0;
    } catch (const run_stop &stop) {
        end_run(run, stop);
    }
}
