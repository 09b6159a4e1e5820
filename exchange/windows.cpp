#include "windows.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "content.h"
#include "err.h"
#include "file_ops.h"
#include "file_size.h"
#include "kept_file.h"
#include "pair.h"
#include "room.h"

namespace {

// The kept file was made with this window's bytes, and the shorter file has not been grown yet.
bool first_forward(const exchange_run &run)
{
    return run.window == 0 && !run.backward;
}

// Clones come in one window, the whole file.  Only a clone is ever refused.
bool replace_content(exchange_run &run, int from, int to, off_t start, off_t end)
{
    if (run.kept_how == KEPT_BY_CLONES)
        return clone_over(run, from, to, end);
    copy_over(run, from, to, start, end);
    return true;
}

void put_content_back(exchange_run &run, int from, int to, off_t start, off_t end)
{
    if (!replace_content(run, from, to, start, end))
        fail_call("clone");
}

// In the first window the shorter file also takes the longer file's tail, and is first grown a byte past
// the longer size: the writes then end short of its end, so another process's append lands past them
// and a cut leaves it short, where the checks see it.
bool replace_shorter_window(exchange_run &run)
{
    const file_pair &pair = run.pair;
    extent window = window_of(run, run.window);
    bool first = first_forward(run);
    // Turned back, an append was already reported, and the final cut back keeps it.
    if (!run.backward)
        check_length(run, pair.shorter, first ? file_of(run, pair.shorter)->size : expected_length(run, pair.shorter));
    if (first)
        grow_past(run, pair.shorter, pair.longer_size);
    run.step = SHORTER_REPLACED;
    bool whole = first && window.end == pair.shorter_size;
    if (!replace_content(run, pair.longer, pair.shorter, window.start, whole ? pair.longer_size : window.end))
        return false;
    // Reserved first, so that a disk that cannot take the tail says so before the copy.
    if (first && !whole) {
        reserve_space(pair.shorter, pair.shorter_size, pair.longer_size - pair.shorter_size);
        copy_over(run, pair.longer, pair.shorter, pair.shorter_size, pair.longer_size);
    }
    // Cut during the writes, it would give the longer file back only in part: seen before those bytes leave.
    if (!run.backward)
        check_length(run, pair.shorter, expected_length(run, pair.shorter));
    if (first) {
        truncate_file(run, pair.shorter, pair.longer_size);
        expect_length(run, pair.shorter, pair.longer_size);
    }
    sync_data(pair.shorter);
    return true;
}

// Two files of one size: the longer is grown a byte too, as above.  Synced where another window follows,
// whose record must not reach the disk first.
bool replace_longer_window(exchange_run &run)
{
    const file_pair &pair = run.pair;
    extent window = window_of(run, run.window);
    if (first_forward(run) && pair.shorter_size == pair.longer_size && pair.longer_size > 0) {
        check_length(run, pair.longer, pair.longer_size);
        grow_past(run, pair.longer, pair.longer_size);
    }
    if (!replace_content(run, run.kept_fd, pair.longer, window.start, window.end))
        return false;
    if (windowed(run))
        sync_data(pair.longer);
    return true;
}

// Turning a window twice puts it back.  False where a clone is refused.
bool turn_window(exchange_run &run)
{
    if (!first_forward(run))
        keep_window(run);
    if (!replace_shorter_window(run))
        return false;
    // The longer file's bytes are on disk in the shorter: from here a crash completes the window.
    record_step(run, LONGER_REPLACED);
    return replace_longer_window(run);
}

void turn_windows_left(exchange_run &run)
{
    for (;;) {
        if (!turn_window(run))
            fail_call("clone");
        if (run.backward ? run.window == 0 : run.window == last_window(run))
            return;
        run.window += run.backward ? -1 : 1;
    }
}

} // namespace

bool exchange_through_kept_file(exchange_run &run, bool same_filesystem)
{
    const file_pair &pair = run.pair;
    for (;;) {
        if (!make_kept_file(run, same_filesystem))
            return false;
        // Each clone is one call: signals wait for the three and are answered by completing the run, by then
        // complete but for its cuts.  Copies are interrupted between chunks and undone.
        sigset_t all, old;
        sigfillset(&all);
        bool hold_signals = run.kept_how == KEPT_BY_CLONES;
        if (hold_signals)
            sigprocmask(SIG_BLOCK, &all, &old);
        hold_undo_room(run);
        bool turned = turn_window(run);
        while (turned && run.window < last_window(run)) {
            ++run.window;
            turned = turn_window(run);
        }
        // A clone refused part-way is put back by clones, so no byte is copied onto a shared block, and the run
        // starts again by copies.  Refused because another process cut its source, it is that cut.
        if (!turned) {
            check_not_cut(run, pair.shorter);
            check_not_cut(run, pair.longer);
            undo_kept_file(run);
            run.cloning_refused = true;
        }
        if (hold_signals)
            sigprocmask(SIG_SETMASK, &old, nullptr);
        if (turned)
            return true;
    }
}

bool kept_cannot_be_undone(exchange_run &run)
{
    return run.step == LONGER_REPLACED && !run.backward && length_of(run.pair.shorter) < run.pair.shorter_size;
}

void undo_kept_file(exchange_run &run)
{
    const file_pair &pair = run.pair;
    release_undo_room(run);
    extent window = window_of(run, run.window);
    if (run.backward) {
        // An undo that a crash stopped: the window it was turning back is finished where committed, else
        // put as it was and turned again.
        if (run.step == LONGER_REPLACED) {
            put_content_back(run, run.kept_fd, pair.longer, window.start, window.end);
            sync_file(pair.longer);
        } else if (run.step == SHORTER_REPLACED) {
            put_content_back(run, run.kept_fd, pair.shorter, window.start, window.end);
            sync_file(pair.shorter);
        }
        if (run.step != LONGER_REPLACED)
            turn_windows_left(run);
        else if (run.window > 0) {
            --run.window;
            turn_windows_left(run);
        }
    } else {
        if (run.step >= LONGER_REPLACED) {
            if (kept_cannot_be_undone(run))
                report_shrank(run, pair.shorter);
            // The shorter file holds the longer file's bytes of the window, and from the first window on its
            // tail, which also mends a cut of the longer file (the final one, where a crash came after it).
            // The longer file is grown first, so that a crash in the copy leaves a length the record allows.
            off_t reach = std::min(pair.longer_size, length_of(pair.shorter));
            if (length_of(pair.longer) < reach)
                truncate_file(run, pair.longer, reach);
            bool last = run.window == last_window(run);
            put_content_back(run, pair.shorter, pair.longer, window.start, windowed(run) ? window.end : reach);
            if (windowed(run) && last)
                copy_over(run, pair.shorter, pair.longer, pair.shorter_size, reach);
            if (first_forward(run))
                cut_back_grown(run, pair.longer);
            sync_file(pair.longer);
            record_step(run, SHORTER_REPLACED);
        }
        if (run.step >= SHORTER_REPLACED) {
            put_content_back(run, run.kept_fd, pair.shorter, window.start, window.end);
            if (first_forward(run))
                cut_back_grown(run, pair.shorter);
            sync_file(pair.shorter);
        }
        if (run.window > 0) {
            run.backward = true;
            --run.window;
            turn_windows_left(run);
        }
    }
    // What another process appended stays after each file's own bytes, on disk before the kept file goes.
    cut_back_grown(run);
    for (run_file &file : run.file)
        expect_length(run, file.fd, file.size);
    sync_file(pair.shorter);
    sync_file(pair.longer);
    run.step = NOTHING_KEPT;
    remove_kept_file(run);
}
