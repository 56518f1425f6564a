#pragma once

// A file descriptor that closes itself. Move-only.

#include <errno.h>
#include <unistd.h>

namespace android {
namespace base {

class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : mFd(fd) {}
    ~unique_fd() { reset(); }

    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    unique_fd(unique_fd&& other) noexcept : mFd(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    // Closes the held descriptor (keeping errno as it was) and holds `fd` instead.
    void reset(int fd = -1) {
        if (mFd >= 0 && mFd != fd) {
            int savedErrno = errno;
            ::close(mFd);
            errno = savedErrno;
        }
        mFd = fd;
    }

    int get() const { return mFd; }
    bool ok() const { return mFd >= 0; }

    // Gives up ownership.
    [[nodiscard]] int release() {
        int fd = mFd;
        mFd = -1;
        return fd;
    }

private:
    int mFd = -1;
};

}  // namespace base
}  // namespace android
