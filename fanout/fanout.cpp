// fanout: make N copies of a file, reading it once, in chunks of BUFFER_SIZE
// bytes into NUM_ASYNC_IO slots; a slot's chunk, once read, is written to
// every copy at its offset.  One thread drives it all from copy_files(),
// which waits for any request, then polls each outstanding one and prints a
// character for each.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "aio_layer.h"
#include "copies.h"
#include "descriptors.h"
#include "help.h"
#include "report.h"
#include "source.h"
#include "standard_fds.h"

namespace {

enum {
    NUM_ASYNC_IO = 5,
    BUFFER_SIZE = 512,
};

// The wait list holds NUM_ASYNC_IO * (N + 1) entries and aio_suspend counts
// them in an int, which bounds N.
constexpr long MAX_COPIES = INT_MAX / NUM_ASYNC_IO - 1;

// As cp gives them: set-user-ID, set-group-ID and sticky bits are not
// carried to a copy that someone else may have made.
constexpr mode_t COPY_MODE_BITS = 0777;

struct copy_info {
    int fd;
    // Not a regular file (a disk, /dev/null): it has no holes, so the
    // source's holes are written to it as zeros.
    bool is_device;
    struct aiocb aiocb_blocks[NUM_ASYNC_IO];
};

// The run's state, from the copies' set-up to their closing.
struct engine {
    int num_copies;
    copy_info *copies;
    int num_device_copies;
    int num_aiocb_ptrs;
    struct aiocb **aiocb_ptrs;  // the wait list: the reads' slots, then each copy's
    source_file source;
    off_t copies_length;  // the regular copies' length once the writes started are done
    char buffer[size_t{NUM_ASYNC_IO} * BUFFER_SIZE];
    int writes_left[NUM_ASYNC_IO];
    int total_writes_left;
    int total_reads_left;
    struct aiocb read_aiocb_blocks[NUM_ASYNC_IO];
    bool finished;
};

// Each character leaves as its check is made.
void trace(char c)
{
    write_stderr(&c, 1);
}

struct aiocb **read_aiocb_ptr(engine &e, int slot) { return &e.aiocb_ptrs[slot]; }
struct aiocb **write_aiocb_ptr(engine &e, int copy, int slot)
{
    return &e.aiocb_ptrs[NUM_ASYNC_IO * (copy + 1) + slot];
}
char *slot_buffer(engine &e, int slot) { return e.buffer + static_cast<ptrdiff_t>(slot) * BUFFER_SIZE; }

void submit(struct aiocb *cb, bool is_write)
{
    if ((is_write ? aio_layer_write(cb) : aio_layer_read(cb)) == -1)
        die_perror(is_write ? "aio_write failed" : "aio_read failed");
}

void start_write(engine &e, int copy, int slot)
{
    struct aiocb *cb = &e.copies[copy].aiocb_blocks[slot];
    const struct aiocb *read_cb = &e.read_aiocb_blocks[slot];
    cb->aio_fildes = e.copies[copy].fd;
    cb->aio_offset = read_cb->aio_offset;
    cb->aio_buf = read_cb->aio_buf;
    cb->aio_nbytes = read_cb->aio_nbytes;
    cb->aio_sigevent.sigev_notify = SIGEV_NONE;
    submit(cb, true);
    *write_aiocb_ptr(e, copy, slot) = cb;
}

// A chunk of the source's hole, as zeros, for the device copies alone; the
// regular copies, cut to nothing, keep the hole.
void start_zeros(engine &e, int slot)
{
    off_t left = e.source.next_data - e.source.read;
    if (left > BUFFER_SIZE)
        left = BUFFER_SIZE;
    struct aiocb *cb = &e.read_aiocb_blocks[slot];
    cb->aio_offset = e.source.read;
    cb->aio_buf = slot_buffer(e, slot);
    cb->aio_nbytes = static_cast<size_t>(left);
    memset(slot_buffer(e, slot), 0, static_cast<size_t>(left));
    e.source.read += left;
    e.writes_left[slot] = e.num_device_copies;
    e.total_writes_left += e.num_device_copies;
    for (int copy = 0; copy < e.num_copies; ++copy)
        if (e.copies[copy].is_device)
            start_write(e, copy, slot);
}

void start_read(engine &e, int slot)
{
    find_next_data(e.source);
    if (e.source.read < e.source.next_data) {
        if (e.num_device_copies != 0) {
            start_zeros(e, slot);
            return;
        }
        e.source.read = e.source.next_data;
    }
    off_t left = e.source.data_end - e.source.read;
    if (left == 0) {
        if (e.total_reads_left == 0 && e.total_writes_left == 0)
            e.finished = true;
        return;
    }
    ++e.total_reads_left;
    if (left > BUFFER_SIZE)
        left = BUFFER_SIZE;

    struct aiocb *cb = &e.read_aiocb_blocks[slot];
    cb->aio_fildes = e.source.fd;
    cb->aio_offset = e.source.read;
    cb->aio_buf = slot_buffer(e, slot);
    cb->aio_nbytes = static_cast<size_t>(left);
    cb->aio_sigevent.sigev_notify = SIGEV_NONE;
    e.source.read += left;
    e.copies_length = e.source.read;

    submit(cb, false);
    *read_aiocb_ptr(e, slot) = cb;
}

// A request that moved only part of its bytes goes on with the rest from
// the same block; the slot's buffer stays claimed until the whole chunk is
// in (a read) or out (a write).
void resume_request(struct aiocb *cb, ssize_t moved)
{
    cb->aio_offset += moved;
    cb->aio_buf = static_cast<char *>(const_cast<void *>(cb->aio_buf)) + moved;
    cb->aio_nbytes -= static_cast<size_t>(moved);
}

// A read resumed after a short one has its block on the last part; its
// writes carry the whole chunk, from the start of the slot's region.
void rewind_read(engine &e, int slot)
{
    struct aiocb *cb = &e.read_aiocb_blocks[slot];
    auto done = static_cast<size_t>(static_cast<char *>(const_cast<void *>(cb->aio_buf)) -
                                    slot_buffer(e, slot));
    cb->aio_offset -= static_cast<off_t>(done);
    cb->aio_buf = slot_buffer(e, slot);
    cb->aio_nbytes += done;
}

void check_completed_read(engine &e, int slot)
{
    struct aiocb *cb = *read_aiocb_ptr(e, slot);
    if (cb == nullptr)
        return;
    int status = aio_layer_error(cb);
    if (status == EINPROGRESS) {
        trace('r');
        return;
    }
    trace('R');
    // Interrupted before it moved anything: its result is taken, then it is
    // asked again, as read(2) is.
    if (status == EINTR) {
        aio_layer_return(cb);
        submit(cb, false);
        return;
    }
    if (status != 0) {
        report("Error in async read I/O processing (%d): %s\n", status, strerror(status));
        exit(1);
    }
    // Every read asks for no more than the measured size has left, so only
    // the end of the file, met early, means the source lost bytes under
    // us; a read that stops short of that (a FUSE filesystem with direct
    // I/O, a network filesystem) is asked for the rest.
    ssize_t got = aio_layer_return(cb);
    if (got == 0)
        die("Source file shrank while being copied\n");
    if (got < static_cast<ssize_t>(cb->aio_nbytes)) {
        resume_request(cb, got);
        submit(cb, false);
        return;
    }
    rewind_read(e, slot);

    --e.total_reads_left;
    e.writes_left[slot] = e.num_copies;
    e.total_writes_left += e.num_copies;
    for (int copy = 0; copy < e.num_copies; ++copy)
        start_write(e, copy, slot);
    *read_aiocb_ptr(e, slot) = nullptr;
}

void check_completed_write(engine &e, int copy, int slot)
{
    struct aiocb **entry = write_aiocb_ptr(e, copy, slot);
    struct aiocb *cb = *entry;
    if (cb == nullptr)
        return;
    int status = aio_layer_error(cb);
    if (status == EINPROGRESS) {
        trace('w');
        return;
    }
    trace('W');
    ssize_t written = aio_layer_return(cb);
    if (status == EINTR) {
        submit(cb, true);
        return;
    }
    // A write that moves nothing at all would move nothing if tried again:
    // the file can take no more.
    if (written == 0)
        status = ENOSPC;
    if (status != 0) {
        report("Error in async write I/O processing (%d): %s\n", status, strerror(status));
        exit(1);
    }
    if (written < static_cast<ssize_t>(cb->aio_nbytes)) {
        resume_request(cb, written);
        submit(cb, true);
        return;
    }

    *entry = nullptr;
    --e.writes_left[slot];
    --e.total_writes_left;
    if (e.writes_left[slot] == 0)
        start_read(e, slot);
}

void copy_files(engine &e)
{
    for (int slot = 0; slot < NUM_ASYNC_IO; ++slot)
        start_read(e, slot);
    do {
        if (aio_layer_suspend(e.aiocb_ptrs, e.num_aiocb_ptrs) == -1)
            die_perror("aio_suspend");
        for (int slot = 0; slot < NUM_ASYNC_IO; ++slot)
            check_completed_read(e, slot);
        for (int copy = 0; copy < e.num_copies; ++copy)
            for (int slot = 0; slot < NUM_ASYNC_IO; ++slot)
                check_completed_write(e, copy, slot);
        trace('\n');
    } while (!e.finished);
}

void init_engine(engine &e, int num_copies)
{
    e.num_copies = num_copies;
    e.copies = static_cast<copy_info *>(calloc(static_cast<size_t>(e.num_copies), sizeof *e.copies));
    e.num_aiocb_ptrs = NUM_ASYNC_IO * (e.num_copies + 1);
    e.aiocb_ptrs = static_cast<struct aiocb **>(
        calloc(static_cast<size_t>(e.num_aiocb_ptrs), sizeof(struct aiocb *)));
    if (e.copies == nullptr || e.aiocb_ptrs == nullptr)
        die("malloc failed\n");
    raise_open_file_limit(e.num_copies);
}

void done_engine(engine &e)
{
    free(e.copies);
    free(e.aiocb_ptrs);
}

// No copy is truncated before every copy is open and has passed every
// check, so a refused run leaves the existing copies as they were.
void init_copy_files(engine &e, setup_state &setup)
{
    refuse_unusable_copies(setup);
    mode_t mode = e.source.mode & COPY_MODE_BITS;
    e.num_device_copies = 0;
    for (int i = 0; i < e.num_copies; ++i) {
        bool is_regular = true;
        e.copies[i].fd = open_copy_file(setup, i, mode, &is_regular);
        e.copies[i].is_device = !is_regular;
        e.num_device_copies += !is_regular;
    }
    for (int i = 0; i < e.num_copies; ++i)
        truncate_copy_file(setup, i, e.copies[i].fd);
    done_copy_names(setup);
}

// The copies end where the source's last data does; a hole after it is
// made by giving each copy the source's length.
void extend_copy_files(engine &e, const char *source_file_name)
{
    if (e.copies_length == e.source.size)
        return;
    for (int i = 0; i < e.num_copies; ++i) {
        if (!e.copies[i].is_device && ftruncate(e.copies[i].fd, e.source.size) != 0) {
            report("Cannot truncate copy file %s.%d: %s\n", source_file_name, i, strerror(errno));
            exit(1);
        }
    }
}

// A copy is whole only once its close has succeeded: network and FUSE
// filesystems report a failed write-back or a full disk there.
void done_copy_files(engine &e, const char *source_file_name)
{
    for (int i = 0; i < e.num_copies; ++i) {
        if (close(e.copies[i].fd) != 0) {
            report("Cannot close copy file %s.%d: %s\n", source_file_name, i, strerror(errno));
            exit(1);
        }
    }
}

// The count's leading integer, as atoi takes it ("3x" is 3, "abc" is 0),
// but without wrapping: a count past MAX_COPIES is refused, not reduced.
int parse_copy_count(const char *text)
{
    long count = strtol(text, nullptr, 10);
    if (count <= 0)
        die("Number of copies must be > 0\n");
    if (count > MAX_COPIES) {
        report("Number of copies must be at most %ld\n", MAX_COPIES);
        exit(1);
    }
    return static_cast<int>(count);
}

// A write past the file size limit then fails with EFBIG, and a trace to a
// pipe with no reader with EPIPE: reported, or status 1, never a death by
// signal part-way.
void ignore_signals()
{
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
}

} // namespace

int main(int argc, char *argv[])
{
    static const program_about about = {
        "fanout", "number_of_copies source_file_name",
        "Make number_of_copies copies of source_file_name (source_file_name.0 and up), "
        "reading it once, with asynchronous I/O."};
    answer_help_or_version(argc, argv, about, [] { die_perror("Cannot write to standard output"); });
    open_standard_fds();
    ignore_signals();
    static engine e;
    static setup_state setup;
    // Before any message: a report must not land in the source, so standard
    // error that is the source ends the run with status 1 and no word.
    note_stderr_file(setup.known);
    struct stat named;
    if (argc > 2 && stat(argv[2], &named) == 0 && is_stderr(setup.known, named))
        exit(1);
    if (argc <= 2) {
        report("Usage: %s number_of_copies source_file_name\n",
                argc > 0 ? argv[0] : "fanout");
        return 1;
    }
    int num_copies = parse_copy_count(argv[1]);
    const char *source_file_name = argv[2];

    init_engine(e, num_copies);
    init_copy_names(setup, source_file_name, num_copies);
    refuse_stderr_as_copy(setup);
    open_source_file(e.source, setup.known, source_file_name);
    init_copy_files(e, setup);
    // Set up once every descriptor is open and the open-file limit is
    // final, and torn down before the copies are closed, so that no
    // reference the layer holds outlives their closing.
    init_aio_layer(e.num_aiocb_ptrs);
    copy_files(e);
    done_aio_layer();
    extend_copy_files(e, source_file_name);
    done_copy_files(e, source_file_name);
    close_source_file(e.source, source_file_name);
    done_engine(e);
    return 0;
}
