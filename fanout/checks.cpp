#include "checks.h"

#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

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
void refuse_untrusted_size(const char *source_file_name, int fd, const struct stat &st)
{
    if (on_kernel_fs(fd)) {
        fprintf(stderr,
                "Source file %s does not report its length (a kernel file); "
                "copy it to a regular file first\n",
                source_file_name);
        exit(1);
    }
    char probe;
    if (st.st_size == 0 && pread(fd, &probe, 1, 0) == 1) {
        fprintf(stderr,
                "Source file %s does not report its length; copy it to a regular file first\n",
                source_file_name);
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

} // namespace

void clear_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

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

void note_stderr_file(setup_state &setup)
{
    struct stat st;
    if (fstat(STDERR_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
        setup.stderr_is_file = true;
        setup.stderr_dev = st.st_dev;
        setup.stderr_ino = st.st_ino;
    }
}

bool is_stderr(const setup_state &setup, const struct stat &st)
{
    return setup.stderr_is_file && st.st_dev == setup.stderr_dev && st.st_ino == setup.stderr_ino;
}

void refuse_unusable_source(setup_state &setup, const char *source_file_name, int fd,
                            const struct stat &st)
{
    // Standard error is the source itself: any report would be written into
    // it, so the exit status is the only one.
    if (is_stderr(setup, st))
        exit(1);
    if (const char *kind = unusable_kind(st.st_mode, true)) {
        fprintf(stderr, "Source file %s is %s\n", source_file_name, kind);
        exit(1);
    }
    clear_nonblocking(fd);
    refuse_untrusted_size(source_file_name, fd, st);
    setup.source_dev = st.st_dev;
    setup.source_ino = st.st_ino;
}

// The source itself (a symbolic or hard link to it), whose truncation would
// destroy the data before it is read; a FIFO or socket, which would
// scramble it; standard error, where the trace goes.
void refuse_unusable_copy(const setup_state &setup, const char *copy_file_name,
                          const struct stat &st)
{
    if (st.st_dev == setup.source_dev && st.st_ino == setup.source_ino) {
        fprintf(stderr, "Copy file %s is the source file\n", copy_file_name);
        exit(1);
    }
    if (const char *kind = unusable_kind(st.st_mode, false)) {
        fprintf(stderr, "Copy file %s is %s\n", copy_file_name, kind);
        exit(1);
    }
    if (is_stderr(setup, st)) {
        fprintf(stderr, "Copy file %s is standard error\n", copy_file_name);
        exit(1);
    }
}

// N copies need N descriptors at once on top of those already open; lift
// the soft limit toward the hard one so that a large N works wherever the
// hard limit allows, and refuse before any copy is created where it does not.
void raise_open_file_limit(int num_copies)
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
