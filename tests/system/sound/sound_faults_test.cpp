// The sound driver failing under the service, through qovmsg: faults that end recover and the
// file plays to its end; a device that fails at every call ends playback with an error, and the
// service goes on answering without burning a processor.
#include <cstdio>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <snd/snddrv.h>

#include "tests/system/common/session.h"

using namespace qovsys;

namespace {

// Sound-driver calls of request log LOG that answered STATUS, and the process that made them.
size_t count_status(const std::string &log, int32_t status, long *pid)
{
    size_t n = 0;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        long p = 0, result = 0;
        std::string dev, fn, arg;
        if (f >> p >> dev >> fn >> arg >> result && dev == "snd") {
            *pid = p;
            n += result == status;
        }
    }
    return n;
}

// Processor time (user and system) that process PID has used, in seconds; -1 when unknown.
double cpu_seconds(long pid)
{
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    if (end == std::string::npos)
        return -1;
    std::istringstream f(stat.substr(end + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && f >> field; i++) {
        if (i == 14)
            utime = std::stoul(field);
        if (i == 15)
            stime = std::stoul(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

struct FaultCase {
    const char *name;
    const char *faults;     // QOV_FAULTS of the service
    int32_t status;         // what the failing calls answer
    size_t fired;           // at least this many calls answer it
    bool endless;           // the device never recovers
};

class SystemSoundFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SystemSoundFault, PlaybackRecoversOrEndsWithAnError)
{
    const FaultCase &c = GetParam();
    Session s(c.name, {std::string("QOV_FAULTS=") + c.faults});
    ASSERT_TRUE(s.start()) << s.log();
    ASSERT_TRUE(s.cmd({"--file", media("tone.m4a"), "SetVideoFile"}));
    ASSERT_TRUE(s.cmd({"SetDisplayArea", "0", "0", "1280", "800", "0", "0"}));
    ASSERT_TRUE(s.cmd({"Play", "0"}));
    double started = now_s();

    if (!c.endless) {
        // Plays to its end at the device's pace, as without the fault.
        ASSERT_TRUE(s.wait_status(1, 20)) << "no end of stream";
        double played = now_s() - started;
        EXPECT_GT(played, 9.0);
        EXPECT_LT(played, 13.0);
        EXPECT_EQ(s.query("GetPlayerStatus")["incomplete"], 0) << "ended by an error, not at the end";
        long pid = 0;
        EXPECT_GE(count_status(slurp(s.reqlog_path()), c.status, &pid), c.fired) << "the fault did not fire";
        return;
    }

    // The error ends playback, long before the file's end.
    ASSERT_TRUE(s.wait_status(1, 10)) << "playback did not end";
    EXPECT_LT(now_s() - started, 8.0);
    qovsys::Run stop = s.msg({"--timeout", "5000", "Stop"});
    EXPECT_EQ(stop.code, 0) << "no reply to Stop";
    EXPECT_EQ(stop.out, "ok\n");
    long pid = 0;
    EXPECT_GE(count_status(slurp(s.reqlog_path()), c.status, &pid), c.fired);
    ASSERT_GT(pid, 0);
    // Idle afterwards, and still answering.
    double cpu0 = cpu_seconds(pid);
    sleep_s(2.0);
    double cpu1 = cpu_seconds(pid);
    ASSERT_GE(cpu0, 0);
    EXPECT_LT(cpu1 - cpu0, 0.5) << "the service keeps a processor busy";
    EXPECT_EQ(s.status(), 1);
    // The file plays again once given again; the device still fails, so it ends the same way.
    ASSERT_TRUE(s.cmd({"--file", media("tone.m4a"), "SetVideoFile"}));
    ASSERT_TRUE(s.cmd({"SetDisplayArea", "0", "0", "1280", "800", "0", "0"}));
    ASSERT_TRUE(s.cmd({"Play", "0"}));
    EXPECT_TRUE(s.wait_status(1, 10));
    EXPECT_TRUE(s.alive());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SystemSoundFault,
    ::testing::Values(FaultCase{"underrun_5", "snd:underrun:0:5:100", SNDDRV_E_XRUN, 5, false},
                      FaultCase{"again_50", "snd:again:0:50:100", SNDDRV_E_AGAIN, 50, false},
                      FaultCase{"timeout_3", "snd:timeout:0:3:100", SNDDRV_E_TMOUT, 3, false},
                      FaultCase{"underrun_for_ever", "snd:underrun:0:-1:100", SNDDRV_E_XRUN, 100, true}),
    [](const auto &i) { return std::string(i.param.name); });

} // namespace
