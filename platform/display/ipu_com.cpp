// Shared-memory mapper "/dev/ipu_com". Request 0 takes the status word of a shared-memory
// object (the 32-bit word at byte 24 of its file status) and answers the object's address
// in the calling process, a 32-bit address. On this host the word names one of the calling
// process's open shared-memory objects of the device instance; a physical address of the
// simulated memory is answered as it is (identity mapping). A word that names no object, or
// more than one, fails: the word becomes 0 and the result is -1 (EINVAL).
#include "display_state.h"
#include "host.h"
#include "parts.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace qovdisplay {

namespace {

long fail(uint32_t *word, int err)
{
    *word = 0;
    errno = err;
    return -1;
}

uint32_t status_word(const struct stat &st)
{
    uint32_t w = 0;
    static_assert(sizeof(struct stat) >= 28);
    memcpy(&w, reinterpret_cast<const char *>(&st) + 24, sizeof w);
    return w;
}

struct Mapping {
    void *addr;
    size_t size;
};

std::mutex g_lock;
std::map<std::pair<dev_t, ino_t>, Mapping> g_maps; // objects mapped in this process

// Maps the object open on FD below 4 GiB, once per object.
uint32_t map_object(int fd, const struct stat &st)
{
    auto key = std::make_pair(st.st_dev, st.st_ino);
    auto size = static_cast<size_t>(st.st_size);
    auto it = g_maps.find(key);
    if (it != g_maps.end() && it->second.size >= size)
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(it->second.addr));
    if (size == 0)
        return 0;
    int flags = MAP_SHARED;
#ifdef MAP_32BIT
    flags |= MAP_32BIT;
#endif
    void *m = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, fd, 0);
    if (m == MAP_FAILED)
        return 0;
    if (reinterpret_cast<uintptr_t>(m) > UINT32_MAX - size) {
        munmap(m, size);
        return 0;
    }
    // An older, smaller mapping stays: its users keep their address.
    g_maps[key] = Mapping{m, size};
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m));
}

class Mapper : public qovhost::Device {
public:
    long ioctl(unsigned long request, unsigned long arg) override
    {
        if (request != MXC_IPU_COM_REQ_MAP) {
            errno = ENOTTY;
            return -1;
        }
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        auto *word = reinterpret_cast<uint32_t *>(arg);
        uint32_t in = *word;
        if (qovhost::phys_ptr(in) && in != 0xFFFFFFFFu)
            return 0;

        const std::string prefix = "/dev/shm" + qovhost::ipc_name("");
        DIR *d = opendir("/proc/self/fd");
        if (!d)
            return fail(word, EIO);
        int found = -1;
        struct stat found_st {};
        int matches = 0;
        while (dirent *e = readdir(d)) {
            char *end = nullptr;
            long fd = strtol(e->d_name, &end, 10);
            if (!end || *end || fd < 0 || fd == dirfd(d))
                continue;
            char link[PATH_MAX];
            std::string p = std::string("/proc/self/fd/") + e->d_name;
            ssize_t n = readlink(p.c_str(), link, sizeof link - 1);
            if (n <= 0)
                continue;
            link[n] = 0;
            if (strncmp(link, prefix.c_str(), prefix.size()) != 0)
                continue;
            struct stat st {};
            if (fstat(static_cast<int>(fd), &st) != 0 || status_word(st) != in)
                continue;
            if (matches && st.st_dev == found_st.st_dev && st.st_ino == found_st.st_ino)
                continue; // the same object open twice
            matches++;
            found = static_cast<int>(fd);
            found_st = st;
        }
        if (matches != 1) {
            closedir(d);
            return fail(word, EINVAL);
        }
        uint32_t addr;
        {
            std::lock_guard<std::mutex> l(g_lock);
            addr = map_object(found, found_st);
        }
        closedir(d);
        if (!addr)
            return fail(word, ENOMEM);
        *word = addr;
        return 0;
    }
};

qovhost::Device *make_mapper(const char *) { return new Mapper; }

const qovhost::DeviceEntry kDevices[] = {{"/dev/ipu_com", make_mapper}};

} // namespace

} // namespace qovdisplay

const qovhost::PlatformPart qovhost::parts::mapper{qovdisplay::kDevices, {}};
