// libcutils' ashmem functions in their two modes (rows Q4 and Q5). Ashmem mode, a device's default:
// only a region made by ashmem_create_region is a region, through every copy of its descriptor, and
// asking the size of any other open descriptor ends the process. Memfd mode: every descriptor
// that is not a region is sized by fstat.

#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <android/log.h>
#include <cutils/ashmem.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sim/Ashmem.h>
#include <sim/Log.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>

#include "fmq_test_util.h"

#ifndef F_SEAL_FUTURE_WRITE
#define F_SEAL_FUTURE_WRITE 0x0010
#endif

namespace {

// A descriptor made for one case and closed after it.
class Fd {
public:
    // Takes over `fd`; a negative number means the open failed and is not closed.
    explicit Fd(int fd) : mFd(fd) {}
    ~Fd() {
        if (mFd >= 0) close(mFd);
    }
    // A copy would close the same number twice, the second time perhaps hitting a descriptor
    // opened since.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return mFd; }

private:
    int mFd;
};

size_t PageSize() {
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

int PlainMemfd(off_t size) {
    int fd = memfd_create("ashmem-test", MFD_CLOEXEC);
    if (fd >= 0 && ftruncate(fd, size) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int RegularFile(off_t size) {
    char path[] = "/tmp/ashmem-test-XXXXXX";
    int fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0) return -1;
    // The name goes at once, so nothing is left in /tmp; the file lives until its descriptor is
    // closed.
    unlink(path);
    if (ftruncate(fd, size) != 0) {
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

int SocketEnd() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
    close(ends[1]);
    return ends[0];
}

// A number that names no descriptor (nothing here opens one meanwhile).
int ClosedFd() {
    // The kernel hands out the lowest free number, so a later open in this process could make this
    // one valid again.
    const int fd = PlainMemfd(64);
    close(fd);
    return fd;
}

// The descriptor that a receiver gets for `fd` when it crosses binder in a parcel.
int AcrossBinder(int fd) {
    // Goes through a parcel without a transaction. The parcel keeps its own duplicate and the read
    // returns another, which the caller must close.
    ndk::ScopedAParcel parcel(AParcel_create());
    if (AParcel_writeParcelFileDescriptor(parcel.get(), fd) != STATUS_OK) return -1;
    // Reading starts at the data position, which the write left at the end.
    AParcel_setDataPosition(parcel.get(), 0);
    int received = -1;
    if (AParcel_readParcelFileDescriptor(parcel.get(), &received) != STATUS_OK) return -1;
    return received;
}

// Open descriptors that are not regions, with their fstat size.
struct OtherKind {
    const char* what;
    // Called anew by each test that walks the table, so each gets a fresh descriptor to own.
    std::function<int()> open;
    int fstatSize;
};
// 5000 is no multiple of a page, so a size rounded up to whole pages would not match.
const OtherKind kOtherKinds[] = {
    {"a plain memfd", [] { return PlainMemfd(5000); }, 5000},
    {"a regular file", [] { return RegularFile(4096); }, 4096},
    {"a pipe", PipeEnd, 0},
    {"a socket", SocketEnd, 0},
    {"a device", [] { return open("/dev/null", O_RDWR | O_CLOEXEC); }, 0},
};

class AshmemTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The death tests run in a fresh copy of the program.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(AshmemTest, AshmemIsTheDefaultMode) {
    EXPECT_EQ(sim::GetAshmemMode(), sim::AshmemMode::kAshmem);
}

TEST_F(AshmemTest, RegionIsKnownThroughEveryCopyOfItsDescriptor) {
    // Sizes 1 and 5000 are not whole pages, yet the size reported must be exactly the one asked
    // for.
    const size_t kSizes[] = {1, 4096, 5000, 1 << 20};
    for (size_t size : kSizes) {
        SCOPED_TRACE(size);
        Fd region(ashmem_create_region("ashmem-test", size));
        ASSERT_GE(region.get(), 0);
        Fd copy(fcntl(region.get(), F_DUPFD_CLOEXEC, 0));
        Fd received(AcrossBinder(region.get()));
        for (int fd : {region.get(), copy.get(), received.get()}) {
            EXPECT_EQ(ashmem_valid(fd), 1);
            EXPECT_EQ(ashmem_get_size_region(fd), static_cast<int>(size));
        }
        // Its size is fixed, and its memory is shared and zeroed.
        EXPECT_NE(ftruncate(region.get(), static_cast<off_t>(2 * size)), 0);
        EXPECT_EQ(ashmem_get_size_region(received.get()), static_cast<int>(size));
        void* mine = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, region.get(), 0);
        void* theirs = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, received.get(), 0);
        ASSERT_NE(mine, MAP_FAILED);
        ASSERT_NE(theirs, MAP_FAILED);
        // The last byte is checked, number 4999 for a size of 5000, so the mapping must reach the
        // region's end. Volatile makes the compiler load it again after the write through the
        // other mapping.
        EXPECT_EQ(static_cast<volatile char*>(theirs)[size - 1], 0);
        static_cast<volatile char*>(mine)[size - 1] = 7;
        EXPECT_EQ(static_cast<volatile char*>(theirs)[size - 1], 7);
        munmap(mine, size);
        munmap(theirs, size);
    }
}

TEST_F(AshmemTest, QueueMemoryIsARegionOfWholePages) {
    fmqtest::ByteQueue queue(20, true);
    ASSERT_TRUE(queue.isValid());
    fmqtest::ByteDescriptor desc = queue.dupeDesc();
    ASSERT_EQ(desc.handle.fds.size(), 1u);
    EXPECT_EQ(ashmem_valid(desc.handle.fds[0].get()), 1);
    // Asking for 20 gives one whole page here, whereas ashmem_create_region itself keeps odd sizes
    // such as 5000.
    EXPECT_EQ(ashmem_get_size_region(desc.handle.fds[0].get()), static_cast<int>(PageSize()));
}

TEST_F(AshmemTest, AshmemModeEndsTheProcessOnAnyOtherOpenDescriptor) {
    struct Call {
        const char* what;
        std::function<int(int)> call;
    };
    const Call kCalls[] = {
        {"get size", [](int fd) { return ashmem_get_size_region(fd); }},
        {"set prot", [](int fd) { return ashmem_set_prot_region(fd, PROT_READ); }},
        {"pin", [](int fd) { return ashmem_pin_region(fd, 0, 0); }},
        {"unpin", [](int fd) { return ashmem_unpin_region(fd, 0, 0); }},
    };
    for (const OtherKind& kind : kOtherKinds) {
        SCOPED_TRACE(kind.what);
        Fd fd(kind.open());
        ASSERT_GE(fd.get(), 0);
        // Asking whether it is a region is always safe.
        EXPECT_EQ(ashmem_valid(fd.get()), 0);
        for (const Call& c : kCalls) {
            SCOPED_TRACE(c.what);
            // The trailing space keeps "illegal fd=5 " from matching a message about 57. The
            // parent compares its own number with the child's output, so the descriptor must get
            // the same number in the child, which runs the test again up to this point.
            EXPECT_DEATH(c.call(fd.get()), "illegal fd=" + std::to_string(fd.get()) + " ");
        }
    }
}

TEST_F(AshmemTest, AshmemModeRefusesADescriptorThatIsNotOpen) {
    for (int fd : {-1, ClosedFd()}) {
        SCOPED_TRACE(fd);
        EXPECT_EQ(ashmem_valid(fd), 0);
        // Unlike with an open descriptor of the wrong kind, these calls return an error and the
        // process goes on.
        const std::function<int()> kCalls[] = {
            [fd] { return ashmem_get_size_region(fd); },
            [fd] { return ashmem_set_prot_region(fd, PROT_READ); },
            [fd] { return ashmem_pin_region(fd, 0, 0); },
            [fd] { return ashmem_unpin_region(fd, 0, 0); },
        };
        for (const auto& call : kCalls) {
            // Cleared each time, so an EBADF left by the previous call cannot pass for this one's.
            errno = 0;
            EXPECT_EQ(call(), -1);
            EXPECT_EQ(errno, EBADF);
        }
    }
}

TEST_F(AshmemTest, MemfdModeSizesEveryOtherDescriptorByFstat) {
    // Made before the switch, to show below that a region keeps its identity in both modes.
    Fd region(ashmem_create_region("made-in-ashmem-mode", 8192));
    ASSERT_GE(region.get(), 0);
    sim::SetAshmemMode(sim::AshmemMode::kMemfd);
    ASSERT_EQ(sim::GetAshmemMode(), sim::AshmemMode::kMemfd);
    for (const OtherKind& kind : kOtherKinds) {
        SCOPED_TRACE(kind.what);
        Fd fd(kind.open());
        ASSERT_GE(fd.get(), 0);
        // In this mode validity says nothing about the kind: even a pipe is accepted, and its size
        // is the 0 that fstat gives.
        EXPECT_EQ(ashmem_valid(fd.get()), 1);
        EXPECT_EQ(ashmem_get_size_region(fd.get()), kind.fstatSize);
        EXPECT_EQ(ashmem_pin_region(fd.get(), 0, 0), 0);
        EXPECT_EQ(ashmem_unpin_region(fd.get(), 0, 0), 0);
    }
    // A region made before stays one.
    EXPECT_EQ(ashmem_valid(region.get()), 1);
    EXPECT_EQ(ashmem_get_size_region(region.get()), 8192);
    // Not open: accepted, but fstat fails.
    const int closed = ClosedFd();
    EXPECT_EQ(ashmem_valid(closed), 1);
    EXPECT_EQ(ashmem_get_size_region(closed), -1);

    // New regions are plain memfds: back in ashmem mode they are not regions.
    Fd made(ashmem_create_region("made-in-memfd-mode", 4096));
    ASSERT_GE(made.get(), 0);
    EXPECT_EQ(ashmem_get_size_region(made.get()), 4096);
    // Only validity is asked of `made` from here on, since asking its size in ashmem mode would
    // end the process.
    sim::SetAshmemMode(sim::AshmemMode::kAshmem);
    EXPECT_EQ(ashmem_valid(made.get()), 0);
    EXPECT_EQ(ashmem_valid(region.get()), 1);
}

TEST_F(AshmemTest, ProtectionOfARegionOnlyNarrows) {
    Fd region(ashmem_create_region("prot", PageSize()));
    ASSERT_GE(region.get(), 0);
    // Each call may take rights away but not add any: read and write, then read alone, and the way
    // back fails.
    EXPECT_EQ(ashmem_set_prot_region(region.get(), PROT_READ | PROT_WRITE), 0);
    EXPECT_EQ(ashmem_set_prot_region(region.get(), PROT_READ), 0);
    errno = 0;
    EXPECT_EQ(ashmem_set_prot_region(region.get(), PROT_READ | PROT_WRITE), -1);
    EXPECT_EQ(errno, EINVAL);
    // Without write, no shared writable mapping; a readable one still works.
    void* writable = mmap(nullptr, PageSize(), PROT_READ | PROT_WRITE, MAP_SHARED, region.get(), 0);
    EXPECT_EQ(writable, MAP_FAILED);
    if (writable != MAP_FAILED) munmap(writable, PageSize());
    void* readable = mmap(nullptr, PageSize(), PROT_READ, MAP_SHARED, region.get(), 0);
    EXPECT_NE(readable, MAP_FAILED);
    if (readable != MAP_FAILED) munmap(readable, PageSize());
}

TEST_F(AshmemTest, PinsCoverWholePagesInsideTheRegion) {
    const size_t page = PageSize();
    Fd region(ashmem_create_region("pins", 3 * page));
    ASSERT_GE(region.get(), 0);
    // A region has memory to pin once it has been mapped (Q5); unmapped again, it keeps it.
    void* mapped = mmap(nullptr, page, PROT_READ, MAP_SHARED, region.get(), 0);
    ASSERT_NE(mapped, MAP_FAILED);
    EXPECT_EQ(ashmem_pin_region(region.get(), 0, 0), ASHMEM_NOT_PURGED);
    munmap(mapped, page);
    struct Case {
        size_t offset;
        size_t len;
        int result;
    };
    const Case kCases[] = {
        {0, 0, 0},     {page, page, 0},   {0, 3 * page, 0},  {2 * page, 0, 0},
        {1, page, -1}, {0, page + 1, -1}, {0, 4 * page, -1}, {3 * page + page, 0, -1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.len));
        errno = 0;
        EXPECT_EQ(ashmem_pin_region(region.get(), c.offset, c.len),
                  c.result == 0 ? ASHMEM_NOT_PURGED : -1);
        EXPECT_EQ(ashmem_unpin_region(region.get(), c.offset, c.len),
                  c.result == 0 ? ASHMEM_IS_UNPINNED : -1);
        if (c.result != 0) {
            EXPECT_EQ(errno, EINVAL);
        }
    }
}

}  // namespace

namespace {

// Error lines logged under libcutils' tag while it lives.
class AshmemLog {
public:
    AshmemLog() {
        sim::SetLogSink([this](int priority, const char* tag, const char*) {
            if (priority == ANDROID_LOG_ERROR && std::string(tag) == "ashmem") ++mErrors;
        });
    }
    ~AshmemLog() { sim::SetLogSink(nullptr); }
    AshmemLog(const AshmemLog&) = delete;
    AshmemLog& operator=(const AshmemLog&) = delete;
    int Errors() const { return mErrors.load(); }

private:
    std::atomic<int> mErrors{0};
};

// Back to ashmem mode when a case ends, however it ends.
class MemfdMode {
public:
    MemfdMode() { sim::SetAshmemMode(sim::AshmemMode::kMemfd); }
    ~MemfdMode() { sim::SetAshmemMode(sim::AshmemMode::kAshmem); }
    MemfdMode(const MemfdMode&) = delete;
    MemfdMode& operator=(const MemfdMode&) = delete;
};

// Q5, ashmem mode: a region that was never mapped has nothing to pin or unpin.
TEST_F(AshmemTest, AshmemModeRefusesToPinARegionNeverMapped) {
    const size_t page = PageSize();
    Fd region(ashmem_create_region("never-mapped", 2 * page));
    ASSERT_GE(region.get(), 0);
    for (size_t len : {size_t{0}, page}) {
        SCOPED_TRACE(len);
        errno = 0;
        EXPECT_EQ(ashmem_pin_region(region.get(), 0, len), -1);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(ashmem_unpin_region(region.get(), 0, len), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    // Mapped through another copy of its descriptor (as a peer would map it), it can be pinned.
    Fd received(AcrossBinder(region.get()));
    void* mapped = mmap(nullptr, page, PROT_READ, MAP_SHARED, received.get(), 0);
    ASSERT_NE(mapped, MAP_FAILED);
    EXPECT_EQ(ashmem_pin_region(region.get(), 0, page), ASHMEM_NOT_PURGED);
    EXPECT_EQ(ashmem_unpin_region(region.get(), 0, page), ASHMEM_IS_UNPINNED);
    munmap(mapped, page);
}

// Q5, memfd mode: the protection is a memfd's seals. A descriptor with no seals to give is
// refused, logged, whatever is asked; pins do nothing for any descriptor.
TEST_F(AshmemTest, MemfdModeProtectionNeedsSealsAndPinsDoNothing) {
    MemfdMode mode;
    const OtherKind kWithoutSeals[] = {
        {"a regular file", [] { return RegularFile(4096); }, 4096},
        {"a pipe", PipeEnd, 0},
        {"a socket", SocketEnd, 0},
        {"/dev/null", [] { return open("/dev/null", O_RDWR | O_CLOEXEC); }, 0},
    };
    for (const OtherKind& kind : kWithoutSeals) {
        for (int prot : {PROT_READ, PROT_READ | PROT_WRITE, PROT_NONE}) {
            SCOPED_TRACE(std::string(kind.what) + ", prot " + std::to_string(prot));
            Fd fd(kind.open());
            ASSERT_GE(fd.get(), 0);
            AshmemLog log;
            errno = 0;
            EXPECT_EQ(ashmem_set_prot_region(fd.get(), prot), -1);
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(log.Errors(), 1);
        }
    }
    for (int fd : {-1, ClosedFd()}) {
        SCOPED_TRACE(fd);
        EXPECT_EQ(ashmem_pin_region(fd, 0, 0), 0);
        EXPECT_EQ(ashmem_unpin_region(fd, 0, 0), 0);
    }
    // A region made in this mode, never mapped: pins still do nothing.
    Fd made(ashmem_create_region("memfd-pins", PageSize()));
    ASSERT_GE(made.get(), 0);
    EXPECT_EQ(ashmem_pin_region(made.get(), 0, 0), 0);
    EXPECT_EQ(ashmem_unpin_region(made.get(), 0, 0), 0);
}

TEST_F(AshmemTest, MemfdModeTakingWriteAwaySealsTheMemfdForGood) {
    MemfdMode mode;
    Fd memfd(ashmem_create_region("memfd-prot", PageSize()));
    ASSERT_GE(memfd.get(), 0);
    const int sealsBefore = fcntl(memfd.get(), F_GET_SEALS);
    ASSERT_GE(sealsBefore, 0);
    EXPECT_EQ(sealsBefore & (F_SEAL_FUTURE_WRITE | F_SEAL_SEAL), 0);
    EXPECT_EQ(ashmem_set_prot_region(memfd.get(), PROT_READ | PROT_WRITE), 0);
    EXPECT_EQ(fcntl(memfd.get(), F_GET_SEALS), sealsBefore);

    EXPECT_EQ(ashmem_set_prot_region(memfd.get(), PROT_READ), 0);
    EXPECT_EQ(fcntl(memfd.get(), F_GET_SEALS), sealsBefore | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL);
    void* writable = mmap(nullptr, PageSize(), PROT_READ | PROT_WRITE, MAP_SHARED, memfd.get(), 0);
    EXPECT_EQ(writable, MAP_FAILED);
    if (writable != MAP_FAILED) munmap(writable, PageSize());
    // Write cannot be given back, and no seal can be added or changed any more.
    errno = 0;
    EXPECT_EQ(ashmem_set_prot_region(memfd.get(), PROT_READ | PROT_WRITE), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NE(fcntl(memfd.get(), F_ADD_SEALS, F_SEAL_GROW), 0);
}

}  // namespace
