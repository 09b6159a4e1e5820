// fanout: make N copies of a file, reading it once.
//
// The source is read in chunks of BUFFER_SIZE bytes into NUM_ASYNC_IO slots;
// as soon as a slot's chunk has arrived it is written to every copy at the
// same offset, one asynchronous write per copy.  One thread drives it all
// from copy_files(), which waits for any request and then polls each
// outstanding one, printing a character per request it looks at.
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "aio_layer.h"
#include "standard_fds.h"

namespace {

enum {
    NUM_ASYNC_IO = 5,
    BUFFER_SIZE = 512,
};

// The wait list holds NUM_ASYNC_IO * (N + 1) entries and aio_suspend counts
// them in an int, which bounds N.
constexpr long MAX_COPIES = INT_MAX / NUM_ASYNC_IO - 1;

// Descriptors wanted beyond the copies and those already open when the
// copies are about to be created (the caller's, the source, the I/O
// layer's): room for what the libraries may open later.
constexpr rlim_t RESERVED_FDS = 8;

// configfs has no constant in the kernel's headers.
constexpr long CONFIGFS_MAGIC = 0x62656570;

// The kernel's own filesystems, whose files report a size that is not the
// length of what a read returns (/proc files say 0, sysfs ones 4096).
constexpr long KERNEL_FS_MAGICS[] = {
    PROC_SUPER_MAGIC,   SYSFS_MAGIC,        DEBUGFS_MAGIC,       TRACEFS_MAGIC,
    SECURITYFS_MAGIC,   CONFIGFS_MAGIC,     CGROUP_SUPER_MAGIC,  CGROUP2_SUPER_MAGIC,
};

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
dev_t source_file_dev;
ino_t source_file_ino;
mode_t source_file_mode;
char buffer[size_t{NUM_ASYNC_IO} * BUFFER_SIZE];
int writes_left[NUM_ASYNC_IO];
int total_writes_left;
int total_reads_left;
struct aiocb read_aiocb_blocks[NUM_ASYNC_IO];
int finished;

char *copy_file_name;
int name_buf_len;

// Standard error where it is a regular file: it must be neither the source
// nor a copy, or the trace would be written into one of them.
bool stderr_is_file;
dev_t stderr_dev;
ino_t stderr_ino;

static_assert(sizeof buffer == size_t{NUM_ASYNC_IO} * BUFFER_SIZE, "one region per slot");

// Writes all of text to standard error, waiting where it is non-blocking
// and full.  A trace or report that cannot be written whole (a closed pipe,
// a full disk) ends the run with status 1 and nothing more: standard error
// is the only place a report could go.
void write_stderr(const char *text, size_t length)
{
    while (length != 0) {
        ssize_t written = write(STDERR_FILENO, text, length);
        if (written > 0) {
            text += written;
            length -= static_cast<size_t>(written);
            continue;
        }
        if (written == -1 && errno == EINTR)
            continue;
        if (written == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd ready = {STDERR_FILENO, POLLOUT, 0};
            if (poll(&ready, 1, -1) != -1 || errno == EINTR)
                continue;
        }
        exit(1);
    }
}

__attribute__((format(printf, 1, 2))) void report(const char *format, ...)
{
    char text[PATH_MAX + 256];  // room for a copy's name
    va_list args;
    va_start(args, format);
    int length = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length < 0)
        exit(1);
    size_t size = static_cast<size_t>(length);
    write_stderr(text, size < sizeof text ? size : sizeof text - 1);
}

[[noreturn]] void die(const char *message)
{
    write_stderr(message, strlen(message));
    exit(1);
}

// As perror(label) prints it.
[[noreturn]] void die_perror(const char *label)
{
    report("%s: %s\n", label, strerror(errno));
    exit(1);
}

// Each character leaves as its check is made.
void trace(char c)
{
    write_stderr(&c, 1);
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

void submit_read(struct aiocb *cb)
{
    if (aio_layer_read(cb) == -1)
        die_perror("aio_read failed");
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

    submit_read(cb);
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
    ssize_t written = status == 0 ? aio_layer_return(cb) : -1;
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
}

void done_global()
{
    free(copies);
    free(aiocb_ptrs);
}

// io_uring honours O_NONBLOCK even on regular files, so it is cleared once
// the open it protected is done.
void clear_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// What a name must not be, given its mode: nullptr when it may be used.
// A pipe, socket or device has no size to measure, so as a source it would
// be taken for an empty file; as a copy, a pipe or socket would receive the
// chunks in completion order, since they ignore offsets (and with no reader
// a FIFO blocks the creat for good).  A device as a copy keeps its meaning:
// /dev/null swallows, /dev/full fails the write.
const char *unusable_kind(mode_t mode, bool as_source)
{
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (as_source && S_ISCHR(mode))
        return "a character device";
    if (as_source && S_ISBLK(mode))
        return "a block device";
    return nullptr;
}

void note_stderr_file()
{
    struct stat st;
    if (fstat(STDERR_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
        stderr_is_file = true;
        stderr_dev = st.st_dev;
        stderr_ino = st.st_ino;
    }
}

bool is_stderr(const struct stat &st)
{
    return stderr_is_file && st.st_dev == stderr_dev && st.st_ino == stderr_ino;
}

bool on_kernel_fs(int fd)
{
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return false;
    for (long magic : KERNEL_FS_MAGICS)
        if (static_cast<long>(fs.f_type) == magic)
            return true;
    return false;
}

// The engine copies as many bytes as the size says, so a source whose size
// is not its length would give copies that are cut short or padded.
void refuse_untrusted_size(const char *source_file_name, const struct stat &st)
{
    if (on_kernel_fs(source_file_fd)) {
        fprintf(stderr,
                "Source file %s does not report its length (a kernel file); "
                "copy it to a regular file first\n",
                source_file_name);
        exit(1);
    }
    char probe;
    if (st.st_size == 0 && pread(source_file_fd, &probe, 1, 0) == 1) {
        fprintf(stderr,
                "Source file %s does not report its length; copy it to a regular file first\n",
                source_file_name);
        exit(1);
    }
}

// Opened without blocking, so that a FIFO with no writer is refused rather
// than waited on; regular files ignore the flag, which is cleared anyway.
void init_source_file(const char *source_file_name)
{
    source_file_fd = open(source_file_name, O_RDONLY | O_NONBLOCK);
    if (source_file_fd == -1) {
        // A socket cannot be opened at all; say what it is.
        int error = errno;
        struct stat st;
        if (error == ENXIO && stat(source_file_name, &st) == 0 && S_ISSOCK(st.st_mode)) {
            fprintf(stderr, "Source file %s is a socket\n", source_file_name);
            exit(1);
        }
        errno = error;
        die_perror("open source file");
    }
    struct stat st;
    if (fstat(source_file_fd, &st) == -1)
        die_perror("Cannot stat source file");
    // Standard error is the source itself: any report would be written into
    // it, so the exit status is the only one.
    if (is_stderr(st))
        exit(1);
    if (const char *kind = unusable_kind(st.st_mode, true)) {
        fprintf(stderr, "Source file %s is %s\n", source_file_name, kind);
        exit(1);
    }
    clear_nonblocking(source_file_fd);
    refuse_untrusted_size(source_file_name, st);
    source_file_size = st.st_size;
    source_file_dev = st.st_dev;
    source_file_ino = st.st_ino;
    source_file_mode = st.st_mode;
    source_file_read = 0;
    memset(read_aiocb_blocks, 0, sizeof read_aiocb_blocks);
}

// As cp does, a source that cannot be closed fails the run too.
void done_source_file(const char *source_file_name)
{
    if (close(source_file_fd) != 0) {
        report("Cannot close source file %s: %s\n", source_file_name, strerror(errno));
        exit(1);
    }
}

// Descriptors open now, or 0 where /proc cannot say.
rlim_t count_open_fds()
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return 0;
    rlim_t count = 0;
    while (const struct dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count > 0 ? count - 1 : 0;  // less the directory's own descriptor
}

// N copies need N descriptors at once on top of those already open; lift
// the soft limit toward the hard one so that a large N works wherever the
// hard limit allows, and refuse before any copy is created where it does not.
void raise_open_file_limit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == -1)
        return;
    rlim_t wanted = count_open_fds() + static_cast<rlim_t>(num_copies) + RESERVED_FDS;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted)
        return;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
        rlim_t spare = wanted - static_cast<rlim_t>(num_copies);
        long most = limit.rlim_max > spare ? static_cast<long>(limit.rlim_max - spare) : 0;
        fprintf(stderr, "Number of copies must be at most %ld (open-file limit %lu)\n", most,
                static_cast<unsigned long>(limit.rlim_max));
        exit(1);
    }
    limit.rlim_cur = wanted;
    setrlimit(RLIMIT_NOFILE, &limit);
}

void format_copy_name(const char *source_file_name, int index)
{
    int name_len = snprintf(copy_file_name, static_cast<size_t>(name_buf_len), "%s.%d",
                            source_file_name, index);
    if (name_len > name_buf_len - 1)
        die("Copy file name does not fit in buffer");
}

// Ends the run if the file copy_file_name names, as st describes it, must
// not receive a copy: the source itself (a symbolic or hard link to it),
// whose truncation would destroy the data before it is read; a FIFO or
// socket, which would scramble it; standard error, where the trace goes.
void refuse_unusable_copy(const struct stat &st)
{
    if (st.st_dev == source_file_dev && st.st_ino == source_file_ino) {
        fprintf(stderr, "Copy file %s is the source file\n", copy_file_name);
        exit(1);
    }
    if (const char *kind = unusable_kind(st.st_mode, false)) {
        fprintf(stderr, "Copy file %s is %s\n", copy_file_name, kind);
        exit(1);
    }
    if (is_stderr(st)) {
        fprintf(stderr, "Copy file %s is standard error\n", copy_file_name);
        exit(1);
    }
}

// Every name is checked before the first copy is created, so that a bad
// name leaves nothing behind.
void refuse_unusable_copies(const char *source_file_name)
{
    for (int i = 0; i < num_copies; ++i) {
        format_copy_name(source_file_name, i);
        struct stat st;
        if (stat(copy_file_name, &st) == 0)
            refuse_unusable_copy(st);
    }
}

// Opened without truncating and checked again through the descriptor, so
// that a name changed since the first check (into a link to the source, a
// FIFO) is refused before anything is cut; O_NONBLOCK keeps such a FIFO
// from hanging the open.
int open_copy_file(mode_t mode)
{
    int fd = open(copy_file_name, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY, mode);
    if (fd == -1)
        die_perror("Cannot open copy file");
    struct stat st;
    if (fstat(fd, &st) == -1)
        die_perror("Cannot stat copy file");
    refuse_unusable_copy(st);
    if (S_ISREG(st.st_mode) && ftruncate(fd, 0) == -1)
        die_perror("Cannot truncate copy file");
    clear_nonblocking(fd);
    return fd;
}

void init_copy_files(const char *source_file_name)
{
    name_buf_len = static_cast<int>(strlen(source_file_name)) + 12;
    copy_file_name = static_cast<char *>(malloc(static_cast<size_t>(name_buf_len)));
    if (copy_file_name == nullptr)
        die("malloc failed\n");
    refuse_unusable_copies(source_file_name);
    raise_open_file_limit();
    mode_t mode = COPY_MODE & source_file_mode & 0777;
    for (int i = 0; i < num_copies; ++i) {
        format_copy_name(source_file_name, i);
        copies[i].fd = open_copy_file(mode);
    }
    free(copy_file_name);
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
        fprintf(stderr, "Number of copies must be at most %ld\n", MAX_COPIES);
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
    open_standard_fds();
    ignore_signals();
    note_stderr_file();
    if (argc <= 2) {
        fprintf(stderr, "Usage: %s number_of_copies source_file_name\n",
                argc > 0 ? argv[0] : "fanout");
        return 1;
    }
    num_copies = parse_copy_count(argv[1]);
    const char *source_file_name = argv[2];

    init_global();
    init_source_file(source_file_name);
    init_copy_files(source_file_name);
    // Set up once every descriptor is open and the open-file limit is
    // final, and torn down before the copies are closed, so that no
    // reference the layer holds outlives their closing.
    init_aio_layer(num_aiocb_ptrs);
    copy_files();
    done_aio_layer();
    done_copy_files(source_file_name);
    done_source_file(source_file_name);
    done_global();
    return 0;
}
