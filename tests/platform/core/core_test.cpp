// Platform core: physical memory, device files, faults, instance paths, across processes.
#include "host.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qovhost;

namespace {

// A device that answers request 1 with its argument plus one, and counts its instances.
int g_live = 0;
struct EchoDevice : Device {
    EchoDevice() { g_live++; }
    ~EchoDevice() override { g_live--; }
    long ioctl(unsigned long req, unsigned long arg) override
    {
        if (req == 1)
            return static_cast<long>(arg + 1);
        errno = ENOTTY;
        return -1;
    }
};
// Runs before main(), so the device exists for each test here. The comma expression turns the
// registration into a value the constant can hold.
const bool registered = (register_device("/dev/qov_echo", [](const char *) -> Device * { return new EchoDevice; }), true);

} // namespace

TEST(PlatformCore, PhysMemoryIsSharedAtOneAddress)
{
    ASSERT_TRUE(registered);
    // Sizes are rounded up to pages of 4096 bytes: 1 becomes 4096 and 4097 becomes 8192.
    uint32_t a = phys_alloc(1);
    uint32_t b = phys_alloc(4097);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(a % 4096, 0u);
    EXPECT_EQ(phys_size(a), 4096u);
    EXPECT_EQ(phys_size(b), 8192u);
    // The blocks must not overlap, whichever of them lies lower.
    EXPECT_TRUE(b >= a + 4096 || a >= b + 8192);
    auto *p = static_cast<uint8_t *>(phys_ptr(b, 8192));
    // A physical address is also the pointer's value, so addresses can be passed between processes
    // unchanged.
    ASSERT_EQ(reinterpret_cast<uintptr_t>(p), b);
    memset(p, 0, 8192);
    pid_t child = fork();
    if (child == 0) {
        // The child sees the same memory at the same address and writes into it.
        auto *q = static_cast<uint8_t *>(phys_ptr(b, 8192));
        q[8191] = 0x5a;
        _exit(phys_size(b) == 8192 ? 0 : 1);
    }
    int st = 0;
    waitpid(child, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(p[8191], 0x5a);
    EXPECT_TRUE(phys_free(a));
    // Only the start of a live block can be freed: a second free and an address inside block b are
    // both refused.
    EXPECT_FALSE(phys_free(a));
    EXPECT_FALSE(phys_free(b + 4096));
    EXPECT_TRUE(phys_free(b));
    EXPECT_EQ(phys_ptr(0x10), nullptr);
    EXPECT_EQ(phys_alloc(kPhysSize + 1), 0u);
}

TEST(PlatformCore, DeviceFileRequestsAndClose)
{
    int fd = open("/dev/qov_echo", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(g_live, 1);
    // Goes through EchoDevice::ioctl, which returns 41 + 1.
    EXPECT_EQ(ioctl(fd, 1, 41UL), 42);
    errno = 0;
    EXPECT_EQ(ioctl(fd, 2, 0UL), -1);
    EXPECT_EQ(errno, ENOTTY);
    close(fd);
    EXPECT_EQ(g_live, 0);
    // A descriptor that is not a device reaches the C library.
    EXPECT_EQ(ioctl(fd, 1, 41UL), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(PlatformCore, InjectedFaults)
{
    fault_clear();
    // Names the device without "/dev/" and fails one open; the next one succeeds.
    ASSERT_TRUE(fault_set("qov_echo", Fault::Open, 0, 1));
    errno = 0;
    EXPECT_EQ(open("/dev/qov_echo", O_RDWR), -1);
    EXPECT_EQ(errno, ENODEV);
    int fd = open("/dev/qov_echo", O_RDWR);
    ASSERT_GE(fd, 0);
    // Request 1 fails on its second call only, in another process's arming.
    pid_t child = fork();
    // Armed in the child but felt by the parent's descriptor, so the faults lie in shared state.
    // One call passes, one fails with EIO, and the third passes again.
    if (child == 0)
        _exit(fault_set("qov_echo", Fault::Request, 1, 1, 1) ? 0 : 1);
    int st = 0;
    waitpid(child, &st, 0);
    EXPECT_EQ(ioctl(fd, 1, 1UL), 2);
    EXPECT_EQ(ioctl(fd, 1, 1UL), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(ioctl(fd, 1, 1UL), 2);
    close(fd);
    EXPECT_FALSE(fault_take("qov_echo", Fault::Request, 1));
}

TEST(PlatformCore, InstancePathsAndIpcNames)
{
    FILE *f = fopen("/sdc/qov_core_test.txt", "w");
    ASSERT_NE(f, nullptr);
    fputs("hello", f);
    fclose(f);
    std::string host = ns_path("/sdc/qov_core_test.txt");
    // rfind() with position 0 tests for a prefix: the path must lie below the instance's
    // directory. The same check on a path with ".." shows that it cannot climb out.
    EXPECT_EQ(host.rfind(ns_dir(), 0), 0u);
    int fd = open("/sdc/qov_core_test.txt", O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[8] = {};
    EXPECT_EQ(read(fd, buf, sizeof buf), 5);
    close(fd);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(ns_path("/sdc/../../etc/passwd").rfind(ns_dir(), 0), 0u);

    // Removes what an interrupted run may have left; O_EXCL would fail on an existing semaphore.
    sem_unlink("/nsem/qov_core_test");
    sem_t *s = sem_open("/nsem/qov_core_test", O_CREAT | O_EXCL, 0600, 1);
    ASSERT_NE(s, SEM_FAILED);
    sem_close(s);
    EXPECT_EQ(sem_unlink("/nsem/qov_core_test"), 0);
    // Inner slashes become dots, because a portable semaphore name has just the leading one, and
    // the instance's name keeps instances apart.
    EXPECT_EQ(ipc_name("/nsem/vss_lock"), "/qov." + ns_name() + ".nsem.vss_lock");
}
