// The size of a shared memory region, as libcutils reports it: exact for memory, -1 for anything
// it cannot size.

#include <cutils/ashmem.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>

#include "fmq_test_util.h"

namespace {

// A descriptor made for one case and closed after it.
class Fd {
public:
    explicit Fd(int fd) : mFd(fd) {}
    ~Fd() {
        if (mFd >= 0) close(mFd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return mFd; }

private:
    int mFd;
};

int Memfd(off_t size) {
    int fd = memfd_create("ashmem-test", MFD_CLOEXEC);
    if (fd >= 0 && ftruncate(fd, size) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(AshmemTest, MemoryReportsItsCurrentSize) {
    const off_t kSizes[] = {0, 1, 4096, 5000, 1 << 20};
    for (off_t size : kSizes) {
        SCOPED_TRACE(size);
        Fd fd(Memfd(size));
        ASSERT_GE(fd.get(), 0);
        EXPECT_EQ(ashmem_get_size_region(fd.get()), size);
    }
    // The size follows the memory when it changes, through any duplicate.
    Fd fd(Memfd(100));
    ASSERT_GE(fd.get(), 0);
    Fd copy(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    ASSERT_EQ(ftruncate(fd.get(), 12288), 0);
    EXPECT_EQ(ashmem_get_size_region(copy.get()), 12288);
}

TEST(AshmemTest, QueueMemoryIsARegionOfWholePages) {
    fmqtest::ByteQueue queue(20, true);
    ASSERT_TRUE(queue.isValid());
    fmqtest::ByteDescriptor desc = queue.dupeDesc();
    ASSERT_EQ(desc.handle.fds.size(), 1u);
    EXPECT_EQ(ashmem_get_size_region(desc.handle.fds[0].get()), sysconf(_SC_PAGESIZE));
}

TEST(AshmemTest, AnythingButMemoryCannotBeSized) {
    struct Case {
        const char* what;
        std::function<int()> open;
        int error;
    };
    const Case kCases[] = {
        {"a file that is not memory",
         [] {
             char path[] = "/tmp/ashmem-test-XXXXXX";
             int fd = mkostemp(path, O_CLOEXEC);
             if (fd >= 0) unlink(path);
             return fd >= 0 && ftruncate(fd, 4096) == 0 ? fd : -1;
         },
         ENOTTY},
        {"a device", [] { return open("/dev/null", O_RDWR | O_CLOEXEC); }, ENOTTY},
        {"a pipe",
         [] {
             int ends[2];
             if (pipe2(ends, O_CLOEXEC) != 0) return -1;
             close(ends[1]);
             return ends[0];
         },
         ENOTTY},
        {"a socket",
         [] {
             int ends[2];
             if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
             close(ends[1]);
             return ends[0];
         },
         ENOTTY},
        {"a directory", [] { return open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }, ENOTTY},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Fd fd(c.open());
        ASSERT_GE(fd.get(), 0);
        errno = 0;
        EXPECT_EQ(ashmem_get_size_region(fd.get()), -1);
        EXPECT_EQ(errno, c.error);
    }
}

TEST(AshmemTest, NoDescriptorCannotBeSized) {
    const int closed = Memfd(64);
    ASSERT_GE(closed, 0);
    close(closed);  // the number now names nothing (nothing here opens meanwhile)
    for (int fd : {-1, closed}) {
        SCOPED_TRACE(fd);
        errno = 0;
        EXPECT_EQ(ashmem_get_size_region(fd), -1);
        EXPECT_EQ(errno, EBADF);
    }
}

}  // namespace
