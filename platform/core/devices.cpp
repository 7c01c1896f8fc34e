// Registry of simulated device files and the descriptors opened on them.
#include "host.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sys/mman.h>
#include <string>
#include <unistd.h>
#include <unordered_map>

extern "C" int qov_real_open(const char *path, int flags, int mode);
extern "C" int qov_real_close(int fd);

namespace qovhost {

namespace {

struct Registry {
    std::mutex lock;
    std::map<std::string, DeviceFactory, std::less<>> factories;
};

Registry &registry()
{
    static Registry *r = [] {
        auto *reg = new Registry; // never destroyed: devices may be used from finalisers
        for (const PlatformPart *const *p = kPlatformParts; *p; p++)
            for (const DeviceEntry &d : (*p)->devices)
                reg->factories[d.path] = d.factory;
        return reg;
    }();
    return *r;
}

struct Open {
    std::shared_ptr<Device> dev;
    std::string name;
};

struct FdTable {
    std::shared_mutex lock;
    std::unordered_map<int, Open> fds;
    std::atomic<int> count{0};
};

FdTable &fdtable()
{
    static FdTable *t = new FdTable;
    return *t;
}

} // namespace

void *Device::mmap(size_t, int, int, uint64_t)
{
    errno = ENODEV;
    return nullptr;
}

void register_device(const char *path, DeviceFactory factory)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> l(r.lock);
    r.factories[path] = factory;
}

} // namespace qovhost

using namespace qovhost;

// Opens PATH when it names a simulated device: *handled is set and the result is a real
// descriptor (of a placeholder file in the instance) tied to a new device instance.
extern "C" int qov_dev_open(const char *path, int flags, int *handled)
{
    *handled = 0;
    if (strncmp(path, "/dev/", 5) != 0)
        return -1;
    DeviceFactory f = nullptr;
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> l(r.lock);
        auto it = r.factories.find(std::string_view(path));
        if (it == r.factories.end())
            return -1;
        f = it->second;
    }
    *handled = 1;
    std::string name = device_name(path);
    int err = 0;
    if (fault_take(name, Fault::Open, 0, &err)) {
        reqlog_line(std::to_string(getpid()) + " " + name + " open failed (injected)");
        errno = err;
        return -1;
    }
    Device *d = f(path);
    if (!d) {
        errno = ENODEV;
        return -1;
    }
    std::string placeholder = ns_path(std::string("/dev/") + name);
    int fd = qov_real_open(placeholder.c_str(), O_RDWR | O_CREAT | (flags & O_CLOEXEC), 0600);
    if (fd < 0) {
        int e = errno;
        delete d;
        errno = e;
        return -1;
    }
    FdTable &t = fdtable();
    std::unique_lock<std::shared_mutex> l(t.lock);
    t.fds[fd] = Open{std::shared_ptr<Device>(d), name};
    t.count.store(static_cast<int>(t.fds.size()), std::memory_order_release);
    return fd;
}

extern "C" void qov_dev_close(int fd)
{
    FdTable &t = fdtable();
    if (t.count.load(std::memory_order_acquire) == 0)
        return;
    std::shared_ptr<Device> keep;
    {
        std::unique_lock<std::shared_mutex> l(t.lock);
        auto it = t.fds.find(fd);
        if (it == t.fds.end())
            return;
        keep = std::move(it->second.dev);
        t.fds.erase(it);
        t.count.store(static_cast<int>(t.fds.size()), std::memory_order_release);
    }
    // The device goes away when the last request running on it has returned.
}

template <class F>
static long with_device(int fd, int *handled, F &&f)
{
    *handled = 0;
    FdTable &t = fdtable();
    if (t.count.load(std::memory_order_acquire) == 0)
        return -1;
    Open o;
    {
        std::shared_lock<std::shared_mutex> l(t.lock);
        auto it = t.fds.find(fd);
        if (it == t.fds.end())
            return -1;
        o = it->second;
    }
    *handled = 1;
    return f(o);
}

extern "C" long qov_dev_ioctl(int fd, unsigned long request, unsigned long arg, int *handled)
{
    return with_device(fd, handled, [&](Open &o) -> long {
        int err = 0;
        long r;
        if (fault_take(o.name, Fault::Request, request, &err)) {
            errno = err;
            r = -1;
        } else {
            r = o.dev->ioctl(request, arg);
        }
        reqlog(o.name, request, arg, r);
        return r;
    });
}

namespace {

// Ranges that mmap of a device handed out in this process: simulated physical memory, which is
// mapped for the life of the process, so munmap of them only forgets them.
struct DevMaps {
    std::mutex lock;
    std::map<uintptr_t, size_t> ranges;
    std::atomic<int> count{0};
};

DevMaps &devmaps()
{
    static DevMaps *m = new DevMaps;
    return *m;
}

} // namespace

extern "C" void *qov_dev_mmap(void *addr, size_t len, int prot, int flags, int fd, long long off, int *handled)
{
    void *r = nullptr;
    long res = with_device(fd, handled, [&](Open &o) -> long {
        if (addr && (flags & MAP_FIXED)) {
            errno = EINVAL;
            return -1;
        }
        int err = 0;
        if (fault_take(o.name, Fault::Request, 0, &err)) {
            errno = err;
            return -1;
        }
        if (off < 0 || len == 0) {
            errno = EINVAL;
            return -1;
        }
        r = o.dev->mmap(len, prot, flags, static_cast<uint64_t>(off));
        return r ? 0 : -1;
    });
    if (!*handled)
        return MAP_FAILED;
    reqlog_line(std::to_string(getpid()) + " mmap fd " + std::to_string(fd) + " offset " + std::to_string(off) +
                " length " + std::to_string(len) + (res == 0 ? " ok" : " failed"));
    if (res != 0)
        return MAP_FAILED;
    DevMaps &m = devmaps();
    std::lock_guard<std::mutex> l(m.lock);
    m.ranges[reinterpret_cast<uintptr_t>(r)] = len;
    m.count.store(static_cast<int>(m.ranges.size()), std::memory_order_release);
    return r;
}

// munmap of a range that a device's mmap handed out (or a part of one): forgotten, 1; else 0.
extern "C" int qov_dev_munmap(void *addr, size_t len)
{
    DevMaps &m = devmaps();
    if (m.count.load(std::memory_order_acquire) == 0)
        return 0;
    auto a = reinterpret_cast<uintptr_t>(addr);
    std::lock_guard<std::mutex> l(m.lock);
    auto it = m.ranges.upper_bound(a);
    if (it == m.ranges.begin())
        return 0;
    --it;
    if (a < it->first || a - it->first > it->second || len > it->second - (a - it->first))
        return 0;
    if (a == it->first && len >= it->second)
        m.ranges.erase(it);
    m.count.store(static_cast<int>(m.ranges.size()), std::memory_order_release);
    return 1;
}

// Host path for a fixed device-side path of the instance; NULL when PATH is an ordinary path.
extern "C" int qov_instance_path(const char *path, char *out, size_t outlen)
{
    if (!path || !is_instance_path(path))
        return 0;
    std::string p = ns_path(path);
    if (p.size() + 1 > outlen)
        return 0;
    memcpy(out, p.c_str(), p.size() + 1);
    return 1;
}

extern "C" int qov_ipc_name(const char *name, char *out, size_t outlen)
{
    std::string p = ipc_name(name ? name : "");
    if (p.size() + 1 > outlen || p.size() > 250)
        return 0;
    memcpy(out, p.c_str(), p.size() + 1);
    return 1;
}
