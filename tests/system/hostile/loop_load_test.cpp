// Loop mode over a short clip while the machine is loaded: every restart releases the pipeline
// that ended (its end-of-stream message may still hold it) and builds the next at once. No restart
// may stall or lose its playback.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/system/common/reqlog.h"
#include "tests/system/common/session.h"

using namespace qovsys;

namespace {

// Busy threads for the life of the object.
class Load {
public:
    explicit Load(unsigned n)
    {
        for (unsigned i = 0; i < n; i++)
            threads_.emplace_back([this] {
                volatile unsigned long x = 0;
                while (!stop_.load(std::memory_order_relaxed))
                    x = x + 1;
            });
    }
    ~Load()
    {
        stop_ = true;
        for (auto &t : threads_)
            t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

} // namespace

TEST(SystemHostile, LoopRestartsUnderLoadKeepPlaying)
{
    Session s("loopload");
    std::string clip = s.dir() + "/one.mp4";
    std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + media("clip10.mp4") +
                      "' -t 1 -c copy '" + clip + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "ffmpeg could not make the fixture";
    ASSERT_TRUE(s.start()) << s.log();
    ASSERT_TRUE(s.cmd({"--file", clip, "SetVideoFile"}));
    ASSERT_TRUE(s.cmd({"SetDisplayArea", "0", "0", "1280", "800", "0", "0"}));

    std::string seen;
    int lost = 0;
    {
        Load load(std::max(2u, std::thread::hardware_concurrency() / 4));
        ASSERT_TRUE(s.cmd({"Play", "1"}));
        double t0 = now_s();
        while (now_s() - t0 < 16) {
            auto st = s.query("GetPlayerStatus");
            if (st.empty()) {
                seen += "no answer\n";
                lost++;
                break;
            }
            if (st["incomplete"] != 0) {
                // An error ended a playback: loop mode does not restart after one.
                char line[80];
                std::snprintf(line, sizeof line, "%.1f s: status %d incomplete %d\n", now_s() - t0,
                              st["status"], st["incomplete"]);
                seen += line;
                lost++;
                break;
            }
            sleep_s(0.25);
        }
    }
    std::string reqlog = slurp(s.reqlog_path());
    // One area request at each build's preroll and one at each start from READY.
    size_t plays = count_requests(reqlog, "mxc_ipu*", "0x490007") / 2;
    size_t pictures = count_requests(reqlog, "mxc_ipu*", "0x490055");
    std::printf("%zu plays, %zu pictures drawn in 16 s\n", plays, pictures);
    EXPECT_EQ(lost, 0) << seen << s.log();
    EXPECT_GE(plays, 8u) << "restarts stalled";
    EXPECT_GE(pictures, plays * 20) << "restarts played without pictures";
    EXPECT_EQ(s.status(), 2);
    EXPECT_EQ(s.log().find("still referenced"), std::string::npos) << s.log();
    ASSERT_TRUE(s.cmd({"Terminate"}));
    EXPECT_EQ(s.status(), 1);
    EXPECT_TRUE(s.alive());
}
