/*
 * Makes descriptors backed by different kinds of memory, or by none; when sizing fails, the new
 * descriptor is closed before -1 is returned.
 */
#include "MemoryFds.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace jovtest {

int RegularFile(size_t size) {
    char path[] = "/tmp/jov-fmq-XXXXXX";
    const int fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0) return -1;
    // The file lives on without a name until its last descriptor is closed.
    unlink(path);
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int PlainMemfd(size_t size) {
    const int fd = memfd_create("jov-fmq-ring", MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int PipeEnd() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -1;
    close(ends[1]);
    return ends[0];
}

int NeverOpenFd() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= static_cast<rlim_t>(INT32_MAX)) {
        return INT32_MAX;
    }
    // Numbers start at 0, so a limit of 1024 makes 1023 the highest, and 1024 is returned.
    return static_cast<int>(limit.rlim_cur);
}

}  // namespace jovtest
