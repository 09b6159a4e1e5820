#include "copies.h"
#include "descriptors.h"
#include "report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Creating a copy that is not there races with other processes making or
// removing the name; after this many rounds the last error stands.
constexpr int CREATE_TRIES = 8;

// Removes the copies this run created, where the name is still the file
// that was created: a name another process has replaced since is not ours.
void remove_created_copies(setup_state &setup)
{
    for (int k = 0; k < setup.num_created; ++k) {
        const created_copy &copy = setup.created[k];
        char *name = setup.removed_file_name;
        snprintf(name, static_cast<size_t>(setup.name_buf_len), "%s.%d", setup.source_file_name,
                 copy.index);
        struct stat st;
        if (lstat(name, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == copy.dev &&
            st.st_ino == copy.ino)
            unlink(name);
    }
    setup.num_created = 0;
}

// Opened again, blocking, after a lease made the non-blocking open fail:
// the kernel breaks the lease and the open waits until its holder lets go,
// as cp's does.  Only a regular file is waited on, never a FIFO that took
// the name meanwhile.
int open_after_lease(const char *name, int flags)
{
    struct stat st;
    if (stat(name, &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EAGAIN;
        return -1;
    }
    return open(name, flags & ~O_NONBLOCK);
}

void refuse_if(setup_state &setup, const refusal &r, const char *name)
{
    if (is_refused(r))
        refuse_file(setup, r, name);
}

} // namespace

// The copies go first, so that the report is the last thing the run does.
void refuse_file(setup_state &setup, const refusal &r, const char *name, int other_index)
{
    remove_created_copies(setup);
    if (other_index >= 0 && r.format[0] != '\0') {
        // Formatted after the removals, which use the same buffer; the
        // earlier copy is named first.
        char *other_name = setup.removed_file_name;
        snprintf(other_name, static_cast<size_t>(setup.name_buf_len), "%s.%d", setup.source_file_name,
                 other_index);
        report(r.format, other_name, name);
        exit(1);
    }
    die_refused(r, name);
}

void init_copy_names(setup_state &setup, const char *source_file_name, int num_copies)
{
    setup.source_file_name = source_file_name;
    setup.num_copies = num_copies;
    setup.name_buf_len = static_cast<int>(strlen(source_file_name)) + 12;
    setup.copy_file_name = static_cast<char *>(malloc(static_cast<size_t>(setup.name_buf_len)));
    setup.removed_file_name =
        static_cast<char *>(malloc(static_cast<size_t>(setup.name_buf_len)));
    setup.created = static_cast<created_copy *>(
        calloc(static_cast<size_t>(num_copies), sizeof *setup.created));
    setup.opened = static_cast<opened_copy *>(
        calloc(static_cast<size_t>(num_copies), sizeof *setup.opened));
    if (setup.copy_file_name == nullptr || setup.removed_file_name == nullptr ||
        setup.created == nullptr || setup.opened == nullptr)
        die("malloc failed\n");
    setup.num_created = 0;
    setup.num_opened = 0;
    setup.num_links = 0;
}

void done_copy_names(setup_state &setup)
{
    free(setup.copy_file_name);
    free(setup.removed_file_name);
    free(setup.created);
    free(setup.opened);
    setup = {setup.known, setup.source_file_name, setup.num_copies, nullptr, 0, nullptr, nullptr, 0,
             nullptr, 0, 0};
}

const char *format_copy_name(setup_state &setup, int index)
{
    int name_len = snprintf(setup.copy_file_name, static_cast<size_t>(setup.name_buf_len),
                            "%s.%d", setup.source_file_name, index);
    if (name_len > setup.name_buf_len - 1)
        refuse_file(setup, {"Copy file name does not fit in buffer", 0}, "");
    return setup.copy_file_name;
}

void refuse_stderr_as_copy(setup_state &setup)
{
    if (!setup.known.stderr_is_file)
        return;
    for (int i = 0; i < setup.num_copies; ++i) {
        const char *name = format_copy_name(setup, i);
        struct stat st;
        if (stat(name, &st) == 0 && is_stderr(setup.known, st))
            exit(1);  // as for the source: a report would change the copy
    }
}

void refuse_unusable_copies(setup_state &setup)
{
    for (int i = 0; i < setup.num_copies; ++i) {
        const char *name = format_copy_name(setup, i);
        refuse_if(setup, copy_name_refusal(setup.known, name), name);
    }
}

// An existing copy is opened as it is; a symbolic link at its name is
// followed, and noted as such.
int open_existing_copy(const char *name, int flags, bool *via_link)
{
    int fd = open(name, flags | O_NOFOLLOW);
    *via_link = fd == -1 && errno == ELOOP;
    if (*via_link)
        fd = open(name, flags);
    return fd;
}

// A missing copy is created with O_EXCL, so that the run knows which copies
// are its own to remove if it is refused later.  O_NONBLOCK keeps a FIFO
// that took the name from hanging the open.
int open_copy_file(setup_state &setup, int index, mode_t mode, bool *is_regular)
{
    const char *name = format_copy_name(setup, index);
    const int flags = O_WRONLY | O_NOCTTY | O_NONBLOCK;
    bool created = false;
    bool via_link = false;
    int fd = open_existing_copy(name, flags, &via_link);
    for (int tries = 0; fd == -1 && errno == ENOENT && tries < CREATE_TRIES; ++tries) {
        fd = open(name, flags | O_CREAT | O_EXCL, mode);
        if (fd != -1) {
            created = true;
            break;
        }
        // A link at the name makes O_EXCL fail whatever it leads to.
        if (errno != EEXIST)
            break;
        fd = open_existing_copy(name, flags, &via_link);
    }
    if (fd == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
        fd = open_after_lease(name, flags);
    if (fd == -1)
        refuse_file(setup, unopened_copy_refusal(name, errno), name);
    struct stat st;
    if (fstat(fd, &st) == -1)
        refuse_file(setup, {"Cannot stat copy file %s: %s\n", errno}, name);
    if (created)
        setup.created[setup.num_created++] = {index, st.st_dev, st.st_ino};
    refuse_if(setup, copy_refusal(setup.known, fd, st, via_link), name);
    setup.opened[setup.num_opened++] = {st.st_dev, st.st_ino, via_link};
    setup.num_links += via_link;
    int other = 0;
    refusal shared = shared_copy_refusal(setup.opened, setup.num_opened, setup.num_links != 0, &other);
    if (is_refused(shared))
        refuse_file(setup, shared, name, other);
    *is_regular = S_ISREG(st.st_mode);
    clear_nonblocking(fd);
    return fd;
}

void truncate_copy_file(setup_state &setup, int index, int fd)
{
    struct stat st;
    if (fstat(fd, &st) == -1) {
        refusal r = {"Cannot stat copy file %s: %s\n", errno};
        refuse_file(setup, r, format_copy_name(setup, index));
    }
    if (S_ISREG(st.st_mode) && st.st_size != 0 && ftruncate(fd, 0) == -1) {
        refusal r = {"Cannot truncate copy file %s: %s\n", errno};
        refuse_file(setup, r, format_copy_name(setup, index));
    }
}
