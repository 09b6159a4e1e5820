/*
 * Asks XFS to exchange the whole contents of two open files in a single ioctl, and sorts the
 * outcome into done, refused or failed, so that a caller can tell an unsupported call from a real
 * error.
 */
#include "one_step.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>

#include "file_ops.h"

namespace {

// Debian 12's headers predate exchange-range; this is the kernel's layout.
struct xfs_exchange_range {
    int32_t file1_fd;
    uint32_t pad;
    uint64_t file1_offset;
    uint64_t file2_offset;
    uint64_t length;
    uint64_t flags;
};
// _IOW encodes the struct's size in the request number, so another size would make a different
// request.
static_assert(sizeof(xfs_exchange_range) == 40, "the kernel's struct xfs_exchange_range");

constexpr unsigned long XFS_IOC_EXCHANGE_RANGE = _IOW('X', 129, struct xfs_exchange_range);
constexpr uint64_t XFS_EXCHANGE_RANGE_TO_EOF = 1ULL << 0;

} // namespace

one_step_result exchange_in_one_step(int fd1, int fd2)
{
    xfs_exchange_range range = {};
    range.file1_fd = fd1;
    range.flags = XFS_EXCHANGE_RANGE_TO_EOF;
    if (ioctl(fd2, XFS_IOC_EXCHANGE_RANGE, &range) == 0)
        return ONE_STEP_DONE;
    return unsupported_here(errno, PAIR_CALL) ? ONE_STEP_REFUSED : ONE_STEP_FAILED;
}
