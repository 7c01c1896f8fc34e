// VPU decoding failures through the real programs, with the platform's fault injection: failures
// that clear leave the file playing; failures that do not clear end playback through the engine's
// error path, so that the status no longer says "playing".
#include <gtest/gtest.h>

#include "tests/system/common/session.h"

using namespace qovsys;

namespace {

struct VpuErrorCase {
    const char *name;
    const char *faults; // QOV_FAULTS of the service
    int status;         // status 3 s after Play
};

class SystemVpuError : public ::testing::TestWithParam<VpuErrorCase> {};

TEST_P(SystemVpuError, PlaybackGoesOnOrEndsWithTheError)
{
    const VpuErrorCase &c = GetParam();
    Session s(std::string("vpuerr") + c.name, {std::string("QOV_FAULTS=") + c.faults});
    ASSERT_TRUE(s.start()) << s.log();
    ASSERT_TRUE(s.cmd({"--file", media("clip10.mp4"), "SetVideoFile"}));
    ASSERT_TRUE(s.cmd({"SetDisplayArea", "0", "0", "640", "480", "0", "0"}));
    ASSERT_TRUE(s.cmd({"Play", "0"}));
    sleep_s(3.0);
    EXPECT_EQ(s.status(), c.status) << s.log();
    // The service answers on: the file plays again once the faults have run out or not.
    if (c.status != 2) {
        ASSERT_TRUE(s.cmd({"--file", media("clip10.mp4"), "SetVideoFile"}));
        ASSERT_TRUE(s.cmd({"SetDisplayArea", "0", "0", "640", "480", "0", "0"}));
        EXPECT_TRUE(s.cmd({"Play", "0"}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SystemVpuError,
    ::testing::Values(
        // Five pictures fail one after the other, then decoding recovers: still playing.
        VpuErrorCase{"Clears", "mxc_vpu:vpu:0x560d:5:20", 2},
        // Every picture fails: stopped by the error.
        VpuErrorCase{"Permanent", "mxc_vpu:vpu:0x560d:-1:20", 1}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
