#include <cutils/ashmem.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace {

// A memfd: memory that can carry seals, whose link in /proc names it as a memfd.
bool IsMemfd(int fd) {
    if (fcntl(fd, F_GET_SEALS) < 0) return false;
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[64] = {};
    const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
    constexpr const char kPrefix[] = "/memfd:";
    return length >= static_cast<ssize_t>(sizeof(kPrefix) - 1) &&
           std::strncmp(target, kPrefix, sizeof(kPrefix) - 1) == 0;
}

}  // namespace

extern "C" int ashmem_get_size_region(int fd) {
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        errno = EBADF;
        return -1;
    }
    if (!S_ISREG(st.st_mode) || !IsMemfd(fd)) {
        errno = ENOTTY;
        return -1;
    }
    if (st.st_size > INT_MAX) {
        errno = EOVERFLOW;
        return -1;
    }
    return static_cast<int>(st.st_size);
}
