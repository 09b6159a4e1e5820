// no_uring_launcher [--enter] ERRNO PROGRAM [ARG...]: runs PROGRAM under a
// seccomp filter that fails io_uring_setup with ERRNO (a number), the way
// container runtimes often refuse io_uring; with --enter, io_uring_enter
// instead, as a filter does that lets a ring be set up but not used.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#define FILTER_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define FILTER_ARCH AUDIT_ARCH_AARCH64
#else
#error "no seccomp architecture constant for this machine"
#endif

int main(int argc, char *argv[])
{
    unsigned refused = __NR_io_uring_setup;
    if (argc > 1 && strcmp(argv[1], "--enter") == 0) {
        refused = __NR_io_uring_enter;
        --argc;
        ++argv;
    }
    if (argc < 3) {
        fprintf(stderr, "Usage: no_uring_launcher [--enter] errno program [arg...]\n");
        return 2;
    }
    unsigned error = static_cast<unsigned>(strtoul(argv[1], nullptr, 10));
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FILTER_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, refused, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                                 filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        perror("seccomp");
        return 2;
    }
    execvp(argv[2], argv + 2);
    perror(argv[2]);
    return 2;
}
