// The VPU driver adapter: what each operation sends to the driver and what comes back. A recording
// device stands in for "/dev/mxc_vpu" and reads every argument through its packet word.
#include "host.h"
#include "video/vpu_if.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <functional>
#include <map>
#include <vector>

using namespace qovhost;

namespace {

// One recorded request. The packet is copied whole, and values holds the bytes each of its words
// pointed to.
struct Sent {
    unsigned long req;
    unsigned long arg;
    VpuArgPacket pkt;
    // The bytes are copied while the request runs because the words point at the adapter's own
    // arguments, which may be gone once the call returns.
    std::vector<std::vector<uint8_t>> values; // each argument, read through its word during the request
};

// Sizes of each request's arguments, as the driver reads them.
const std::map<unsigned long, std::vector<size_t>> kArgSizes = {
    {0x5601, {sizeof(int)}},
    {0x5602, {sizeof(DecHandle), sizeof(int)}},
    {0x5603, {sizeof(void *)}},
    {0x5604, {sizeof(void *), sizeof(void *)}},
    {0x5606, {sizeof(DecHandle)}},
    {0x5607, {sizeof(DecHandle), sizeof(int)}},
    {0x5608, {sizeof(DecHandle), sizeof(void *)}},
    {0x5609, {sizeof(DecHandle), sizeof(void *), sizeof(int), sizeof(int), sizeof(void *)}},
    {0x560b, {sizeof(DecHandle), sizeof(void *), sizeof(void *), sizeof(void *)}},
    {0x560c, {sizeof(DecHandle), sizeof(uint32_t)}},
    {0x560d, {sizeof(DecHandle), sizeof(void *)}},
    {0x560e, {sizeof(DecHandle), sizeof(void *)}},
    {0x560f, {sizeof(DecHandle)}},
    {0x5610, {sizeof(DecHandle), sizeof(int)}},
    {0x5611, {sizeof(DecHandle), sizeof(CodecCommand), sizeof(void *)}},
    {0x5612, {sizeof(void *)}},
    {0x5613, {sizeof(void *)}},
    {0x5614, {sizeof(void *)}},
    {0x5618, {sizeof(void *)}},
    {0x5619, {sizeof(void *)}},
    {0x561e, {sizeof(uintptr_t), sizeof(uintptr_t), sizeof(int)}},
};
// Kept outside the device object because a new device is created at each open, while the tests
// look at the requests after the call and across opens.
std::vector<Sent> g_sent;
// A request without an entry here succeeds with 0, so a test scripts just the results it cares
// about.
std::map<unsigned long, long> g_result; // scripted results per request

// Stands in for the driver: it records every request, including those scripted to fail, and does
// none of the work asked for.
struct RecordingVpu : Device {
    long ioctl(unsigned long req, unsigned long arg) override
    {
        Sent s{req, arg, {}, {}};
        auto sizes = kArgSizes.find(req);
        // A zero argument means no packet, and a request missing from the size table is recorded
        // without values, so nothing is dereferenced in either case.
        if (arg && sizes != kArgSizes.end()) {
            memcpy(&s.pkt, reinterpret_cast<const void *>(arg), sizeof s.pkt);
            for (size_t i = 0; i < sizes->second.size(); i++) {
                // A word holds the address of an argument, not the argument itself. For 0x5608,
                // word 1 leads to a variable whose value is the caller's DecInitialInfo pointer,
                // so the bytes saved are that pointer and not the structure behind it.
                const auto *p = reinterpret_cast<const uint8_t *>(s.pkt.word[i]);
                s.values.emplace_back(p, p + sizes->second[i]);
            }
        }
        g_sent.push_back(s);
        // Uses find and not the index operator, which would insert an entry for each request that
        // has no script.
        auto it = g_result.find(req);
        return it == g_result.end() ? 0 : it->second;
    }
};

// Value of argument I of the last request, read through its word as the driver does.
template <class T>
T arg(int i)
{
    // Zero is returned when the argument was not recorded, so the test goes on after the failure
    // is reported instead of reading past the end.
    T v{};
    const Sent &s = g_sent.back();
    // The sizes must agree exactly: asking for a pointer where the table lists an int is reported
    // as not read, even if the index is valid.
    if (static_cast<size_t>(i) < s.values.size() && s.values[static_cast<size_t>(i)].size() == sizeof v)
        memcpy(&v, s.values[static_cast<size_t>(i)].data(), sizeof v);
    else
        ADD_FAILURE() << "argument " << i << " not read";
    return v;
}

class VpuIf : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The factory runs at each open of this path and returns a fresh device; the fixture keeps
        // no pointer to it.
        register_device("/dev/mxc_vpu", [](const char *) -> Device * { return new RecordingVpu; });
        fault_clear();
        // Closes a descriptor that an earlier test may have left open, so that every test starts
        // with vpu_fd at -1. The records are cleared after this step so that nothing done while
        // closing counts as the test's own.
        vpu_UnInit();
        g_sent.clear();
        g_result.clear();
    }
    // Runs even after a failed assertion, so tests may return early without closing the device
    // themselves.
    void TearDown() override { vpu_UnInit(); }
};

// One descriptor per process, shared by its users: the last vpu_UnInit closes it.
TEST_F(VpuIf, InitOpensOnceAndTheLastUnInitCloses)
{
    EXPECT_EQ(system_rev >> 12, 0x63u);
    EXPECT_EQ(vpu_fd, -1);
    ASSERT_EQ(vpu_Init(nullptr), 0);
    int fd = vpu_fd;
    EXPECT_GE(fd, 0);
    ASSERT_EQ(vpu_Init(nullptr), 0); // a second user shares the first descriptor
    EXPECT_EQ(vpu_fd, fd);
    vpu_UnInit();
    EXPECT_EQ(vpu_fd, fd) << "the first user to go must not close the device under the second";
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "descriptor still open";
    vpu_UnInit();
    EXPECT_EQ(vpu_fd, -1);
    vpu_UnInit(); // while closed: nothing changes, and no user is owed
    EXPECT_EQ(vpu_fd, -1);
    ASSERT_EQ(vpu_Init(nullptr), 0);
    EXPECT_GE(vpu_fd, 0);
    vpu_UnInit();
    EXPECT_EQ(vpu_fd, -1) << "an unload while closed must not count";
}

TEST_F(VpuIf, InitFailsWhenTheDeviceDoesNotOpen)
{
    // The fault makes the open itself fail, so no device is created and vpu_fd keeps its closed
    // value.
    fault_set("mxc_vpu", Fault::Open);
    EXPECT_EQ(vpu_Init(nullptr), -1);
    EXPECT_EQ(vpu_fd, -1);
    // Requests while closed fail at the device-control call.
    DecHandle h = nullptr;
    EXPECT_LT(vpu_DecClose(h), 0);
    // A busy query that cannot reach the driver must give a nonzero answer, so a caller that tests
    // for zero does not take a closed VPU for an idle one.
    EXPECT_NE(vpu_IsBusy(), 0);
    EXPECT_TRUE(g_sent.empty());
}

TEST_F(VpuIf, EveryOperationSendsTheAddressesOfItsArguments)
{
    ASSERT_EQ(vpu_Init(nullptr), 0);
    // The handle is an arbitrary number. It is only passed through and compared, so it never has
    // to point to a real decoder.
    auto h = reinterpret_cast<DecHandle>(0x1234);
    DecHandle out_handle = nullptr;
    DecOpenParam op{};
    DecInitialInfo info{};
    DecParam param{};
    DecOutputInfo oi{};
    vpu_versioninfo ver{};
    PhysicalAddress rd = 0, wr = 0;
    uint32_t space = 0;
    VpuMemDesc mem{};
    int cmd_param = 0;

    // One row per operation: call makes the request with known arguments, and check then looks at
    // what the device recorded for it.
    struct Case {
        const char *name;
        unsigned long req;
        std::function<int()> call;
        std::function<void()> check;
    };
    // The lambdas capture the locals above by reference, so the addresses they pass and the
    // addresses they expect are the same objects, and the table must not outlive them.
    std::vector<Case> cases = {
        {"WaitForInt", 0x5601, [] { return vpu_WaitForInt(200); }, [] { EXPECT_EQ(arg<int>(0), 200); }},
        {"SWReset", 0x5602, [&] { return vpu_SWReset(h, 0); },
         [&] { EXPECT_EQ(arg<DecHandle>(0), h); EXPECT_EQ(arg<int>(1), 0); }},
        {"GetVersionInfo", 0x5603, [&] { return vpu_GetVersionInfo(&ver); }, [&] { EXPECT_EQ(arg<vpu_versioninfo *>(0), &ver); }},
        {"DecOpen", 0x5604, [&] { return vpu_DecOpen(&out_handle, &op); },
         [&] { EXPECT_EQ(arg<DecHandle *>(0), &out_handle); EXPECT_EQ(arg<DecOpenParam *>(1), &op); }},
        {"DecClose", 0x5606, [&] { return vpu_DecClose(h); }, [&] { EXPECT_EQ(arg<DecHandle>(0), h); }},
        {"DecSetEscSeqInit", 0x5607, [&] { return vpu_DecSetEscSeqInit(h, 1); },
         [&] { EXPECT_EQ(arg<DecHandle>(0), h); EXPECT_EQ(arg<int>(1), 1); }},
        {"DecGetInitialInfo", 0x5608, [&] { return vpu_DecGetInitialInfo(h, &info); },
         [&] { EXPECT_EQ(arg<DecInitialInfo *>(1), &info); }},
        {"DecGetBitstreamBuffer", 0x560b, [&] { return vpu_DecGetBitstreamBuffer(h, &rd, &wr, &space); },
         [&] {
             EXPECT_EQ(arg<PhysicalAddress *>(1), &rd);
             EXPECT_EQ(arg<PhysicalAddress *>(2), &wr);
             EXPECT_EQ(arg<uint32_t *>(3), &space);
         }},
        {"DecUpdateBitstreamBuffer", 0x560c, [&] { return vpu_DecUpdateBitstreamBuffer(h, 777); },
         [&] { EXPECT_EQ(arg<uint32_t>(1), 777u); }},
        {"DecStartOneFrame", 0x560d, [&] { return vpu_DecStartOneFrame(h, &param); },
         [&] { EXPECT_EQ(arg<DecParam *>(1), &param); }},
        {"DecGetOutputInfo", 0x560e, [&] { return vpu_DecGetOutputInfo(h, &oi); },
         [&] { EXPECT_EQ(arg<DecOutputInfo *>(1), &oi); }},
        {"DecBitBufferFlush", 0x560f, [&] { return vpu_DecBitBufferFlush(h); }, [&] { EXPECT_EQ(arg<DecHandle>(0), h); }},
        {"DecClrDispFlag", 0x5610, [&] { return vpu_DecClrDispFlag(h, 5); }, [&] { EXPECT_EQ(arg<int>(1), 5); }},
        {"DecGiveCommand", 0x5611, [&] { return vpu_DecGiveCommand(h, 9, &cmd_param); },
         [&] { EXPECT_EQ(arg<CodecCommand>(1), 9); EXPECT_EQ(arg<void *>(2), &cmd_param); }},
        {"IOGetPhyMem", 0x5612, [&] { return IOGetPhyMem(&mem); }, [&] { EXPECT_EQ(arg<VpuMemDesc *>(0), &mem); }},
        {"IOFreePhyMem", 0x5613, [&] { return IOFreePhyMem(&mem); }, [&] { EXPECT_EQ(arg<VpuMemDesc *>(0), &mem); }},
        {"IOPhyMemCheck", 0x5614, [&] { return IOPhyMemCheck(0x20000000, "bs"); },
         [&] { EXPECT_STREQ(arg<const char *>(0), "bs"); }},
        {"IOGetVirtMem", 0x5618, [&] { return IOGetVirtMem(&mem); }, [&] { EXPECT_EQ(arg<VpuMemDesc *>(0), &mem); }},
        {"IOFreeVirtMem", 0x5619, [&] { return IOFreeVirtMem(&mem); }, [&] { EXPECT_EQ(arg<VpuMemDesc *>(0), &mem); }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts with an empty record, so the count below covers its own call and arg
        // reads that call's request.
        g_sent.clear();
        // The code depends on the low byte of the request: 0x5601 gives -1 - 100 = -101 and 0x5612
        // gives -18 - 100 = -118. A result taken from another request would therefore not match.
        g_result[c.req] = -(static_cast<long>(c.req) & 0xff) - 100; // a distinct driver code
        EXPECT_EQ(c.call(), -(static_cast<int>(c.req) & 0xff) - 100) << "result passed back unchanged";
        // Asserted, not just expected, because the next lines index the first record.
        ASSERT_EQ(g_sent.size(), 1u);
        EXPECT_EQ(g_sent[0].req, c.req);
        EXPECT_NE(g_sent[0].arg, 0u);
        c.check();
    }
    // The memory calls hand the driver the address of this structure, so its size is part of the
    // interface and must not change with the build.
    EXPECT_EQ(sizeof(VpuMemDesc), 16u);
}

TEST_F(VpuIf, RegisterFrameBufferSendsFiveArguments)
{
    ASSERT_EQ(vpu_Init(nullptr), 0);
    auto h = reinterpret_cast<DecHandle>(0x42);
    FrameBuffer fbs[3]{};
    DecBufInfo bi{};
    // The count 3 and the value 320 differ, so swapping the two int arguments would show up in the
    // checks below.
    ASSERT_EQ(vpu_DecRegisterFrameBuffer(h, fbs, 3, 320, &bi), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].req, 0x5609u);
    EXPECT_EQ(arg<DecHandle>(0), h);
    EXPECT_EQ(arg<FrameBuffer *>(1), fbs);
    EXPECT_EQ(arg<int>(2), 3);
    EXPECT_EQ(arg<int>(3), 320);
    EXPECT_EQ(arg<DecBufInfo *>(4), &bi);
}

TEST_F(VpuIf, IsBusySendsNoPacket)
{
    ASSERT_EQ(vpu_Init(nullptr), 0);
    // Scripting 1 proves that the answer comes from the driver, since an unscripted request would
    // return 0.
    g_result[0x5600] = 1;
    EXPECT_EQ(vpu_IsBusy(), 1);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].req, 0x5600u);
    // With no packet there are no recorded values, so this test looks at the record directly and
    // does not use arg.
    EXPECT_EQ(g_sent[0].arg, 0u);
}

TEST_F(VpuIf, StartOneFramePassesDriverCodes)
{
    ASSERT_EQ(vpu_Init(nullptr), 0);
    DecParam p{};
    // Negative codes and zero must all come back as they are, because the caller has to tell the
    // driver's different answers apart.
    for (long code : {-19L, -20L, 0L}) {
        g_result[0x560d] = code;
        EXPECT_EQ(vpu_DecStartOneFrame(nullptr, &p), code);
    }
}

TEST_F(VpuIf, PhyMemcpyCopiesItselfWhileClosedAndAsksTheDriverWhileOpen)
{
    char src[8] = "abcdefg", dst[8] = {};
    // The arguments are destination, source and size. The 8 bytes are the seven letters and the
    // terminating zero, which the string comparison needs.
    vpu_phy_memcpy(reinterpret_cast<uintptr_t>(dst), reinterpret_cast<uintptr_t>(src), 8);
    EXPECT_STREQ(dst, "abcdefg");
    EXPECT_TRUE(g_sent.empty());

    ASSERT_EQ(vpu_Init(nullptr), 0);
    // A second, zeroed target is needed because the first already holds the text and could not
    // show whether the adapter copied again.
    char dst2[8] = {};
    vpu_phy_memcpy(reinterpret_cast<uintptr_t>(dst2), reinterpret_cast<uintptr_t>(src), 8);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].req, 0x561eu);
    EXPECT_EQ(arg<uintptr_t>(0), reinterpret_cast<uintptr_t>(dst2));
    EXPECT_EQ(arg<uintptr_t>(1), reinterpret_cast<uintptr_t>(src));
    EXPECT_EQ(arg<int>(2), 8);
    EXPECT_EQ(dst2[0], 0) << "the recording driver copies nothing: the adapter did not copy itself";
}

TEST_F(VpuIf, EncoderEntryPointsAnswerZeroWithoutRequests)
{
    // The closed pass comes first and the device is opened in the second, so both states are
    // covered without closing in between.
    for (bool open : {false, true}) {
        if (open) {
            ASSERT_EQ(vpu_Init(nullptr), 0);
        }
        // Cleared after the open, so that only requests made by the encoder calls below could make
        // the final check fail.
        g_sent.clear();
        EncHandle h = nullptr;
        EXPECT_EQ(vpu_EncOpen(&h, nullptr), 0);
        // Uses whatever handle the open left behind; the answer must be 0 although no encoder was
        // created.
        EXPECT_EQ(vpu_EncClose(h), 0);
        EXPECT_EQ(vpu_EncGetInitialInfo(h, nullptr), 0);
        EXPECT_EQ(vpu_EncRegisterFrameBuffer(h, nullptr, 0, 0, 0), 0);
        EXPECT_EQ(vpu_EncStartOneFrame(h, nullptr), 0);
        EXPECT_EQ(vpu_EncGetOutputInfo(h, nullptr), 0);
        EXPECT_EQ(vpu_EncGiveCommand(h, 0, nullptr), 0);
        EXPECT_TRUE(g_sent.empty());
    }
}

} // namespace
