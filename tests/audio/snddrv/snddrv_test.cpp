// The simulated sound driver through the service calls: pacing, delay, underrun, wait and
// try-again, capabilities, capture formats, one user per instance, argument checks.
#include "../audio_test_util.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "audio/snddrv_pcm.h"
#include "snd_host.h"
#include <tk/tkse.h>

using namespace qovtest;
using Clock = std::chrono::steady_clock;

namespace {

// Drives a simulated PCM output device through its C calls and compares the results, the driver's
// own counters and a WAV capture with what the clock and the written samples predict. setup()
// opens the device, negotiates the hardware parameters, then the software ones, and leaves the
// granted sizes in buffer_ and period_. The open handle lives in h_, where zero means closed, so a
// test that closes the device itself must clear it before TearDown runs. Tests that change the
// capabilities do so before the open.
class SndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qovhost::fault_clear();
        unsetenv("QOV_SND_CAPS");
        // The capability file outlives the test that writes it, so it is removed here; otherwise
        // its limits would carry over to the next test that opens the device.
        unlink((qovhost::ns_dir() + "/snd/caps").c_str());
        setenv("QOV_SND_CAPTURE", (qovhost::ns_dir() + "/snd_capture.wav").c_str(), 1);
    }
    void TearDown() override
    {
        if (h_)
            snddrv_pcm_close(h_);
        unsetenv("QOV_SND_CAPS");
    }

    // Opens and installs FORMAT, RATE, CHANNELS with the given times; start at THRESHOLD frames.
    void setup(uint32_t format, uint32_t rate, uint32_t channels, uint32_t buffer_us, uint32_t period_us,
               uint32_t threshold)
    {
        // The ASSERT macros return only from this helper, so after a failed step the calling test
        // still runs on with whatever handle and sizes it has.
        ASSERT_EQ(snddrv_pcm_open(&h_, "default", 1, 0), 0);
        snddrv_pcm_hw_params_t hw{};
        ASSERT_EQ(snddrv_pcm_get_hw_params(h_, &hw), 0);
        ASSERT_EQ(snddrv_pcm_hw_params_set_format(h_, &hw, format), 0);
        ASSERT_EQ(snddrv_pcm_hw_params_set_channels(h_, &hw, channels), 0);
        // The call writes the rate it settled on back through the pointer. A copy keeps the
        // requested value for the comparison below, which rejects a rate that is merely close.
        uint32_t r = rate;
        ASSERT_EQ(snddrv_pcm_hw_params_set_rate_near(h_, &hw, &r, nullptr), 0);
        ASSERT_EQ(r, rate);
        ASSERT_EQ(snddrv_pcm_hw_params_set_buffer_time_near(h_, &hw, &buffer_us, nullptr), 0);
        ASSERT_EQ(snddrv_pcm_hw_params_set_period_time_near(h_, &hw, &period_us, nullptr), 0);
        ASSERT_EQ(snddrv_pcm_set_hw_params(h_, &hw), 0);
        ASSERT_EQ(snddrv_pcm_hw_params_get_buffer_size(&hw, &buffer_), 0);
        ASSERT_EQ(snddrv_pcm_hw_params_get_period_size(&hw, &period_, nullptr), 0);
        snddrv_pcm_sw_params_t sw{};
        ASSERT_EQ(snddrv_pcm_get_sw_params(h_, &sw), 0);
        ASSERT_EQ(snddrv_pcm_sw_params_set_start_threshold(h_, &sw, threshold), 0);
        // With one period as the minimum, snddrv_pcm_wait() returns once that many frames are
        // free, which the timing tests count on.
        ASSERT_EQ(snddrv_pcm_sw_params_set_avail_min(h_, &sw, period_), 0);
        ASSERT_EQ(snddrv_pcm_set_sw_params(h_, &sw), 0);
    }

    // Folds two results into one number: a negative value is the driver's error code, anything
    // else the delay in frames.
    int32_t delay()
    {
        int32_t d = -1;
        int32_t r = snddrv_pcm_get_delay(h_, &d);
        return r < 0 ? r : d;
    }

    snddrv_pcm_t h_ = 0;
    uint32_t buffer_ = 0, period_ = 0;
};

constexpr uint32_t kS16 = SNDDRV_PCM_FORMAT_S16_LE;

} // namespace

TEST_F(SndTest, ConsumesAtTheSampleRate)
{
    // A 500 ms queue, so that a slow machine does not starve it.
    setup(kS16, 48000, 2, 500000, 10000, 1);
    EXPECT_EQ(buffer_, 24000u);
    EXPECT_EQ(period_, 480u);
    std::vector<int16_t> buf(24480 * 2, 100);
    // A write takes what fits; the device starts at the end of it.
    ASSERT_EQ(snddrv_pcm_writei(h_, buf.data(), 24480), 24000);
    auto t0 = Clock::now();
    // Feed one period whenever there is room, for one second.
    uint64_t fed = 24000;
    while (Clock::now() - t0 < std::chrono::seconds(1)) {
        ASSERT_EQ(snddrv_pcm_wait(h_, 1000), 0);
        int32_t n = snddrv_pcm_writei(h_, buf.data(), 480);
        ASSERT_GT(n, 0);
        fed += n;
    }
    // The time is read before the counters, so played may run slightly ahead of it; the tolerance
    // takes that up. After exactly one second it is 960 + 960 = 1920 frames either way around
    // 48000.
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    auto st = qovhost::snd::stats();
    EXPECT_EQ(st.xruns, 0u);
    EXPECT_EQ(st.written, fed);
    // Played what the clock says (within 20 ms and 2 %); the queue never held more than the buffer.
    EXPECT_NEAR(double(st.played), secs * 48000, 960 + secs * 48000 * 0.02);
    EXPECT_LE(st.written - st.played, 24000u);
    int32_t d = delay();
    EXPECT_GE(d, 0);
    EXPECT_LE(d, 24000);
}

TEST_F(SndTest, StarvedDeviceUnderrunsUntilPrepare)
{
    setup(kS16, 48000, 2, 100000, 10000, 1);
    std::vector<int16_t> buf(480 * 2, 5);
    ASSERT_EQ(snddrv_pcm_writei(h_, buf.data(), 480), 480);
    g_usleep(30000);   // 10 ms of sound, 30 ms of time
    // The queue ran dry about 20 ms ago, and from then on the write, the wait and the delay query
    // give the same error instead of restarting the device.
    EXPECT_EQ(snddrv_pcm_writei(h_, buf.data(), 480), SNDDRV_E_XRUN);
    EXPECT_EQ(snddrv_pcm_wait(h_, 10), SNDDRV_E_XRUN);
    EXPECT_EQ(delay(), SNDDRV_E_XRUN);
    auto st = qovhost::snd::stats();
    // One underrun counts once, however many calls report it, and the refused write adds nothing
    // to what was played.
    EXPECT_EQ(st.xruns, 1u);
    EXPECT_EQ(st.played, 480u);
    ASSERT_EQ(snddrv_pcm_prepare(h_), 0);
    EXPECT_EQ(delay(), 0);
    EXPECT_EQ(snddrv_pcm_writei(h_, buf.data(), 480), 480);
}

TEST_F(SndTest, WaitTimesOutWhileTheDeviceHasNotStarted)
{
    // Starts at a full buffer; with less than a period free and not started, nothing drains.
    setup(kS16, 48000, 2, 100000, 10000, 4800);
    std::vector<int16_t> buf(4800 * 2, 1);
    // 4500 of 4800 frames leave 300 free, less than the 480 the wait asks for, and the start
    // threshold of 4800 is not reached, so the wait can only time out.
    ASSERT_EQ(snddrv_pcm_writei(h_, buf.data(), 4500), 4500);
    auto t0 = Clock::now();
    EXPECT_EQ(snddrv_pcm_wait(h_, 20), SNDDRV_E_TMOUT);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(20));
    EXPECT_EQ(delay(), 4500);
    // The rest starts it; a wait then returns once a period is free.
    ASSERT_EQ(snddrv_pcm_writei(h_, buf.data(), 800), 300);
    // The 300 frames that fitted brought the queue to 4800 and started the device just before this
    // reading. One period lasts 10 ms; the lower bound of 9 allows for that small gap.
    t0 = Clock::now();
    EXPECT_EQ(snddrv_pcm_wait(h_, 100), 0);
    auto waited = Clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(9));
    EXPECT_LT(waited, std::chrono::milliseconds(60));
}

TEST_F(SndTest, DelayAnswersDuringAWaitOnAnotherThread)
{
    setup(kS16, 48000, 2, 100000, 10000, 1);
    std::vector<int16_t> buf(4800 * 2, 1);
    ASSERT_EQ(snddrv_pcm_writei(h_, buf.data(), 4800), 4800);
    std::atomic<bool> stop{false};
    std::atomic<int> answers{0};
    std::atomic<int32_t> last{-1};
    std::thread t([&] {
        while (!stop) {
            // Asks without a pause. If the wait held a lock that the delay query needs, hardly any
            // answers would come in while it blocks.
            int32_t d = delay();
            if (d >= 0) {
                answers++;
                last = d;
            }
        }
    });
    // A wait of about one period, and a write, while the other thread asks.
    EXPECT_EQ(snddrv_pcm_wait(h_, 100), 0);
    int after_wait = answers;
    EXPECT_GT(snddrv_pcm_writei(h_, buf.data(), 480), 0);
    stop = true;
    t.join();
    EXPECT_GT(after_wait, 10);
    EXPECT_GT(last.load(), 0);
    EXPECT_LE(last.load(), 4800);
}

TEST_F(SndTest, OneUserPerInstanceAcrossProcesses)
{
    ASSERT_EQ(snddrv_pcm_open(&h_, "default", 1, 0), 0);
    snddrv_pcm_t other = 0;
    EXPECT_EQ(snddrv_pcm_open(&other, "default", 1, 0), SNDDRV_E_BUSY);
    pid_t child = fork();
    // The child tries with a handle of its own and passes the verdict on as its exit status.
    // _exit() skips the exit handlers and static destructors inherited from the test program.
    if (child == 0) {
        snddrv_pcm_t h = 0;
        _exit(snddrv_pcm_open(&h, "default", 1, 0) == SNDDRV_E_BUSY ? 0 : 1);
    }
    int st = 0;
    waitpid(child, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 0) << "another process opened a busy device";
    EXPECT_EQ(snddrv_pcm_close(h_), 0);
    h_ = 0;
    child = fork();
    if (child == 0) {
        snddrv_pcm_t h = 0;
        _exit(snddrv_pcm_open(&h, "default", 1, 0) == 0 ? 0 : 1);
    }
    waitpid(child, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 0) << "the device stayed busy after close";
}

TEST_F(SndTest, CapabilitiesFromInstanceFileThenEnvironment)
{
    {
        std::filesystem::create_directories(qovhost::ns_dir() + "/snd"); // a fresh instance has none
        FILE *f = fopen((qovhost::ns_dir() + "/snd/caps").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("# test device\nrate_min=1000\nchannels_max=4 formats=0x404\nbogus=1 rate_max=abc\n", f);
        fclose(f);
    }
    setenv("QOV_SND_CAPS", "channels_max=6,channels_min=-1", 1);
    ASSERT_EQ(snddrv_pcm_open(&h_, "default", 1, 0), 0);
    snddrv_pcm_hw_params_t hw{};
    ASSERT_EQ(snddrv_pcm_get_hw_params(h_, &hw), 0);
    uint32_t rmin = 0, rmax = 0, mask = 0;
    int32_t cmin = 0, cmax = 0;
    ASSERT_EQ(snddrv_pcm_hw_params_get_rate_min(&hw, &rmin, nullptr), 0);
    ASSERT_EQ(snddrv_pcm_hw_params_get_rate_max(&hw, &rmax, nullptr), 0);
    ASSERT_EQ(snddrv_pcm_hw_params_get_channels_min(&hw, &cmin), 0);
    ASSERT_EQ(snddrv_pcm_hw_params_get_channels_max(&hw, &cmax), 0);
    ASSERT_EQ(snddrv_pcm_hw_params_get_format_mask(&hw, &mask), 0);
    EXPECT_EQ(rmin, 1000u);
    EXPECT_EQ(rmax, 192000u);   // the bad value left the default
    EXPECT_EQ(cmin, -1);
    EXPECT_EQ(cmax, 6);
    EXPECT_EQ(mask, 0x404u);
    EXPECT_NE(snddrv_pcm_hw_params_test_format_mask(&mask, SNDDRV_PCM_FORMAT_S32_LE), 0);
    EXPECT_EQ(snddrv_pcm_hw_params_test_format_mask(&mask, SNDDRV_PCM_FORMAT_S8), 0);
    EXPECT_EQ(snddrv_pcm_hw_params_test_format_mask(&mask, 0), 0);
    // Refused values.
    EXPECT_EQ(snddrv_pcm_hw_params_set_format(h_, &hw, SNDDRV_PCM_FORMAT_S8), SNDDRV_E_PAR);
    EXPECT_EQ(snddrv_pcm_hw_params_set_channels(h_, &hw, 7), SNDDRV_E_PAR);
    uint32_t r = 500;
    ASSERT_EQ(snddrv_pcm_hw_params_set_rate_near(h_, &hw, &r, nullptr), 0);
    EXPECT_EQ(r, 1000u);
    uint32_t bt = 3000000;
    EXPECT_EQ(snddrv_pcm_hw_params_set_buffer_time_near(h_, &hw, &bt, nullptr), SNDDRV_E_PAR);
}

TEST(SndFormats, BuildLinearFormat)
{
    struct Row { int depth, width, is_unsigned, big_endian; uint32_t code; };
    // Codes written as numbers pin the values themselves. An 8-bit sample gets its code with the
    // big-endian flag set too. A depth of 20, a depth larger than its width and a depth of zero
    // give 0.
    const Row rows[] = {
        {8, 8, 0, 0, 0x1}, {16, 16, 0, 0, 0x4}, {24, 32, 0, 0, 0x40}, {24, 24, 0, 0, 0x4000},
        {32, 32, 0, 0, 0x400}, {8, 8, 1, 1, SNDDRV_PCM_FORMAT_U8}, {16, 16, 1, 1, SNDDRV_PCM_FORMAT_U16_BE},
        {24, 32, 0, 1, SNDDRV_PCM_FORMAT_S24_BE}, {20, 32, 0, 0, 0}, {16, 8, 0, 0, 0}, {0, 0, 0, 0, 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(snddrv_pcm_build_linear_format(r.depth, r.width, r.is_unsigned, r.big_endian), r.code)
            << r.depth << "/" << r.width << " u" << r.is_unsigned << " be" << r.big_endian;
}

// The raw bytes handed to the driver, and the sample size and data the WAV file must then hold.
// name ends the test's name, so it has to be unique.
struct CaptureCase {
    const char *name;
    uint32_t format;
    std::vector<uint8_t> in;     // one mono frame after another
    uint16_t bits;
    std::vector<uint8_t> out;    // WAV samples
};

class SndCaptureTest : public SndTest, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(SndCaptureTest, CaptureHoldsThePlayedSamplesAsWav)
{
    const CaptureCase &c = GetParam();
    // Sets format bits 0 to 17 before the open inside setup(), because a format missing from the
    // mask would be refused there.
    setenv("QOV_SND_CAPS", "formats=0x3ffff", 1);
    setup(c.format, 8000, 1, 100000, 10000, 1);
    size_t width = 0;
    // Bytes of one mono sample, from which the frame count follows: four bytes of 16-bit input are
    // 2 frames. 24 bits in a 32-bit word fall under the default.
    switch (c.format) {
    case SNDDRV_PCM_FORMAT_S8: case SNDDRV_PCM_FORMAT_U8: width = 1; break;
    case SNDDRV_PCM_FORMAT_S16_LE: case SNDDRV_PCM_FORMAT_U16_BE: width = 2; break;
    case SNDDRV_PCM_FORMAT_S24_3BE: width = 3; break;
    default: width = 4;
    }
    uint32_t frames = uint32_t(c.in.size() / width);
    ASSERT_EQ(snddrv_pcm_writei(h_, c.in.data(), frames), int32_t(frames));
    g_usleep(20000);   // played and underrun
    ASSERT_EQ(snddrv_pcm_close(h_), 0);
    h_ = 0;
    Wav w;
    ASSERT_TRUE(read_wav(qovhost::snd::capture_path(), w));
    EXPECT_EQ(w.format, 1);
    EXPECT_EQ(w.rate, 8000u);
    EXPECT_EQ(w.channels, 1);
    EXPECT_EQ(w.bits, c.bits);
    EXPECT_EQ(w.declared, c.out.size());
    EXPECT_EQ(w.data, c.out);
}

// WAV keeps 8-bit samples unsigned and wider ones signed with the low byte first. So signed 8-bit
// 0xff (-1) gains 0x80 and becomes 0x7f; unsigned big-endian 0x8001 loses 0x8000 and becomes
// 0x0001, stored 01 00; and 24-bit 0x800001 in a 32-bit word moves up 8 bits to 0x80000100, stored
// 00 01 00 80.
INSTANTIATE_TEST_SUITE_P(
    Capture, SndCaptureTest,
    ::testing::Values(
        CaptureCase{"s16le", SNDDRV_PCM_FORMAT_S16_LE, {0x01, 0x80, 0xff, 0x7f}, 16, {0x01, 0x80, 0xff, 0x7f}},
        CaptureCase{"s8_to_unsigned", SNDDRV_PCM_FORMAT_S8, {0x00, 0xff, 0x7f}, 8, {0x80, 0x7f, 0xff}},
        CaptureCase{"u8", SNDDRV_PCM_FORMAT_U8, {0x00, 0x80}, 8, {0x00, 0x80}},
        CaptureCase{"u16be", SNDDRV_PCM_FORMAT_U16_BE, {0x80, 0x01, 0x00, 0x00}, 16, {0x01, 0x00, 0x00, 0x80}},
        // 24 bits in 32 become 32-bit samples.
        CaptureCase{"s24_in_32", SNDDRV_PCM_FORMAT_S24_LE, {0xff, 0xff, 0xff, 0x00, 0x01, 0x00, 0x80, 0x00}, 32,
                    {0x00, 0xff, 0xff, 0xff, 0x00, 0x01, 0x00, 0x80}},
        CaptureCase{"s24_3be", SNDDRV_PCM_FORMAT_S24_3BE, {0x80, 0x00, 0x01}, 24, {0x01, 0x00, 0x80}},
        CaptureCase{"s32le", SNDDRV_PCM_FORMAT_S32_LE, {1, 2, 3, 4}, 32, {1, 2, 3, 4}}),
    [](const auto &i) { return std::string(i.param.name); });

// Without $QOV_SND_CAPTURE nothing is captured: the instance's sound directory gets no file but
// the device's lock.
TEST_F(SndTest, CapturesOnlyWhenAsked)
{
    unsetenv("QOV_SND_CAPTURE");
    EXPECT_EQ(qovhost::snd::capture_path(), "");
    setup(kS16, 8000, 1, 100000, 10000, 1);
    std::vector<int16_t> buf(400, 1000);
    ASSERT_EQ(snddrv_pcm_writei(h_, buf.data(), 400), 400);
    g_usleep(60000);   // played and underrun
    ASSERT_EQ(snddrv_pcm_drop(h_), 0);
    ASSERT_EQ(snddrv_pcm_close(h_), 0);
    h_ = 0;
    EXPECT_GE(qovhost::snd::stats().played, 400u);
    std::vector<std::string> files;
    for (const auto &e : std::filesystem::directory_iterator(qovhost::ns_dir() + "/snd"))
        files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"pcm.lock"});
}

TEST_F(SndTest, BadCallsAreRefused)
{
    intptr_t pk[4] = {};
    // Wrong argument count, unknown function, no block.
    EXPECT_EQ(tkse_ext_svc(SNDDRV_FNCD(SNDDRV_FN_PCM_CLOSE, 2), pk), SNDDRV_E_PAR);
    EXPECT_EQ(tkse_ext_svc(SNDDRV_FNCD(29, 1), pk), SNDDRV_E_PAR);
    EXPECT_EQ(tkse_ext_svc(SNDDRV_FNCD(SNDDRV_FN_PCM_PREPARE, 1), nullptr), SNDDRV_E_PAR);
    // Handles that are not open.
    EXPECT_EQ(snddrv_pcm_prepare(0), SNDDRV_E_ID);
    EXPECT_EQ(snddrv_pcm_close(12345), SNDDRV_E_ID);
    // Open: null handle, unknown device, other stream words.
    EXPECT_EQ(snddrv_pcm_open(nullptr, "default", 1, 0), SNDDRV_E_PAR);
    EXPECT_EQ(snddrv_pcm_open(&h_, "hw:9", 1, 0), SNDDRV_E_NOEXS);
    EXPECT_EQ(snddrv_pcm_open(&h_, "default", 0, 0), SNDDRV_E_PAR);
    // The refused opens must leave the handle at zero, or TearDown would close something that was
    // never opened.
    EXPECT_EQ(h_, 0u);
    ASSERT_EQ(snddrv_pcm_open(&h_, "default", 1, 0), 0);
    // A record the driver never filled, and calls before the parameters are installed.
    snddrv_pcm_hw_params_t hw{};
    EXPECT_EQ(snddrv_pcm_hw_params_set_format(h_, &hw, kS16), SNDDRV_E_PAR);
    EXPECT_EQ(snddrv_pcm_set_hw_params(h_, &hw), SNDDRV_E_PAR);
    std::vector<int16_t> buf(16);
    EXPECT_EQ(snddrv_pcm_writei(h_, buf.data(), 8), SNDDRV_E_STATE);
    EXPECT_EQ(snddrv_pcm_wait(h_, 0), SNDDRV_E_STATE);
    EXPECT_EQ(snddrv_pcm_prepare(h_), SNDDRV_E_STATE);
    ASSERT_EQ(snddrv_pcm_get_hw_params(h_, &hw), 0);
    EXPECT_EQ(snddrv_pcm_set_hw_params(h_, &hw), SNDDRV_E_PAR);   // nothing chosen yet
}
