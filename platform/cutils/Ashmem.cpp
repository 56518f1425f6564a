// libcutils' ashmem functions. This host has no ashmem device: a region is a memfd that
// ashmem_create_region made in ashmem mode, known by the mark at the end of its name (the file's
// own, which goes with it). Duplicates of its descriptor, and the copies binder hands to other
// simulated processes, name the same file, so they are the region too; a memfd made any other way
// is not (unless its maker gave it a name with the mark).

#include <android/log.h>
#include <cutils/ashmem.h>
#include <fcntl.h>
#include <sim/Ashmem.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#ifndef F_SEAL_FUTURE_WRITE
#define F_SEAL_FUTURE_WRITE 0x0010
#endif

namespace {

constexpr const char* kTag = "ashmem";
constexpr int kAllProt = PROT_READ | PROT_WRITE | PROT_EXEC;

using Inode = std::pair<dev_t, ino_t>;

// What marks a region: the end of its memfd's name.
constexpr char kRegionMark[] = " [ashmem]";
// The longest memfd name.
constexpr size_t kMaxMemfdName = 249;

struct Region {
    int protMask = kAllProt;
    // Mapped at least once, by any simulated process: only then has the region memory that a
    // pin or unpin can act on.
    bool mapped = false;
};

// The regions whose protection was narrowed, for the life of the process (only those: a region
// costs nothing here otherwise). An entry outlives its memory; inode numbers of memory are not
// reused while a process runs.
struct Regions {
    std::mutex lock;
    std::map<Inode, Region> byInode;
    std::atomic<sim::AshmemMode> mode{sim::AshmemMode::kAshmem};
};

Regions& GetRegions() {
    // Never destroyed: descriptors are asked about while the program exits.
    static Regions* regions = new Regions();
    return *regions;
}

bool AshmemMode() {
    return GetRegions().mode.load(std::memory_order_relaxed) == sim::AshmemMode::kAshmem;
}

// Whether the open descriptor is a memfd whose name ends in the region's mark.
bool HasRegionMark(int fd) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    char target[512];
    const ssize_t length = readlink(path, target, sizeof(target));
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(target)) return false;
    std::string_view name(target, static_cast<size_t>(length));
    constexpr std::string_view kMemfd = "/memfd:";
    constexpr std::string_view kDeleted = " (deleted)";
    constexpr std::string_view kMark = kRegionMark;
    if (name.size() >= kDeleted.size() && name.substr(name.size() - kDeleted.size()) == kDeleted) {
        name.remove_suffix(kDeleted.size());
    }
    return name.size() >= kMemfd.size() + kMark.size() && name.substr(0, kMemfd.size()) == kMemfd &&
           name.substr(name.size() - kMark.size()) == kMark;
}

// What the descriptor is: not open (false), else its status and whether it is a region.
bool Inspect(int fd, struct stat* st, bool* isRegion) {
    if (fd < 0 || fstat(fd, st) != 0) {
        errno = EBADF;
        return false;
    }
    *isRegion = S_ISREG(st->st_mode) && HasRegionMark(fd);
    return true;
}

// An ashmem request on an open descriptor that is not a region: the driver refuses it, and
// libcutils ends the process.
[[noreturn]] void IllegalFd(int fd, const struct stat& st) {
    __android_log_print(ANDROID_LOG_FATAL, kTag, "illegal fd=%d mode=0%o rdev=%u:%u expected 0%o",
                        fd, static_cast<unsigned>(st.st_mode), major(st.st_rdev), minor(st.st_rdev),
                        static_cast<unsigned>(S_IFCHR | 0666));
    abort();
}

int CheckRange(const struct stat& st, size_t offset, size_t len) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t size = static_cast<size_t>(st.st_size);
    if (offset % page != 0 || len % page != 0 || offset > size || len > size - offset) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

// Whether the process maps the memory of `inode` now: every simulated process is a part of this
// one, so its mappings are all here.
bool MappedNow(const Inode& inode) {
    FILE* maps = fopen("/proc/self/maps", "re");
    if (maps == nullptr) return false;
    bool found = false;
    char line[512];
    while (!found && fgets(line, sizeof(line), maps) != nullptr) {
        unsigned major = 0;
        unsigned minor = 0;
        unsigned long long ino = 0;
        if (sscanf(line, "%*s %*s %*s %x:%x %llu", &major, &minor, &ino) == 3) {
            found = ino == inode.second && makedev(major, minor) == inode.first;
        }
        // The rest of a line longer than the buffer.
        while (strchr(line, '\n') == nullptr && fgets(line, sizeof(line), maps) != nullptr) {
        }
    }
    fclose(maps);
    return found;
}

// Whether the region has been mapped. The stand-in sees mmap calls only through the mappings they
// leave: a region counts as mapped from the first time it is found mapped here on.
bool WasMapped(const Inode& inode) {
    Regions& regions = GetRegions();
    {
        std::lock_guard<std::mutex> lock(regions.lock);
        if (regions.byInode[inode].mapped) return true;
    }
    if (!MappedNow(inode)) return false;
    std::lock_guard<std::mutex> lock(regions.lock);
    regions.byInode[inode].mapped = true;
    return true;
}

// A region's pins: the memory is never purged here, so pinning always finds it intact. A region
// that was never mapped has no memory yet, and the driver refuses it. In memfd mode pins do
// nothing, whatever the descriptor, one that is not open included.
int PinOrUnpin(int fd, size_t offset, size_t len) {
    if (!AshmemMode()) return 0;
    struct stat st {};
    bool isRegion = false;
    if (!Inspect(fd, &st, &isRegion)) return -1;
    if (!isRegion) IllegalFd(fd, st);
    if (!WasMapped({st.st_dev, st.st_ino})) {
        errno = EINVAL;
        return -1;
    }
    return CheckRange(st, offset, len) == 0 ? ASHMEM_NOT_PURGED : -1;
}

}  // namespace

namespace sim {

void SetAshmemMode(AshmemMode mode) {
    GetRegions().mode.store(mode, std::memory_order_relaxed);
}

AshmemMode GetAshmemMode() {
    return GetRegions().mode.load(std::memory_order_relaxed);
}

}  // namespace sim

extern "C" int ashmem_valid(int fd) {
    if (!AshmemMode()) return 1;
    struct stat st {};
    bool isRegion = false;
    return Inspect(fd, &st, &isRegion) && isRegion ? 1 : 0;
}

extern "C" int ashmem_create_region(const char* name, size_t size) {
    if (size > static_cast<size_t>(INT32_MAX)) {
        errno = EINVAL;
        return -1;
    }
    const bool ashmem = AshmemMode();
    // A region's size is fixed once made, as an ashmem region's is once mapped.
    std::string memfdName = name != nullptr && name[0] != '\0' ? name : "none";
    if (ashmem) {
        memfdName.resize(std::min(memfdName.size(), kMaxMemfdName - (sizeof(kRegionMark) - 1)));
        memfdName += kRegionMark;
    }
    const int fd = memfd_create(memfdName.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    struct stat st {};
    if (ftruncate(fd, static_cast<off_t>(size)) != 0 || fstat(fd, &st) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    if (ashmem) fcntl(fd, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK);
    return fd;
}

extern "C" int ashmem_set_prot_region(int fd, int prot) {
    struct stat st {};
    bool isRegion = false;
    if (!Inspect(fd, &st, &isRegion)) return -1;
    if (isRegion) {
        Regions& regions = GetRegions();
        std::lock_guard<std::mutex> lock(regions.lock);
        Region& region = regions.byInode[{st.st_dev, st.st_ino}];
        // The mask only narrows.
        if ((prot & ~region.protMask) != 0) {
            errno = EINVAL;
            return -1;
        }
        region.protMask = prot & kAllProt;
        // From now on no shared writable mapping can be made.
        if ((prot & PROT_WRITE) == 0) fcntl(fd, F_ADD_SEALS, F_SEAL_FUTURE_WRITE);
        return 0;
    }
    if (AshmemMode()) IllegalFd(fd, st);
    // Memfd mode: the protection is the memfd's seals, so a descriptor without seals to give (a
    // regular file, a pipe, a socket, a device) is refused whatever is asked.
    const int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0) {
        const int error = errno;
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "set_prot_region(fd=%d, prot=%d): the descriptor has no seals: %s", fd,
                            prot, strerror(error));
        errno = EINVAL;
        return -1;
    }
    if ((prot & PROT_WRITE) != 0) {
        // Write, once taken away, cannot be given back.
        if ((seals & F_SEAL_FUTURE_WRITE) != 0) {
            __android_log_print(ANDROID_LOG_ERROR, kTag,
                                "set_prot_region(fd=%d, prot=%d): write was taken away", fd, prot);
            errno = EINVAL;
            return -1;
        }
        return 0;
    }
    // Taking write away seals the memfd against future writes, and its seals against change.
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0) {
        const int error = errno;
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "set_prot_region(fd=%d, prot=%d): sealing failed: %s", fd, prot,
                            strerror(error));
        errno = error;
        return -1;
    }
    return 0;
}

extern "C" int ashmem_pin_region(int fd, size_t offset, size_t len) {
    return PinOrUnpin(fd, offset, len);
}

extern "C" int ashmem_unpin_region(int fd, size_t offset, size_t len) {
    return PinOrUnpin(fd, offset, len) == -1 ? -1 : ASHMEM_IS_UNPINNED;
}

extern "C" int ashmem_get_size_region(int fd) {
    struct stat st {};
    bool isRegion = false;
    if (!Inspect(fd, &st, &isRegion)) return -1;
    if (isRegion) return static_cast<int>(st.st_size);
    if (AshmemMode()) IllegalFd(fd, st);
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return 0;
    return static_cast<int>(st.st_size);
}
