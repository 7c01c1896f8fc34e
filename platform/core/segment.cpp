// Shared segments of the device instance: files in the runtime directory or in shared memory,
// mapped by every process.
#include "host.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qovhost {

namespace {
// First bytes of every segment: set once INIT has run.
struct SegmentHeader {
    // Written last, so a segment whose set-up was cut short does not match and is set up again by
    // the next process.
    uint64_t magic;
    // Size without the header page. Asking for another size clears the segment and runs init
    // again.
    uint64_t size;
};
constexpr uint64_t kMagic = 0x31474553564f51ULL; // "QOVSEG1"
} // namespace

namespace {

void *map_file(const std::string &path, size_t size, uintptr_t fixed, void (*init)(void *, size_t),
               size_t reserve)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        fprintf(stderr, "qov: cannot open segment %s: %s\n", path.c_str(), strerror(errno));
        return nullptr;
    }
    flock(fd, LOCK_EX);
    struct stat st {};
    fstat(fd, &st);
    size_t total = size + 4096; // header page
    if (static_cast<size_t>(st.st_size) < total && ftruncate(fd, static_cast<off_t>(total)) != 0) {
        fprintf(stderr, "qov: cannot size segment %s: %s\n", path.c_str(), strerror(errno));
        flock(fd, LOCK_UN);
        ::close(fd);
        return nullptr;
    }
    void *want = fixed ? reinterpret_cast<void *>(fixed - 4096) : nullptr;
    int flags = MAP_SHARED | (fixed ? MAP_FIXED_NOREPLACE : 0);
    void *m = mmap(want, total, PROT_READ | PROT_WRITE, flags, fd, 0);
    if (m == MAP_FAILED || (fixed && m != want)) {
        fprintf(stderr, "qov: cannot map segment %s at %p: %s\n", path.c_str(), want,
                m == MAP_FAILED ? strerror(errno) : "address taken");
        if (m != MAP_FAILED)
            munmap(m, total);
        flock(fd, LOCK_UN);
        ::close(fd);
        return nullptr;
    }
    reserve = std::min(reserve, size);
    if (!reserve_pages(m, 4096 + reserve)) {
        fprintf(stderr, "qov: cannot back segment %s (%zu bytes): %s\n", path.c_str(), 4096 + reserve,
                reserve_error(errno));
        munmap(m, total);
        flock(fd, LOCK_UN);
        ::close(fd);
        return nullptr;
    }
    auto *hdr = static_cast<SegmentHeader *>(m);
    void *base = static_cast<char *>(m) + 4096;
    if (hdr->magic != kMagic || hdr->size != size) {
        // A new file reads as zeros already; touching it would commit every page. The part
        // not backed yet is zeroed by giving its pages back.
        if (st.st_size != 0) {
            memset(base, 0, reserve);
            if (reserve < size)
                fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(4096 + reserve),
                          static_cast<off_t>(size - reserve));
        }
        if (init)
            init(base, size);
        hdr->size = size;
        __atomic_store_n(&hdr->magic, kMagic, __ATOMIC_RELEASE);
    }
    flock(fd, LOCK_UN);
    ::close(fd);
    return base;
}

} // namespace

bool reserve_pages(void *addr, size_t len)
{
    auto lo = reinterpret_cast<uintptr_t>(addr) & ~uintptr_t(4095);
    auto hi = (reinterpret_cast<uintptr_t>(addr) + len + 4095) & ~uintptr_t(4095);
    if (len == 0)
        return true;
    int r;
    do
        r = madvise(reinterpret_cast<void *>(lo), hi - lo, MADV_POPULATE_WRITE);
    while (r != 0 && errno == EINTR);
    // EINVAL: a kernel without the request (before 5.14); the pages are then backed at first touch.
    return r == 0 || errno == EINVAL;
}

// A page that cannot be backed fails the populating fault as a bus error would: EFAULT.
const char *reserve_error(int err)
{
    return err == EFAULT || err == ENOSPC ? "no space left on its file system" : strerror(err);
}

void *map_segment(const char *name, size_t size, uintptr_t fixed, void (*init)(void *, size_t), size_t reserve)
{
    return map_file(ns_dir() + "/" + name + ".seg", size, fixed, init, reserve);
}

void *map_memory_segment(const char *name, size_t size, uintptr_t fixed, void (*init)(void *, size_t),
                         size_t reserve)
{
    return map_file("/dev/shm" + ipc_name(name), size, fixed, init, reserve);
}

void init_shared_mutex(void *m)
{
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    // If a process dies holding the lock, the next one to lock gets EOWNERDEAD instead of waiting
    // forever.
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(static_cast<pthread_mutex_t *>(m), &a);
    pthread_mutexattr_destroy(&a);
}

void init_shared_cond(void *c)
{
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    // Timed waits on this condition need deadlines taken from CLOCK_MONOTONIC.
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(static_cast<pthread_cond_t *>(c), &a);
    pthread_condattr_destroy(&a);
}

void lock_shared_mutex(void *m)
{
    auto *mx = static_cast<pthread_mutex_t *>(m);
    // With EOWNERDEAD the caller does own the lock, but it must be marked consistent before the
    // unlock, or the mutex becomes unusable for everyone.
    if (pthread_mutex_lock(mx) == EOWNERDEAD)
        pthread_mutex_consistent(mx);
}

} // namespace qovhost
