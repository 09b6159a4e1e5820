// fanout: make N copies of a file, reading it once.
//
// The source is read in chunks of BUFFER_SIZE bytes into NUM_ASYNC_IO slots;
// as soon as a slot's chunk has arrived it is written to every copy at the
// same offset, one asynchronous write per copy.  One thread drives it all
// from copy_files(), which waits for any request and then polls each
// outstanding one, printing a character per request it looks at.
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

// The permission bits a new copy takes from the source, before the umask,
// as cp gives them: set-user-ID, set-group-ID and sticky bits are not
// carried to a copy that someone else may have made.
constexpr mode_t COPY_MODE_BITS = 0777;

struct copy_info {
    int fd;
    // Not a regular file (a disk, /dev/null): it has no holes, so the
    // source's holes are written to it as zeros.
    bool is_device;
    struct aiocb aiocb_blocks[NUM_ASYNC_IO];
};

int num_copies;
copy_info *copies;
int num_aiocb_ptrs;
struct aiocb **aiocb_ptrs;
int num_device_copies;
source_file source;
off_t copies_length;  // the regular copies' length once the writes started are done
char buffer[size_t{NUM_ASYNC_IO} * BUFFER_SIZE];
int writes_left[NUM_ASYNC_IO];
int total_writes_left;
int total_reads_left;
struct aiocb read_aiocb_blocks[NUM_ASYNC_IO];
int finished;

setup_state setup;

static_assert(sizeof buffer == size_t{NUM_ASYNC_IO} * BUFFER_SIZE, "one region per slot");

// Each character leaves as its check is made.
void trace(char c)
{
    write_stderr(&c, 1);
}

struct aiocb **read_aiocb_ptr(int slot) { return &aiocb_ptrs[slot]; }
struct aiocb **write_aiocb_ptr(int copy, int slot) { return &aiocb_ptrs[NUM_ASYNC_IO * (copy + 1) + slot]; }
char *slot_buffer(int slot) { return buffer + static_cast<ptrdiff_t>(slot) * BUFFER_SIZE; }

void submit_read(struct aiocb *cb)
{
    if (aio_layer_read(cb) == -1)
        die_perror("aio_read failed");
}

void submit_write(struct aiocb *cb)
{
    if (aio_layer_write(cb) == -1)
        die_perror("aio_write failed");
}

void start_write(int copy, int slot)
{
    struct aiocb *cb = &copies[copy].aiocb_blocks[slot];
    const struct aiocb *read_cb = &read_aiocb_blocks[slot];
    cb->aio_fildes = copies[copy].fd;
    cb->aio_offset = read_cb->aio_offset;
    cb->aio_buf = read_cb->aio_buf;
    cb->aio_nbytes = read_cb->aio_nbytes;
    cb->aio_sigevent.sigev_notify = SIGEV_NONE;
    submit_write(cb);
    *write_aiocb_ptr(copy, slot) = cb;
}

// A chunk of the source's hole, as zeros, for the device copies alone; the
// regular copies keep the hole (they were cut to nothing, and are given the
// source's length at the end).
void start_zeros(int slot)
{
    off_t left = source.next_data - source.read;
    if (left > BUFFER_SIZE)
        left = BUFFER_SIZE;
    struct aiocb *cb = &read_aiocb_blocks[slot];
    cb->aio_offset = source.read;
    cb->aio_buf = slot_buffer(slot);
    cb->aio_nbytes = static_cast<size_t>(left);
    memset(slot_buffer(slot), 0, static_cast<size_t>(left));
    source.read += left;
    writes_left[slot] = num_device_copies;
    total_writes_left += num_device_copies;
    for (int copy = 0; copy < num_copies; ++copy)
        if (copies[copy].is_device)
            start_write(copy, slot);
}

void start_read(int slot)
{
    find_next_data(source);
    if (source.read < source.next_data) {
        if (num_device_copies != 0) {
            start_zeros(slot);
            return;
        }
        source.read = source.next_data;
    }
    off_t left = source.data_end - source.read;
    if (left == 0) {
        if (total_reads_left == 0 && total_writes_left == 0)
            finished = 1;
        return;
    }
    ++total_reads_left;
    if (left > BUFFER_SIZE)
        left = BUFFER_SIZE;

    struct aiocb *cb = &read_aiocb_blocks[slot];
    cb->aio_fildes = source.fd;
    cb->aio_offset = source.read;
    cb->aio_buf = slot_buffer(slot);
    cb->aio_nbytes = static_cast<size_t>(left);
    cb->aio_sigevent.sigev_notify = SIGEV_NONE;
    source.read += left;
    copies_length = source.read;

    submit_read(cb);
    *read_aiocb_ptr(slot) = cb;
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
void rewind_read(int slot)
{
    struct aiocb *cb = &read_aiocb_blocks[slot];
    auto done = static_cast<size_t>(static_cast<char *>(const_cast<void *>(cb->aio_buf)) -
                                    slot_buffer(slot));
    cb->aio_offset -= static_cast<off_t>(done);
    cb->aio_buf = slot_buffer(slot);
    cb->aio_nbytes += done;
}

void check_completed_read(int slot)
{
    struct aiocb *cb = *read_aiocb_ptr(slot);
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
        submit_read(cb);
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
        submit_read(cb);
        return;
    }
    rewind_read(slot);

    --total_reads_left;
    writes_left[slot] = num_copies;
    total_writes_left += num_copies;
    for (int copy = 0; copy < num_copies; ++copy)
        start_write(copy, slot);
    *read_aiocb_ptr(slot) = nullptr;
}

void check_completed_write(int copy, int slot)
{
    struct aiocb **entry = write_aiocb_ptr(copy, slot);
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
        submit_write(cb);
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
        submit_write(cb);
        return;
    }

    *entry = nullptr;
    --writes_left[slot];
    --total_writes_left;
    if (writes_left[slot] == 0)
        start_read(slot);
}

void copy_files()
{
    for (int slot = 0; slot < NUM_ASYNC_IO; ++slot)
        start_read(slot);
    do {
        if (aio_layer_suspend(aiocb_ptrs, num_aiocb_ptrs) == -1)
            die_perror("aio_suspend");
        for (int slot = 0; slot < NUM_ASYNC_IO; ++slot)
            check_completed_read(slot);
        for (int copy = 0; copy < num_copies; ++copy)
            for (int slot = 0; slot < NUM_ASYNC_IO; ++slot)
                check_completed_write(copy, slot);
        trace('\n');
    } while (!finished);
}

void init_global()
{
    copies = static_cast<copy_info *>(calloc(static_cast<size_t>(num_copies), sizeof *copies));
    num_aiocb_ptrs = NUM_ASYNC_IO * (num_copies + 1);
    aiocb_ptrs = static_cast<struct aiocb **>(
        calloc(static_cast<size_t>(num_aiocb_ptrs), sizeof(struct aiocb *)));
    if (copies == nullptr || aiocb_ptrs == nullptr)
        die("malloc failed\n");
    raise_open_file_limit(num_copies);
}

void done_global()
{
    free(copies);
    free(aiocb_ptrs);
}

// No copy is truncated before every copy is open and has passed every
// check: a refused run leaves the existing copies as they were and removes
// those it created.
void init_copy_files()
{
    refuse_unusable_copies(setup);
    mode_t mode = source.mode & COPY_MODE_BITS;
    num_device_copies = 0;
    for (int i = 0; i < num_copies; ++i) {
        bool is_regular = true;
        copies[i].fd = open_copy_file(setup, i, mode, &is_regular);
        copies[i].is_device = !is_regular;
        num_device_copies += !is_regular;
    }
    for (int i = 0; i < num_copies; ++i)
        truncate_copy_file(setup, i, copies[i].fd);
    done_copy_names(setup);
}

// The copies end where the source's last data does; a hole after it is
// made by giving each copy the source's length.
void extend_copy_files(const char *source_file_name)
{
    if (copies_length == source.size)
        return;
    for (int i = 0; i < num_copies; ++i) {
        if (!copies[i].is_device && ftruncate(copies[i].fd, source.size) != 0) {
            report("Cannot truncate copy file %s.%d: %s\n", source_file_name, i, strerror(errno));
            exit(1);
        }
    }
}

// A copy is whole only once its close has succeeded: network and FUSE
// filesystems report a failed write-back or a full disk there.  Nothing is
// synced; the copies are as durable as any file cp writes.
void done_copy_files(const char *source_file_name)
{
    for (int i = 0; i < num_copies; ++i) {
        if (close(copies[i].fd) != 0) {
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

// A write past the file size limit then fails with EFBIG, whichever thread
// the I/O layer makes it on, and is reported; a trace written to a pipe
// with no reader fails with EPIPE and ends the run with status 1.  Neither
// is a death by signal part-way, with the trace cut and no status to tell.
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
    num_copies = parse_copy_count(argv[1]);
    const char *source_file_name = argv[2];

    init_global();
    init_copy_names(setup, source_file_name, num_copies);
    refuse_stderr_as_copy(setup);
    open_source_file(source, setup.known, source_file_name);
    copies_length = 0;
    init_copy_files();
    // Set up once every descriptor is open and the open-file limit is
    // final, and torn down before the copies are closed, so that no
    // reference the layer holds outlives their closing.
    init_aio_layer(num_aiocb_ptrs);
    copy_files();
    done_aio_layer();
    extend_copy_files(source_file_name);
    done_copy_files(source_file_name);
    close_source_file(source, source_file_name);
    done_global();
    return 0;
}
