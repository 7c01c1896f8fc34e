// The session helper's program runs: a program started while another run is going on holds
// nothing of that run's pipe, whose reader would otherwise wait for both programs' ends.
#include <gtest/gtest.h>

#include "tests/system/common/session.h"

#include <filesystem>
#include <thread>

using namespace qovsys;

TEST(SystemSession, AProgramHoldsNoPipeOfARunGoingOn)
{
    Session s("session");
    // The program's descriptors: those the test program itself passes on to every program.
    const std::vector<std::string> list = {"sh", "-c", "cd /proc/$$/fd && echo *"};
    const qovsys::Run alone = s.run("/bin/sh", list, 30);
    ASSERT_EQ(alone.code, 0);

    const std::string up = s.dir() + "/up", done = s.dir() + "/done";
    qovsys::Run other;
    std::thread t([&] {
        other = s.run("/bin/sh", {"sh", "-c", "touch " + up + "; while [ ! -e " + done + " ]; do sleep 0.05; done; echo ended"},
                      60);
    });
    struct Ended {
        std::thread &t;
        std::string done;
        void operator()() const
        {
            std::ofstream(done).close();
            if (t.joinable())
                t.join();
        }
        ~Ended() { (*this)(); }
    } ended{t, done};
    for (const double end = now_s() + 30; !std::filesystem::exists(up) && now_s() < end;)
        sleep_s(0.02);
    ASSERT_TRUE(std::filesystem::exists(up)) << "the other program did not start";

    const qovsys::Run beside = s.run("/bin/sh", list, 30);
    EXPECT_EQ(beside.code, 0);
    EXPECT_EQ(beside.out, alone.out) << "descriptors of a program started beside another run";
    ended();
    EXPECT_EQ(other.out, "ended\n");
}
