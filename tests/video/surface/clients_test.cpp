// Client processes of the video-surface layer (qovsurface) sharing one device: composition of
// their surfaces in stacking order, a drawer that finds the device held, and the surfaces of
// killed clients given back.
#include "surface_fixture.h"

#include <fstream>
#include <memory>
#include <sys/stat.h>

using namespace surftest;
using namespace std::string_literals;

namespace {

const char *const kConfig = "[SHARED]\nfb_num=2\nformat=RGBP\nmode0=U:640x480p-60\n";

class Clients : public testing::Test {
protected:
    void SetUp() override
    {
        reset_layer();
        write_config(kConfig);
        if (access((std::string(QOV_BIN_DIR) + "/qovsurface").c_str(), X_OK) != 0)
            GTEST_SKIP() << "qovsurface is not built";
    }
};

Colour at(const Rgb &p, uint32_t x, uint32_t y) { return classify(p.at(x, y)); }

TEST_F(Clients, TwoClientsComposeOnOneDevice)
{
    Client a, b;
    ASSERT_TRUE(a.ok() && b.ok());
    auto ra = fields(a.cmd("create 2 0 320 240 UYVY 0 0 320 240 0 0 320 240 0"));
    ASSERT_EQ(ra["surface"], "1");
    EXPECT_EQ(ra["status"], "1");
    EXPECT_EQ(ra["win"], "0,0,320,240");
    auto rb = fields(b.cmd("create 2 0 320 240 RGBP 0 0 320 240 160 120 480 360 0"));
    ASSERT_EQ(rb["surface"], "2");
    EXPECT_EQ(a.cmd("render 1 quad"), "render=0");
    EXPECT_EQ(b.cmd("render 2 #ffff00"), "render=0");
    Rgb pic = fb_picture(2);
    ASSERT_EQ(pic.w, 640u);
    EXPECT_EQ(at(pic, 40, 40), kRed);
    EXPECT_EQ(at(pic, 280, 40), kGreen);
    EXPECT_EQ(at(pic, 40, 200), kWhite);
    EXPECT_EQ(at(pic, 200, 160), kYellow) << "the upper surface covers the lower";
    EXPECT_EQ(at(pic, 400, 300), kYellow);
    EXPECT_EQ(at(pic, 600, 450), kBlack);
    EXPECT_EQ(at(pic, 600, 40), kBlack);
    // A's surface to the top: the overlap shows A's blue quadrant.
    EXPECT_EQ(a.cmd("raise 1"), "config=0");
    pic = fb_picture(2);
    EXPECT_EQ(at(pic, 200, 160), kBlue);
    EXPECT_EQ(at(pic, 400, 300), kYellow);
    auto d = fields(b.cmd("device 2"));
    EXPECT_EQ(d["set_up"], "1");
    EXPECT_EQ(d["count"], "2");
    EXPECT_EQ(d["max_w"], "640");
    // Each client's surfaces are its own: B cannot draw A's.
    EXPECT_EQ(b.cmd("render 1 quad"), "render=-9");
    EXPECT_EQ(a.cmd("destroy 1"), "destroyed=1");
    pic = fb_picture(2);
    EXPECT_EQ(at(pic, 40, 40), kBlack) << "the device is redrawn without A's surface";
    EXPECT_EQ(at(pic, 400, 300), kYellow);
    b.cmd("exit", false);
    EXPECT_EQ(b.wait_end(), 0);
    // B's exit tore its surface down: the device is closed and restored.
    EXPECT_EQ(fields(a.cmd("device 2"))["set_up"], "0");
    EXPECT_EQ(fb_state(2).blank, static_cast<uint32_t>(MXC_FB_BLANK_POWERDOWN));
    EXPECT_EQ(fb_state(2).var.xres, 1280u);
}

TEST_F(Clients, DrawerReturnsOneWhileTheOtherHoldsTheDevice)
{
    Client a, b;
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_EQ(fields(a.cmd("create 2 0 320 240 UYVY 0 0 320 240 0 0 320 240 0"))["surface"], "1");
    ASSERT_EQ(fields(b.cmd("create 2 0 320 240 UYVY 0 0 320 240 320 240 640 480 0"))["surface"], "2");
    // This process plays the drawer that holds the device: the semaphore taken, rendering set.
    DisplayDeviceInfo info{};
    testing::internal::CaptureStdout();
    ASSERT_EQ(queryVideoDevice(0, &info), 0);
    testing::internal::GetCapturedStdout();
    sem_t *sem = sem_open(VS_LOCK_NAME, 0);
    ASSERT_NE(sem, SEM_FAILED);
    ASSERT_EQ(sem_wait(sem), 0);
    gVSctl->devices[0].rendering = 1;
    EXPECT_EQ(b.cmd("render 2 #ffff00"), "render=1");
    gVSctl->devices[0].rendering = 0;
    sem_post(sem);
    sem_close(sem);
    EXPECT_EQ(b.cmd("render 2 #ffff00"), "render=0");

    // Both draw at once, many frames: each pass either draws or finds the other drawing.
    const int n = 60;
    for (int i = 0; i < n; i++) {
        a.cmd("render 1 quad", false);
        b.cmd("render 2 #ffff00", false);
    }
    int busy = 0;
    for (Client *c : {&a, &b})
        for (int i = 0; i < n; i++) {
            std::string r = c->reply();
            if (r == "render=1")
                busy++;
            else if (r != "render=0")
                ADD_FAILURE() << "unexpected reply " << r;
        }
    printf("busy passes: %d of %d\n", busy, 2 * n);
    // A last pass draws the frames stored: both windows are shown.
    EXPECT_EQ(a.cmd("render 1 quad"), "render=0");
    Rgb pic = fb_picture(2);
    EXPECT_EQ(at(pic, 40, 40), kRed);
    EXPECT_EQ(at(pic, 500, 400), kYellow);
    EXPECT_EQ(at(pic, 500, 100), kBlack);
}

// Four killed clients would leave the device of four full for good, their windows drawn from
// frame memory given to others since. A live client's next pass, or the next create, gives
// their surfaces back as their own exit would; a live client's surface is never touched.
TEST_F(Clients, SurfacesOfKilledClientsAreGivenBack)
{
    Client live;
    ASSERT_TRUE(live.ok());
    ASSERT_EQ(fields(live.cmd("create 2 0 320 240 UYVY 0 0 320 240 0 0 320 240 0"))["surface"], "1");
    EXPECT_EQ(live.cmd("render 1 #ffff00"), "render=0");
    // The three other quadrants, each by a client killed after its first frame.
    const char *const wins[] = {"320 0 640 240", "0 240 320 480", "320 240 640 480"};
    auto kill_three = [&] {
        std::vector<std::unique_ptr<Client>> ks;
        for (const char *w : wins) {
            ks.push_back(std::make_unique<Client>());
            Client &k = *ks.back();
            ASSERT_TRUE(k.ok());
            std::string id = fields(k.cmd("create 2 0 320 240 UYVY 0 0 320 240 "s + w + " 0"))["surface"];
            ASSERT_NE(id, "0") << w;
            ASSERT_EQ(k.cmd("render " + id + " quad"), "render=0");
        }
        for (auto &k : ks) {
            kill(k->pid(), SIGKILL);
            k->wait_end();
        }
    };
    // Before each pass of the live client (its frame, its move, its raise over the others):
    // the three are torn down, their windows black.
    const std::pair<const char *, const char *> passes[] = {
        {"render 1 #ffff00", "render=0"}, {"move 1 0 0 320 240 0", "config=0"}, {"raise 1", "config=0"}};
    for (auto [op, reply] : passes) {
        SCOPED_TRACE(op);
        kill_three();
        EXPECT_EQ(fields(live.cmd("device 2"))["count"], "4") << "nothing has created or drawn since";
        EXPECT_EQ(live.cmd(op).substr(0, 8), reply);
        auto d = fields(live.cmd("device 2"));
        EXPECT_EQ(d["count"], "1");
        EXPECT_EQ(d["set_up"], "1");
        Rgb pic = fb_picture(2);
        EXPECT_EQ(at(pic, 100, 100), kYellow);
        for (auto [x, y] : {std::pair{500, 100}, {100, 400}, {500, 400}})
            EXPECT_EQ(at(pic, x, y), kBlack) << x << "," << y;
    }

    // Full again with three dead: the next create gives them back and takes a slot.
    kill_three();
    Client c;
    ASSERT_TRUE(c.ok());
    auto r = fields(c.cmd("create 2 0 320 240 UYVY 0 0 320 240 320 240 640 480 0"));
    EXPECT_NE(r["surface"], "0") << "the device of four stays full";
    EXPECT_EQ(fields(c.cmd("device 2"))["count"], "2");
    EXPECT_EQ(c.cmd("render " + r["surface"] + " #ffff00"), "render=0");
    Rgb pic = fb_picture(2);
    EXPECT_EQ(at(pic, 100, 100), kYellow) << "the live client's surface is drawn as before";
    EXPECT_EQ(at(pic, 500, 400), kYellow);
    EXPECT_EQ(at(pic, 500, 100), kBlack);
    EXPECT_EQ(at(pic, 100, 400), kBlack);
    EXPECT_EQ(live.cmd("render 1 #ffff00"), "render=0") << "the live client's surface is still its own";

    // All gone: the last teardown closes and restores the device.
    c.cmd("exit", false);
    EXPECT_EQ(c.wait_end(), 0);
    live.cmd("exit", false);
    EXPECT_EQ(live.wait_end(), 0);
    Client e;
    EXPECT_EQ(fields(e.cmd("device 2"))["set_up"], "0");
    EXPECT_EQ(fb_state(2).var.xres, 1280u) << "the screen information is restored";
    e.cmd("exit", false);
}

// A rotation that is none (45) or a window off the screen: a moved surface is no longer shown,
// as one created so never is, and its old picture leaves the screen.
TEST_F(Clients, SurfaceMovedWhereItCannotBeShownLeavesTheScreen)
{
    Client a;
    ASSERT_TRUE(a.ok());
    auto r = fields(a.cmd("create 2 0 320 240 UYVY 0 0 320 240 0 0 320 240 45"));
    ASSERT_EQ(r["surface"], "1");
    EXPECT_EQ(r["status"], "2") << "created with rotation 45";
    ASSERT_EQ(a.cmd("destroy 1"), "destroyed=1");
    for (const char *move : {"0 0 320 240 45", "700 0 1020 240 0"}) {
        SCOPED_TRACE(move);
        ASSERT_EQ(fields(a.cmd("create 2 0 320 240 UYVY 0 0 320 240 0 0 320 240 0"))["surface"], "1");
        for (int i = 0; i < 3; i++) // the picture in every page
            ASSERT_EQ(a.cmd("render 1 quad"), "render=0");
        ASSERT_EQ(at(fb_picture(2), 40, 40), kRed);
        r = fields(a.cmd("move 1 "s + move));
        EXPECT_EQ(r["config"], "0");
        EXPECT_EQ(r["status"], "2");
        EXPECT_EQ(at(fb_picture(2), 40, 40), kBlack) << "the old picture stays on the screen";
        EXPECT_EQ(a.cmd("render 1 quad"), "render=0");
        EXPECT_EQ(at(fb_picture(2), 40, 40), kBlack);
        ASSERT_EQ(a.cmd("destroy 1"), "destroyed=1");
    }
    a.cmd("exit", false);
    EXPECT_EQ(a.wait_end(), 0);
}

// Hostile lines to one client, each with its reply; the client goes on after each, and its
// surface is still its own at the end.
struct HostileLine {
    std::string line;
    const char *reply;
};
const HostileLine kHostileLines[] = {
    {"create 2 0 320 240 UYVY 0 0 320 240", "error=usage"},
    {"create 2 0 -8 -8 UYVY 0 0 8 8 0 0 8 8 0", "surface=0 status=0 clip=0 win=0,0,8,8"},
    {"create 2 0 2147483640 8 UYVY 0 0 8 8 0 0 64 64 0", "surface=2 status=2 clip=0 win=0,0,64,64"},
    {"render 2 quad", "error=size"}, // a frame larger than any pool
    {"render 1 #ff", "error=pattern"},
    {"render 4294967297 quad", "render=-9"}, // not surface 1
    {"destroy 4294967297", "destroyed=0"},
    {"config 1 1 2147483647", "error=size"},
    {"config 1 1 -1", "config=-9"},
    {"subframe 1", "error=usage"},
    {"device 2147483647", "error=nodevice"},
    {"sleep -1", "error=usage"},
    {"destroy 2", "destroyed=2"},
    {"destroy 2", "destroyed=0"},
    {"render 2 quad", "render=-9"},
    {"bogus", "error=unknown"},
    {"\0render 1 quad"s, "error=unknown"}, // not an empty line
    {"render 1 quad\0"s, "error=pattern"},
    {"render 1 quad", "render=0"},
};

TEST_F(Clients, HostileLinesGetTheirRepliesAndTheClientGoesOn)
{
    Client a;
    ASSERT_TRUE(a.ok());
    ASSERT_EQ(fields(a.cmd("create 2 0 320 240 UYVY 0 0 320 240 0 0 320 240 0"))["surface"], "1");
    for (const HostileLine &c : kHostileLines)
        EXPECT_EQ(a.cmd(c.line), c.reply) << c.line;
    EXPECT_EQ(fields(a.cmd("device 2"))["count"], "1");
    a.cmd("exit", false);
    EXPECT_EQ(a.wait_end(), 0);
}

TEST_F(Clients, SleepOfTheLongestTimeSleeps)
{
    Client a;
    ASSERT_TRUE(a.ok());
    a.cmd("sleep 5", false);
    EXPECT_EQ(a.cmd("bogus"), "error=unknown");
    // 4294968 ms in microseconds is 704 modulo 2^32.
    a.cmd("sleep 4294968", false);
    a.cmd("bogus", false);
    EXPECT_EQ(a.reply(1000), "") << "the sleep ended at once";
}

// qovsurface with ARGS and standard input on INPUT: its exit status (-1 when it was still
// running after five seconds) and what it wrote to standard error.
int run_client(const std::vector<std::string> &args, const std::string &input, std::string *err)
{
    std::string err_path = qovhost::ns_dir() + "/client.err";
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(input.c_str(), O_RDONLY);
        if (fd < 0 || dup2(fd, 0) < 0 || !freopen(err_path.c_str(), "w", stderr))
            _exit(126);
        std::string prog = std::string(QOV_BIN_DIR) + "/qovsurface";
        std::vector<char *> argv{const_cast<char *>("qovsurface")};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(prog.c_str(), argv.data());
        _exit(127);
    }
    int st = 0;
    pid_t r = 0;
    for (int i = 0; i < 500 && (r = waitpid(pid, &st, WNOHANG)) == 0; i++)
        usleep(10000);
    if (r != pid) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    std::ifstream in(err_path);
    std::stringstream text;
    text << in.rdbuf();
    *err = text.str();
    unlink(err_path.c_str());
    return r == pid && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int run_script(const std::string &path, std::string *err)
{
    return run_client({"--script", path}, "/dev/null", err);
}

TEST_F(Clients, UnreadableCommandsAreRefusedAtOnce)
{
    const std::string dir = qovhost::ns_dir() + "/script.dir", fifo = qovhost::ns_dir() + "/script.fifo";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &path : {dir, fifo}) {
        std::string err;
        EXPECT_EQ(run_script(path, &err), 1) << path;
        EXPECT_NE(err.find("not a regular file"), std::string::npos) << path << ": " << err;
    }
    std::string err;
    EXPECT_EQ(run_script(qovhost::ns_dir() + "/script.none", &err), 1);
    EXPECT_NE(err.find("No such file"), std::string::npos) << err;
    // Standard input that cannot be read is an error too, not the end of the commands.
    EXPECT_EQ(run_client({}, dir, &err), 1);
    EXPECT_NE(err.find("cannot read the commands: Is a directory"), std::string::npos) << err;
    rmdir(dir.c_str());
    unlink(fifo.c_str());
}

} // namespace
