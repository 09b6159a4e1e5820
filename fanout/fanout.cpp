// fanout: make N copies of a file, reading it once.
//
// The source is read in chunks of BUFFER_SIZE bytes into NUM_ASYNC_IO slots;
// as soon as a slot's chunk has arrived it is written to every copy at the
// same offset, one asynchronous write per copy.  One thread drives it all
// from copy_files(), which waits for any request and then polls each
// outstanding one, printing a character per request it looks at.
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "aio_layer.h"
#include "checks.h"
#include "help.h"
#include "standard_fds.h"

namespace {

enum {
    NUM_ASYNC_IO = 5,
    BUFFER_SIZE = 512,
};

// The wait list holds NUM_ASYNC_IO * (N + 1) entries and aio_suspend counts
// them in an int, which bounds N.
constexpr long MAX_COPIES = INT_MAX / NUM_ASYNC_IO - 1;

// The permission bits a new copy is created with, before the umask and
// masked by the source's own, so no copy is more readable than the source.
constexpr mode_t COPY_MODE = 0644;

struct copy_info {
    int fd;
    struct aiocb aiocb_blocks[NUM_ASYNC_IO];
};

int num_copies;
copy_info *copies;
int num_aiocb_ptrs;
struct aiocb **aiocb_ptrs;
int source_file_fd;
off_t source_file_size;
off_t source_file_read;
mode_t source_file_mode;
char buffer[size_t{NUM_ASYNC_IO} * BUFFER_SIZE];
int writes_left[NUM_ASYNC_IO];
int total_writes_left;
int total_reads_left;
struct aiocb read_aiocb_blocks[NUM_ASYNC_IO];
int finished;

setup_state setup;

static_assert(sizeof buffer == size_t{NUM_ASYNC_IO} * BUFFER_SIZE, "one region per slot");

[[noreturn]] void die(const char *message)
{
    fputs(message, stderr);
    exit(1);
}

[[noreturn]] void die_perror(const char *label)
{
    perror(label);
    exit(1);
}

// stderr is unbuffered: each character leaves as its check is made.
void trace(char c)
{
    fputc(c, stderr);
}

struct aiocb **read_aiocb_ptr(int slot)
{
    return &aiocb_ptrs[slot];
}

struct aiocb **write_aiocb_ptr(int copy, int slot)
{
    return &aiocb_ptrs[NUM_ASYNC_IO * (copy + 1) + slot];
}

char *slot_buffer(int slot)
{
    return buffer + static_cast<ptrdiff_t>(slot) * BUFFER_SIZE;
}

void start_read(int slot)
{
    off_t left = source_file_size - source_file_read;
    if (left == 0) {
        if (total_reads_left == 0 && total_writes_left == 0)
            finished = 1;
        return;
    }
    ++total_reads_left;
    if (left > BUFFER_SIZE)
        left = BUFFER_SIZE;

    struct aiocb *cb = &read_aiocb_blocks[slot];
    cb->aio_fildes = source_file_fd;
    cb->aio_offset = source_file_read;
    cb->aio_buf = slot_buffer(slot);
    cb->aio_nbytes = static_cast<size_t>(left);
    cb->aio_sigevent.sigev_notify = SIGEV_NONE;
    source_file_read += left;

    if (aio_layer_read(cb) == -1)
        die_perror("aio_read failed");
    *read_aiocb_ptr(slot) = cb;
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

// A write that moved only part of its chunk goes on with the rest from the
// same block; the slot's buffer stays claimed until the whole chunk is out.
void resume_write(struct aiocb *cb, ssize_t written)
{
    cb->aio_offset += written;
    cb->aio_buf = static_cast<char *>(const_cast<void *>(cb->aio_buf)) + written;
    cb->aio_nbytes -= static_cast<size_t>(written);
    submit_write(cb);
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
    if (status != 0) {
        fprintf(stderr, "Error in async read I/O processing (%d): %s\n", status,
                strerror(status));
        exit(1);
    }
    // Every read but the last asks for a full chunk and the last for exactly
    // the rest, so anything shorter means the source lost bytes under us.
    if (aio_layer_return(cb) != static_cast<ssize_t>(cb->aio_nbytes))
        die("Source file shrank while being copied\n");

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
    if (status != 0) {
        fprintf(stderr, "Error in async write I/O processing (%d): %s\n", status,
                strerror(status));
        exit(1);
    }
    ssize_t written = aio_layer_return(cb);
    if (written < static_cast<ssize_t>(cb->aio_nbytes)) {
        resume_write(cb, written);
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
    if (copies == nullptr)
        die("malloc failed\n");
    num_aiocb_ptrs = NUM_ASYNC_IO * (num_copies + 1);
    aiocb_ptrs = static_cast<struct aiocb **>(
        calloc(static_cast<size_t>(num_aiocb_ptrs), sizeof(struct aiocb *)));
    if (aiocb_ptrs == nullptr)
        die("malloc failed\n");
    memset(writes_left, 0, sizeof writes_left);
    total_writes_left = 0;
    total_reads_left = 0;
    finished = 0;
    raise_open_file_limit(num_copies);
    init_aio_layer(num_aiocb_ptrs);
}

void done_global()
{
    done_aio_layer();
    free(copies);
    free(aiocb_ptrs);
}

// Refused by name first, so that a device or FIFO is never opened.  Opened
// without blocking, so that a FIFO that took the name meanwhile is refused
// rather than waited on; regular files ignore the flag, which is cleared.
void init_source_file(const char *source_file_name)
{
    refuse_unusable_source_name(setup, source_file_name);
    source_file_fd = open(source_file_name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    // A write lease held by another process (a file server's) fails the
    // non-blocking open at once; the blocking one waits for it, as cp's does.
    if (source_file_fd == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
        source_file_fd = open(source_file_name, O_RDONLY | O_NOCTTY);
    if (source_file_fd == -1)
        die_perror("open source file");
    struct stat st;
    if (fstat(source_file_fd, &st) == -1)
        die_perror("Cannot stat source file");
    refuse_unusable_source(setup, source_file_name, source_file_fd, st);
    source_file_size = st.st_size;
    source_file_mode = st.st_mode;
    source_file_read = 0;
    memset(read_aiocb_blocks, 0, sizeof read_aiocb_blocks);
}

void done_source_file()
{
    close(source_file_fd);
}

// No copy is truncated before every copy is open and has passed every
// check: a refused run leaves the existing copies as they were and removes
// those it created.
void init_copy_files()
{
    refuse_unusable_copies(setup);
    mode_t mode = COPY_MODE & source_file_mode & 0777;
    for (int i = 0; i < num_copies; ++i)
        copies[i].fd = open_copy_file(setup, i, mode);
    for (int i = 0; i < num_copies; ++i)
        truncate_copy_file(setup, i, copies[i].fd);
    done_copy_names(setup);
}

void done_copy_files()
{
    for (int i = 0; i < num_copies; ++i)
        close(copies[i].fd);
}

// The count's leading integer, as atoi takes it ("3x" is 3, "abc" is 0),
// but without wrapping: a count past MAX_COPIES is refused, not reduced.
int parse_copy_count(const char *text)
{
    long count = strtol(text, nullptr, 10);
    if (count <= 0)
        die("Number of copies must be > 0\n");
    if (count > MAX_COPIES) {
        fprintf(stderr, "Number of copies must be at most %ld\n", MAX_COPIES);
        exit(1);
    }
    return static_cast<int>(count);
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
    // Before any message: a report must not land in the source.
    note_stderr_file(setup);
    if (argc > 2)
        refuse_stderr_as_source(setup, argv[2]);
    if (argc <= 2) {
        fprintf(stderr, "Usage: %s number_of_copies source_file_name\n",
                argc > 0 ? argv[0] : "fanout");
        return 1;
    }
    num_copies = parse_copy_count(argv[1]);
    const char *source_file_name = argv[2];

    init_global();
    init_copy_names(setup, source_file_name, num_copies);
    refuse_stderr_as_copy(setup);
    init_source_file(source_file_name);
    init_copy_files();
    copy_files();
    done_copy_files();
    done_source_file();
    done_global();
    return 0;
}
