// Hardware buffer pool: zones by page size, reuse, release of a whole zone, recycling when the
// driver runs out of memory, device open failures. Driver requests are counted in the request log.
#include "host.h"
#include "video/hwbuffer_allocator.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

using namespace qovhost;

namespace {

constexpr unsigned long kAlloc = 0x490003, kMap = 0x490054, kFree = 0x490004;

// Memory requests of the IPU as the pool uses them, for builds without the simulated display
// devices: the block value is the physical address.
struct MemDevice : Device {
    long ioctl(unsigned long req, unsigned long arg) override
    {
        auto *word = reinterpret_cast<uint32_t *>(arg);
        switch (req) {
        case kAlloc:
            if (fault_take("mxc_ipua", Fault::NoMemory, req) || !(*word = phys_alloc(*word))) {
                errno = ENOMEM;
                return -1;
            }
            return 0;
        case kMap:
            return 0;
        case kFree:
            return phys_free(*word) ? 0 : (errno = EINVAL, -1);
        }
        errno = ENOTTY;
        return -1;
    }
};

class Pool : public ::testing::Test {
protected:
    void SetUp() override
    {
        int fd = open("/dev/mxc_ipua", O_RDWR);
        if (fd < 0)
            register_device("/dev/mxc_ipua", [](const char *) -> Device * { return new MemDevice; });
        else
            close(fd);
        fault_clear();
        log_ = ns_dir() + "/pool-reqlog";
        unlink(log_.c_str());
        reqlog_enable(log_.c_str());
    }
    void TearDown() override { fault_clear(); }

    // Requests of kind REQ the pool has sent to the driver so far.
    int requests(unsigned long req) const
    {
        char key[64];
        snprintf(key, sizeof key, " mxc_ipua 0x%lx ", req);
        std::ifstream in(log_);
        int n = 0;
        for (std::string line; std::getline(in, line);)
            n += line.find(key) != std::string::npos;
        return n;
    }

    HwBuffer *take(int size, uint32_t *paddr = nullptr)
    {
        uint32_t p = 0;
        void *v = nullptr;
        HwBuffer *b = mfw_new_hw_buffer(size, &p, &v, 0);
        if (b) {
            EXPECT_NE(p, 0u);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(v), p);
            EXPECT_TRUE(in_phys(v, static_cast<size_t>(size)));
        }
        if (paddr)
            *paddr = p;
        return b;
    }

    std::string log_;
};

TEST_F(Pool, MemoryIsContiguousAndUsableByTheProcessor)
{
    uint32_t p = 0;
    void *v = nullptr;
    HwBuffer *b = mfw_new_hw_buffer(3 * 4096 + 5, &p, &v, 0);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(in_phys(v, 4 * 4096));
    memset(v, 0xa5, 4 * 4096);
    EXPECT_EQ(static_cast<uint8_t *>(phys_ptr(p, 4 * 4096))[4 * 4096 - 1], 0xa5);
    EXPECT_EQ(requests(kAlloc), 1);
    EXPECT_EQ(requests(kMap), 1);
    mfw_free_hw_buffer(b);
    EXPECT_EQ(requests(kFree), 1);
}

// Sizes that round to one page count share a zone: a buffer given back while another of the zone
// is lent serves the other size without a driver request.
TEST_F(Pool, PageRoundedSizesShareAZone)
{
    struct Case { int first, second; bool shared; };
    const Case cases[] = {{1, 4096, true}, {4096, 1, true}, {4097, 8192, true}, {4096, 4097, false},
                          {8193, 12288, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
        uint32_t pa = 0, pb = 0;
        HwBuffer *a = take(c.first, &pa);
        HwBuffer *keep = take(c.first);
        ASSERT_TRUE(a && keep);
        mfw_free_hw_buffer(a);
        int before = requests(kAlloc);
        HwBuffer *b = take(c.second, &pb);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b == a, c.shared);
        EXPECT_EQ(pb == pa, c.shared);
        EXPECT_EQ(requests(kAlloc) - before, c.shared ? 0 : 1);
        mfw_free_hw_buffer(b);
        mfw_free_hw_buffer(keep);
    }
}

TEST_F(Pool, IdleBufferIsReusedAndLastReturnReleasesTheZone)
{
    uint32_t pa = 0, pb = 0, pc = 0;
    HwBuffer *a = take(100000, &pa);
    HwBuffer *b = take(100000, &pb);
    ASSERT_TRUE(a && b);
    EXPECT_NE(pa, pb);
    EXPECT_EQ(requests(kAlloc), 2);

    mfw_free_hw_buffer(a);
    EXPECT_EQ(requests(kFree), 0);
    HwBuffer *c = take(100000, &pc);
    EXPECT_EQ(c, a);
    EXPECT_EQ(pc, pa);
    EXPECT_EQ(requests(kAlloc), 2);
    EXPECT_EQ(requests(kMap), 2);

    size_t used = phys_used();
    mfw_free_hw_buffer(c);
    mfw_free_hw_buffer(b);
    EXPECT_EQ(requests(kFree), 2);
    EXPECT_EQ(phys_used(), used - 2 * 102400);

    // The zone is gone: the same size asks the driver again.
    HwBuffer *d = take(100000);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(requests(kAlloc), 3);
    mfw_free_hw_buffer(d);
    EXPECT_EQ(requests(kFree), 3);
}

TEST_F(Pool, SingleBufferGivenBackIsReleasedAtOnce)
{
    HwBuffer *a = take(8192);
    ASSERT_NE(a, nullptr);
    mfw_free_hw_buffer(a);
    EXPECT_EQ(requests(kFree), 1);
    HwBuffer *b = take(8192);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(requests(kAlloc), 2);
    mfw_free_hw_buffer(b);
}

// Out of memory: the other zones' idle buffers go back to the driver, zones with lent buffers
// stay, and the request is tried once more.
TEST_F(Pool, OutOfMemoryRecyclesOtherZonesAndRetriesOnce)
{
    for (Fault kind : {Fault::Request, Fault::NoMemory}) {
        SCOPED_TRACE(static_cast<int>(kind));
        HwBuffer *idle4k = take(4096);
        HwBuffer *lent4k = take(4096);
        HwBuffer *idle16k = take(16384);
        HwBuffer *lent16k = take(16384);
        HwBuffer *lent8k = take(8192);
        ASSERT_TRUE(idle4k && lent4k && idle16k && lent16k && lent8k);
        mfw_free_hw_buffer(idle4k);
        mfw_free_hw_buffer(idle16k);
        int frees = requests(kFree), allocs = requests(kAlloc);

        ASSERT_TRUE(fault_set("mxc_ipua", kind, kAlloc, 1));
        testing::internal::CaptureStdout();
        HwBuffer *big = take(8192);
        std::string out = testing::internal::GetCapturedStdout();
        if (kind == Fault::NoMemory && out.empty() && big) {
            fault_clear();
            GTEST_SKIP() << "the IPU device does not simulate running out of memory";
        }
        ASSERT_NE(big, nullptr);
        EXPECT_NE(out.find("ioctl error, return -1\ncreate_hwbuf recycle\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("create_hwbuf error"), std::string::npos) << out;
        EXPECT_EQ(requests(kAlloc) - allocs, 2);
        EXPECT_EQ(requests(kFree) - frees, 2); // the idle 4096 and 16384 buffers

        // The 4096 zone lives on for its lent buffer, with an empty idle list.
        HwBuffer *again = take(4096);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(requests(kAlloc) - allocs, 3);

        frees = requests(kFree);
        for (HwBuffer *b : {again, lent4k, lent16k, lent8k, big})
            mfw_free_hw_buffer(b);
        EXPECT_EQ(requests(kFree) - frees, 5);
    }
}

TEST_F(Pool, SecondFailureGivesNullAndLeavesAddressesUntouched)
{
    HwBuffer *lent = take(4096);
    ASSERT_NE(lent, nullptr);
    ASSERT_TRUE(fault_set("mxc_ipua", Fault::Request, kAlloc, 2));
    uint32_t p = 0x1234;
    void *v = reinterpret_cast<void *>(0x5678);
    testing::internal::CaptureStdout();
    HwBuffer *b = mfw_new_hw_buffer(5000, &p, &v, 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(p, 0x1234u);
    EXPECT_EQ(v, reinterpret_cast<void *>(0x5678));
    EXPECT_NE(out.find("create_hwbuf error\ncan not create hwbuf for size 5000\nmfw_new_hw_buffer error\n"),
              std::string::npos)
        << out;

    // A failing map request counts the same as a failing allocation.
    ASSERT_TRUE(fault_set("mxc_ipua", Fault::Request, kMap, 2));
    EXPECT_EQ(mfw_new_hw_buffer(5000, &p, &v, 0), nullptr);

    // The empty zone was released again and the next request works.
    HwBuffer *c = take(5000);
    ASSERT_NE(c, nullptr);
    mfw_free_hw_buffer(c);
    mfw_free_hw_buffer(lent);
}

TEST_F(Pool, NullAndBadSizesAreRefused)
{
    mfw_free_hw_buffer(nullptr);
    uint32_t p = 7;
    for (int size : {0, -1, -4096}) {
        EXPECT_EQ(mfw_new_hw_buffer(size, &p, nullptr, 0), nullptr) << size;
        EXPECT_EQ(p, 7u);
    }
    EXPECT_EQ(requests(kAlloc), 0);
    EXPECT_EQ(requests(kFree), 0);
}

TEST_F(Pool, DeviceThatDoesNotOpenIsTriedAgain)
{
    ASSERT_TRUE(fault_set("mxc_ipua", Fault::Open, 0, 2));
    for (int i = 0; i < 2; i++) {
        testing::internal::CaptureStdout();
        HwBuffer *b = mfw_new_hw_buffer(4096, nullptr, nullptr, 0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(b, nullptr);
        mfw_free_hw_buffer(b);
        EXPECT_EQ(out,
                  "can not open memory device /dev/mxc_ipua\nmfw_new_hw_buffer error\n");
    }
    HwBuffer *b = take(4096);
    ASSERT_NE(b, nullptr);
    mfw_free_hw_buffer(b);
}

TEST_F(Pool, FailedReleaseRequestOnlyPrints)
{
    HwBuffer *a = take(4096);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(fault_set("mxc_ipua", Fault::Request, kFree, 1));
    testing::internal::CaptureStdout();
    mfw_free_hw_buffer(a);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("ioctl error, return -1"), std::string::npos);
    HwBuffer *b = take(4096);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, nullptr);
    mfw_free_hw_buffer(b);
}

TEST_F(Pool, DeconstructorGivesEveryZoneBack)
{
    size_t used = phys_used();
    HwBuffer *bufs[] = {take(4096), take(4096), take(8192), take(65536)};
    for (HwBuffer *b : bufs)
        ASSERT_NE(b, nullptr);
    mfw_free_hw_buffer(bufs[0]);
    hwbuffer_deconstructor();
    EXPECT_EQ(requests(kFree), 4);
    EXPECT_EQ(phys_used(), used);
    // The descriptor stays open and the pool starts afresh.
    HwBuffer *b = take(4096);
    ASSERT_NE(b, nullptr);
    mfw_free_hw_buffer(b);
}

// Allocation on one thread and release on others, as between the streaming threads.
TEST_F(Pool, ConcurrentUseKeepsTheZonesConsistent)
{
    size_t used = phys_used();
    constexpr int kThreads = 4, kRounds = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            HwBuffer *held[3] = {};
            for (int i = 0; i < kRounds; i++) {
                int slot = i % 3;
                mfw_free_hw_buffer(held[slot]);
                uint32_t p = 0;
                void *v = nullptr;
                held[slot] = mfw_new_hw_buffer(4096 * (1 + (i + t) % 3), &p, &v, 0);
                if (held[slot])
                    static_cast<uint8_t *>(v)[0] = static_cast<uint8_t>(t);
            }
            for (HwBuffer *b : held)
                mfw_free_hw_buffer(b);
        });
    }
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(phys_used(), used);
    EXPECT_EQ(requests(kAlloc), requests(kFree));
    EXPECT_EQ(requests(kAlloc), requests(kMap));
}

// The finaliser releases what is still lent when the process exits.
TEST_F(Pool, ProcessExitReleasesTheZones)
{
    size_t used = phys_used();
    pid_t child = fork();
    if (child == 0) {
        uint32_t p;
        void *v;
        bool ok = mfw_new_hw_buffer(4096, &p, &v, 0) && mfw_new_hw_buffer(20000, &p, &v, 0);
        exit(ok ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(requests(kFree), 2);
    EXPECT_EQ(phys_used(), used);
}

} // namespace
