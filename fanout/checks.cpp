#include "checks.h"

#include <linux/magic.h>
#include <sys/vfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Magic numbers the kernel's headers do not export.
constexpr long CONFIGFS_MAGIC = 0x62656570;
constexpr long FUSECTL_MAGIC = 0x65735543;
constexpr long RPC_PIPEFS_MAGIC = 0x67596969;
constexpr long MQUEUE_MAGIC = 0x19800202;

// The kernel's own filesystems, whose files report a size that is not the
// length of what a read returns (/proc files say 0, sysfs ones 4096), or
// whose reads wait for an event (bpf, fusectl, rpc_pipefs).
constexpr long KERNEL_FS_MAGICS[] = {
    PROC_SUPER_MAGIC, SYSFS_MAGIC,        DEBUGFS_MAGIC,       TRACEFS_MAGIC,
    SECURITYFS_MAGIC, CONFIGFS_MAGIC,     CGROUP_SUPER_MAGIC,  CGROUP2_SUPER_MAGIC,
    EFIVARFS_MAGIC,   PSTOREFS_MAGIC,     BPF_FS_MAGIC,        FUSECTL_MAGIC,
    RPC_PIPEFS_MAGIC, BINFMTFS_MAGIC,     SELINUX_MAGIC,       SMACK_MAGIC,
};

constexpr refusal SILENT = {"", 0};

// A device is written to where its node bears the copy's name, as the user
// asked; one that a link leads to is more likely a mistake (a link left
// pointing at a disk) than a wish.
constexpr refusal LINK_TO_DEVICE = {"Copy file %s is a symbolic link to a device\n", 0};

// What a file must not be, by its type.  A directory, pipe, socket or
// device has no size to measure, so as a source it would be taken for an
// empty file; as a copy, a pipe or socket would receive the chunks in
// completion order, since they ignore offsets (and with no reader a FIFO
// blocks the open for good).  A device as a copy keeps its meaning:
// /dev/null swallows, /dev/full fails the write.
struct file_kind {
    mode_t type;
    const char *as_source;
    const char *as_copy;  // nullptr: may be a copy
};

constexpr file_kind FILE_KINDS[] = {
    {S_IFDIR, "Source file %s is a directory\n", "Copy file %s is a directory\n"},
    {S_IFIFO, "Source file %s is a FIFO\n", "Copy file %s is a FIFO\n"},
    {S_IFSOCK, "Source file %s is a socket\n", "Copy file %s is a socket\n"},
    {S_IFCHR, "Source file %s is a character device\n", nullptr},
    {S_IFBLK, "Source file %s is a block device\n", nullptr},
};

refusal kind_refusal(mode_t mode, bool as_source)
{
    if (S_ISREG(mode))
        return NO_REFUSAL;
    for (const file_kind &kind : FILE_KINDS)
        if ((mode & S_IFMT) == kind.type)
            return {as_source ? kind.as_source : kind.as_copy, 0};
    return {as_source ? "Source file %s is not a regular file\n" : "Copy file %s is not a regular file\n",
            0};
}

long filesystem_type(int fd)
{
    struct statfs fs;
    return fstatfs(fd, &fs) == 0 ? static_cast<long>(fs.f_type) : 0;
}

bool is_kernel_fs(long type)
{
    for (long magic : KERNEL_FS_MAGICS)
        if (type == magic)
            return true;
    return false;
}

bool is_source(const known_files &known, const struct stat &st)
{
    return st.st_dev == known.source_dev && st.st_ino == known.source_ino;
}

// The engine copies as many bytes as the size says, so a source whose size
// is not its length would give copies that are cut short or padded.  One
// byte is read at the measured end: a file that has more (a FUSE file that
// reports less than it holds, a /proc-like file of size 0) would be cut
// short with status 0, and one whose reads fail (an nsfs file) would give
// empty copies.
refusal size_refusal(int fd, long fs_type, const struct stat &st)
{
    if (is_kernel_fs(fs_type))
        return {"Source file %s does not report its length (a kernel file); "
                "copy it to a regular file first\n",
                0};
    char probe;
    ssize_t got = pread(fd, &probe, 1, st.st_size);
    if (got == -1)
        return {"Cannot read source file %s: %s\n", errno};
    if (got == 1)
        return {"Source file %s does not report its length; copy it to a regular file first\n", 0};
    return NO_REFUSAL;
}

// What a copy must not be, by the file its name leads to: the source, a
// directory, FIFO or socket, or standard error, where any report would land
// in a file of the user's that a refused run must leave as it was, so that
// there is nowhere to say why.
refusal copy_file_refusal(const known_files &known, const struct stat &st)
{
    if (is_source(known, st))
        return {"Copy file %s is the source file\n", 0};
    refusal kind = kind_refusal(st.st_mode, false);
    if (is_refused(kind))
        return kind;
    if (is_stderr(known, st))
        return SILENT;
    return NO_REFUSAL;
}

// A link whose target is missing is not written through, as cp does not:
// the file would be created wherever the link points, which may not be
// what its maker meant, and a refused run could not tell it apart from a
// file of the user's to leave alone.
bool is_dangling_link(const char *name)
{
    struct stat st;
    return lstat(name, &st) == 0 && S_ISLNK(st.st_mode) && stat(name, &st) != 0 && errno == ENOENT;
}

} // namespace

void note_stderr_file(known_files &known)
{
    struct stat st;
    if (fstat(STDERR_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
        known.stderr_is_file = true;
        known.stderr_dev = st.st_dev;
        known.stderr_ino = st.st_ino;
    }
}

bool is_stderr(const known_files &known, const struct stat &st)
{
    return known.stderr_is_file && st.st_dev == known.stderr_dev && st.st_ino == known.stderr_ino;
}

refusal source_name_refusal(const known_files &known, const char *source_file_name)
{
    struct stat st;
    if (stat(source_file_name, &st) != 0)
        return NO_REFUSAL;  // the open says why
    if (is_stderr(known, st))
        return SILENT;
    return kind_refusal(st.st_mode, true);
}

// What counts is the file open now, whatever the name has become.
refusal source_refusal(const known_files &known, int fd, const struct stat &st)
{
    if (is_stderr(known, st))
        return SILENT;
    refusal kind = kind_refusal(st.st_mode, true);
    if (is_refused(kind))
        return kind;
    long fs_type = filesystem_type(fd);
    // Its size is a status line's; a read would wait for a message.
    if (fs_type == MQUEUE_MAGIC)
        return {"Source file %s is a message queue\n", 0};
    return size_refusal(fd, fs_type, st);
}

// Nothing exists yet of this run, so a bad name leaves everything as it was.
refusal copy_name_refusal(const known_files &known, const char *copy_file_name)
{
    struct stat st;
    if (stat(copy_file_name, &st) != 0) {
        int error = errno;
        if (error == ENOENT && !is_dangling_link(copy_file_name))
            return NO_REFUSAL;  // created later
        return unopened_copy_refusal(copy_file_name, error);
    }
    refusal file = copy_file_refusal(known, st);
    if (is_refused(file))
        return file;
    struct stat link;
    if (!S_ISREG(st.st_mode) && lstat(copy_file_name, &link) == 0 && S_ISLNK(link.st_mode))
        return LINK_TO_DEVICE;
    return NO_REFUSAL;
}

// Besides what copy_file_refusal refuses, a terminal, serial line or log
// that will not seek: it takes each write at its own position, so chunks
// completing in any order would arrive out of order (/dev/null and
// /dev/full keep an offset and take them as a file would).
refusal copy_refusal(const known_files &known, int fd, const struct stat &st, bool via_link)
{
    refusal file = copy_file_refusal(known, st);
    if (is_refused(file))
        return file;
    if (via_link && !S_ISREG(st.st_mode))
        return LINK_TO_DEVICE;
    if (S_ISCHR(st.st_mode) && lseek(fd, 0, SEEK_CUR) == -1)
        return {"Copy file %s is a character device that ignores offsets\n", 0};
    return NO_REFUSAL;
}

// Two copies that are one file would each be cut and written through a
// descriptor of its own: the link is more likely a mistake than a wish.
refusal shared_copy_refusal(const opened_copy *opened, int num_opened, bool any_link, int *index_of_other)
{
    int last = num_opened - 1;
    const opened_copy &copy = opened[last];
    if (!any_link)
        return NO_REFUSAL;
    for (int i = 0; i < last; ++i) {
        const opened_copy &other = opened[i];
        if ((copy.via_link || other.via_link) && other.dev == copy.dev && other.ino == copy.ino) {
            *index_of_other = i;
            return {"Copy files %s and %s are one file\n", 0};
        }
    }
    return NO_REFUSAL;
}

refusal unopened_copy_refusal(const char *copy_file_name, int error)
{
    if (error == ENOENT && is_dangling_link(copy_file_name))
        return {"Copy file %s is a dangling symbolic link\n", 0};
    return {"Cannot open copy file %s: %s\n", error};
}
