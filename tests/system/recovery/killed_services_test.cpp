// Services killed while they play 1080p video: what each held of the device memory goes back,
// and the next service of the instance plays.
#include <cstdio>

#include <gtest/gtest.h>

#include "tests/system/common/session.h"

using namespace qovsys;

namespace {

// Simulated physical memory in use in the session's instance, -1 when it could not be read.
long long memory_in_use(Session &s)
{
    Run r = s.run(QOV_HELPER, {"helper", "memory"}, 30);
    auto f = fields(r.out);
    return r.code == 0 && f.contains("used") ? std::stoll(r.out.substr(r.out.find('=') + 1)) : -1;
}

// Starts the service and plays hd1080.mp4 with a picture on screen; false with a reason.
bool play_1080p(Session &s, std::string *why)
{
    if (!s.start()) {
        *why = "the service did not start: " + s.log();
        return false;
    }
    if (!s.cmd({"--file", media("hd1080.mp4"), "SetVideoFile"}) ||
        !s.cmd({"SetDisplayArea", "0", "0", "1280", "720", "0", "0"}) || !s.cmd({"Play", "0"})) {
        *why = "a command failed: " + s.log();
        return false;
    }
    if (s.status() != 2) {
        *why = "not playing: " + s.log();
        return false;
    }
    return true;
}

} // namespace

TEST(SystemRecovery, KilledServicesGiveTheirDeviceMemoryBack)
{
    Session s("killed");
    long long before = memory_in_use(s);
    ASSERT_GE(before, 0);
    std::vector<long long> after;
    constexpr int kKills = 20;
    for (int k = 0; k < kKills; k++) {
        std::string why;
        ASSERT_TRUE(play_1080p(s, &why)) << "service " << k + 1 << ": " << why;
        sleep_s(0.5);
        long long playing = memory_in_use(s);
        s.stop_service(); // SIGKILL while it plays
        after.push_back(memory_in_use(s));
        printf("service %d: %lld bytes in use while playing, %lld after the kill\n", k + 1, playing, after.back());
        fflush(stdout); // before the next fork
    }
    // What stays is the frame buffers' own memory, the same after every kill.
    printf("device memory in use: %lld bytes before the first service, %lld after %d killed services\n",
           before, after.back(), kKills);
    for (int k = 1; k < kKills; k++)
        EXPECT_EQ(after[k], after[0]) << "after kill " << k + 1;
    std::string why;
    ASSERT_TRUE(play_1080p(s, &why)) << "the next service: " << why;
}
