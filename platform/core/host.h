// Host platform core: the device instance's runtime namespace, shared segments, the simulated
// physical memory, the device-file registry, fault injection and the request log.
// Only code under platform/ includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qovhost {

// ---- namespace ----------------------------------------------------------------------------
// The device instance: $QOV_NS (default "u<uid>"), its files under $QOV_RUNTIME_DIR (default
// /tmp/qov-runtime)/<ns>. Created on first use. An invalid name is a fatal set-up error.
const std::string &ns_name();
const std::string &ns_dir();
// Host path inside the instance for a fixed device-side path ("/sdc/vssconfig",
// "/sys/class/graphics/fb1/mode"): <ns_dir>/root/<path>. Parent directories are created.
std::string ns_path(std::string_view device_path);
// IPC name accepted by this C library for a device-side name with '/' inside ("/nsem/vss_lock"
// becomes "/qov.<ns>.nsem.vss_lock").
std::string ipc_name(std::string_view device_name);
// Device-side path prefixes that resolve inside the instance (see ns_path).
bool is_instance_path(std::string_view path);

// ---- shared segments ----------------------------------------------------------------------
// Maps the instance's segment NAME (a file in ns_dir) of SIZE bytes, shared by every process
// of the instance. With FIXED non-zero it is mapped at exactly that address (fails if the range
// is taken). INIT runs once per segment life, in the first process, under an exclusive file lock,
// on zero-filled memory. The first RESERVE bytes (all by default) are given backing store at once
// (see reserve_pages); the rest only as the caller reserves it. Returns nullptr with a message on
// stderr on failure, a file system too full to hold the reserved bytes included.
void *map_segment(const char *name, size_t size, uintptr_t fixed = 0,
                  void (*init)(void *base, size_t size) = nullptr, size_t reserve = SIZE_MAX);
// The same in shared memory, whatever the runtime directory: the object "/dev/shm<ipc_name(NAME)>".
void *map_memory_segment(const char *name, size_t size, uintptr_t fixed = 0,
                         void (*init)(void *base, size_t size) = nullptr, size_t reserve = SIZE_MAX);
// Gives the pages of [addr, addr+len) of a shared mapping their backing store now, so that a full
// file system shows as false here (errno set; reserve_error gives the reason in words) and never
// as a bus error when the pages are first touched. Already backed pages keep their contents.
bool reserve_pages(void *addr, size_t len);
const char *reserve_error(int err);
// Initialises a robust, process-shared mutex / condition variable (monotonic clock).
void init_shared_mutex(void *pthread_mutex);
void init_shared_cond(void *pthread_cond);
// Locks a robust shared mutex, recovering it if its owner died.
void lock_shared_mutex(void *pthread_mutex);

// ---- processes ----------------------------------------------------------------------------
// A process of the instance as the devices record it: its id and start time, so that a record
// left by a process that has ended (or whose id was given to another) is known for what it is.
struct ProcId {
    int32_t pid;
    uint64_t start;
    bool operator==(const ProcId &) const = default;
};
ProcId proc_self();
// False once the process has ended (a zombie counts as ended: a driver has closed its
// descriptors by then).
bool proc_alive(const ProcId &p);

// ---- simulated physical memory ------------------------------------------------------------
// One contiguous region mapped at the same address in every process of the instance, so that
// a "physical" address is also the processor's address (32-bit, as on the device).
constexpr uintptr_t kPhysBase = 0x20000000;
constexpr size_t kPhysSize = 0x10000000;   // 256 MiB
// Reserved for the message services' shared memory (result addresses, message blocks).
constexpr uintptr_t kTkseBase = 0x1e000000;
constexpr size_t kTkseSize = 0x01000000;   // 16 MiB

// Who holds an allocation: the calling process (given back when it ends, as a driver does when
// the process's descriptors are closed) or the device itself (frame buffer memory, kept).
enum class PhysOwner { Process, Device };
// Allocates SIZE bytes (rounded up to 4096) of contiguous memory; 0 when none is left. Memory
// of processes that have ended goes back first.
uint32_t phys_alloc(size_t size, PhysOwner owner = PhysOwner::Process);
// Gives memory back; returns false for an address that is not the start of an allocation.
bool phys_free(uint32_t addr);
// Size of the allocation starting at ADDR, 0 if none.
size_t phys_size(uint32_t addr);
// Processor pointer of a physical address (identity mapping); nullptr when outside the region.
void *phys_ptr(uint32_t addr, size_t len = 1);
// True when [p, p+len) lies inside the physical region.
bool in_phys(const void *p, size_t len);
// Gives back the memory of processes that have ended; returns the bytes given back.
size_t phys_reclaim();
// Bytes currently handed out (after giving back what ended processes held), for tests.
size_t phys_used();

// ---- device files -------------------------------------------------------------------------
// A simulated driver instance, one per open descriptor.
class Device {
public:
    virtual ~Device() = default;
    // Device-control request; the result is what ioctl returns (negative = failure, with errno).
    virtual long ioctl(unsigned long request, unsigned long arg) = 0;
    // mmap of LEN bytes at OFFSET of the device: the processor address of simulated physical
    // memory (which stays mapped; munmap of it does nothing), or nullptr with errno.
    virtual void *mmap(size_t len, int prot, int flags, uint64_t offset);
};
using DeviceFactory = Device *(*)(const char *path);
// Handler of one extended service number (the low byte of a function code), in the calling process.
using SvcHandler = int32_t (*)(int32_t fncd, const intptr_t *pk);
struct DeviceEntry {
    const char *path;      // "/dev/mxc_ipua"
    DeviceFactory factory;
};
struct SvcEntry {
    int svcno;
    SvcHandler handler;
};
// What one part of the platform brings into a program: its device files and service handlers.
struct PlatformPart {
    std::span<const DeviceEntry> devices;
    std::span<const SvcEntry> services;
};
// The parts the program is linked with, up to a nullptr: one table per platform target
// (platform/parts/), as a plugin exports its description.
extern const PlatformPart *const kPlatformParts[];
// Registers a device path at run time over what the parts bring (tests' stand-ins).
void register_device(const char *path, DeviceFactory factory);
// Short device name used by faults and the log: the path's last component ("mxc_ipua").
std::string device_name(std::string_view path);

// ---- fault injection ----------------------------------------------------------------------
// Kinds understood by the core (open, request) and by the devices themselves.
enum class Fault : int32_t {
    Open = 1,        // the device does not open (ENODEV)
    Request = 2,     // a request fails with -1 and errno (EIO unless given)
    NoMemory = 3,    // memory requests find no memory left
    Busy = 4,        // sound driver: device busy
    TryAgain = 5,    // sound driver: try again
    Underrun = 6,    // sound driver: underrun
    Timeout = 7,     // sound driver wait / VPU interrupt: time-out
    VpuError = 8,    // VPU: decode reports an error
};
// Arms a fault for device DEV ("*" for any) and request REQ (0 = any): it fires COUNT times
// (-1 = for ever) after SKIP matching checks. Shared by every process of the instance.
bool fault_set(std::string_view dev, Fault kind, unsigned long req = 0, int32_t count = 1,
               int32_t skip = 0, int32_t err = 0);
void fault_clear();
// Consumes one firing of a matching armed fault; returns true (and the errno in *err when asked).
bool fault_take(std::string_view dev, Fault kind, unsigned long req = 0, int32_t *err = nullptr);
// Reads faults from $QOV_FAULTS: "dev:kind[:req[:count[:skip]]],..." with kind a name
// (open, request, nomem, busy, again, underrun, timeout, vpu). Done once per process.
void fault_load_env();

// ---- request log --------------------------------------------------------------------------
// When $QOV_REQLOG names a file (or reqlog_enable was called), every device request is
// appended as one line: "<pid> <dev> <request hex> <arg hex> <result>".
void reqlog_enable(const char *path);
void reqlog(std::string_view dev, unsigned long request, unsigned long arg, long result);
void reqlog_line(std::string_view text);

} // namespace qovhost
