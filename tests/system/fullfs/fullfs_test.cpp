// The service and qovmsg when the file systems under the instance are full: the runtime
// directory (the message services' segment and heap) and shared memory (device memory). Each is a
// small tmpfs of the test's own, mounted in a mount namespace private to the test program, so
// that filling it touches nothing of the machine's. Without the right to make one, the tests skip.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <thread>
#include <string>
#include <vector>

#include "tests/system/common/session.h"

using namespace qovsys;

namespace {

std::string g_no_mounts; // why the namespace could not be made; empty when it was

class PrivateMounts : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (unshare(CLONE_NEWNS) != 0)
            g_no_mounts = std::string("no mount namespace of its own: ") + strerror(errno);
        else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            g_no_mounts = std::string("mounts cannot be made private: ") + strerror(errno);
    }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new PrivateMounts);

// A tmpfs of SIZE bytes over DIR (created), in the test's namespace only.
bool mount_small(const std::string &dir, size_t size)
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::string opts = "size=" + std::to_string(size) + ",mode=1777";
    return mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
}

// Fills the file system of DIR with the file DIR/fill until no byte more fits.
void fill(const std::string &dir)
{
    int fd = open((dir + "/fill").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> block(65536, 'x');
    for (size_t n = block.size(); n >= 1; n /= 2)
        while (write(fd, block.data(), n) == static_cast<ssize_t>(n)) {
        }
    close(fd);
}

void unfill(const std::string &dir) { std::filesystem::remove(dir + "/fill"); }

class FullFs : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!g_no_mounts.empty())
            GTEST_SKIP() << g_no_mounts;
        const std::string tmp = std::filesystem::temp_directory_path().string();
        runtime_ = tmp + "/runtime";
        ASSERT_TRUE(mount_small("/dev/shm", 64u << 20)) << strerror(errno);
        ASSERT_TRUE(mount_small(runtime_, 16u << 20)) << strerror(errno);
        setenv("QOV_RUNTIME_DIR", runtime_.c_str(), 1);
    }
    void TearDown() override
    {
        if (!g_no_mounts.empty())
            return;
        umount2(runtime_.c_str(), MNT_DETACH);
        umount2("/dev/shm", MNT_DETACH);
    }
    std::string runtime_;
};

} // namespace

// A new service whose runtime directory is full cannot start its message services: it says so
// and lives on (it never exits by itself), and qovmsg fails with a message of its own.
TEST_F(FullFs, ServiceStartsInAFullRuntimeDirectory)
{
    fill(runtime_);
    Session s("start");
    EXPECT_FALSE(s.start());
    EXPECT_TRUE(s.alive()) << "the service died: " << s.log();
    EXPECT_NE(s.log().find("no space left on its file system"), std::string::npos) << s.log();
    qovsys::Run r = s.msg({"--timeout", "2000", "Nop"});
    EXPECT_EQ(r.code, 1) << "qovmsg did not fail with a message: " << r.out;
    EXPECT_NE(slurp(s.dir() + "/programs.err").find("qovmsg:"), std::string::npos);
}

// The runtime directory fills while the service runs: twenty qovmsg at once, new processes of
// the instance with new mailboxes and new result variables, each get their answer.
TEST_F(FullFs, QovmsgWhileTheRuntimeDirectoryIsFull)
{
    Session s("heap");
    ASSERT_TRUE(s.start()) << s.log();
    fill(runtime_);
    // Held until all of them wait for their reply, so that none takes another's place.
    kill(s.service_pid(), SIGSTOP);
    std::vector<qovsys::Run> runs(20);
    std::vector<std::thread> senders;
    for (auto &r : runs)
        senders.emplace_back([&s, &r] { r = s.msg({"--timeout", "20000", "GetPlayerStatus"}); });
    sleep_s(2.0);
    kill(s.service_pid(), SIGCONT);
    for (auto &t : senders)
        t.join();
    for (const auto &r : runs) {
        EXPECT_EQ(r.code, 0) << "qovmsg: " << slurp(s.dir() + "/programs.err");
        EXPECT_EQ(fields(r.out)["status"], 1) << r.out;
    }
    EXPECT_TRUE(s.alive()) << s.log();
}

// Both file systems fill while the service runs: playing a bigger picture than before needs
// device memory that cannot be backed, so the play fails with a message and the service keeps
// answering; once there is room again it plays the first file again.
TEST_F(FullFs, PlayWhileDeviceMemoryIsFull)
{
    Session s("devmem");
    ASSERT_TRUE(s.start()) << s.log();
    ASSERT_TRUE(s.cmd({"--file", media("clip10.mp4"), "SetVideoFile"}));
    ASSERT_TRUE(s.cmd({"SetDisplayArea", "0", "0", "640", "480", "0", "0"}));
    ASSERT_TRUE(s.cmd({"Play", "0"}));
    ASSERT_TRUE(s.wait_status(2, 10)) << s.log();
    ASSERT_TRUE(s.cmd({"Stop"}));
    fill(runtime_);
    fill("/dev/shm");
    s.cmd({"--file", media("hd1080.mp4"), "SetVideoFile"});
    s.msg({"Play", "0"});
    sleep_s(1.0);
    ASSERT_TRUE(s.alive()) << "the service died: " << s.log();
    EXPECT_NE(s.log().find("qov: device memory: cannot back"), std::string::npos) << s.log();
    EXPECT_NE(s.status(), 2) << "plays without device memory";
    EXPECT_TRUE(s.cmd({"Stop"})) << s.log();
    unfill(runtime_);
    unfill("/dev/shm");
    ASSERT_TRUE(s.cmd({"--file", media("clip10.mp4"), "SetVideoFile"}));
    ASSERT_TRUE(s.cmd({"Play", "0"})) << s.log();
    EXPECT_TRUE(s.wait_status(2, 10)) << s.log();
    EXPECT_TRUE(s.alive()) << s.log();
}
