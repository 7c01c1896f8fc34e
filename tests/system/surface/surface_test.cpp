// The service plays into frame buffer 1 while a qovsurface client composes two surfaces on
// another configured display device (frame buffer 2): both pictures are right, and the
// client's exit closes its device without disturbing the service. A configuration file that
// is no regular file of bounded size neither hangs the service nor a client.
#include <gtest/gtest.h>

#include "tests/system/common/colour.h"
#include "tests/system/common/files.h"
#include "tests/system/common/session.h"

#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <thread>

using namespace qovsys;

namespace {

std::string instance_file(const Session &s, const std::string &device_path)
{
    return s.runtime() + "/" + s.ns() + "/root" + device_path;
}

struct Point {
    int x, y;
    Colour want;
};

// Faults of PIC at POINTS, empty if none.
std::string check_points(const Picture &pic, const std::vector<Point> &points)
{
    std::string faults;
    for (const Point &p : points) {
        Colour got = classify(pic.at(p.x, p.y));
        if (got != p.want)
            faults += "(" + std::to_string(p.x) + "," + std::to_string(p.y) + ") is " + std::to_string(got) +
                      " instead of " + std::to_string(p.want) + "; ";
    }
    return faults;
}

} // namespace

TEST(SystemSurface, ServicePlaysWhileAClientComposesOnAnotherDevice)
{
    Session s("surface");
    const std::string config = instance_file(s, "/sdc/vssconfig");
    std::filesystem::create_directories(std::filesystem::path(config).parent_path());
    {
        std::ofstream f(config);
        f << "[OVERLAY]\nfb_num=2\nformat=UYVY\nmode0=U:640x480p-60\n";
    }
    ASSERT_TRUE(s.start()) << s.log();
    ASSERT_TRUE(s.cmd({"--file", media("quad.mp4"), "SetVideoFile"}));
    ASSERT_TRUE(s.cmd({"SetDisplayArea", "0", "40", "1280", "720", "0", "1"}));
    ASSERT_TRUE(s.cmd({"Play", "0"}));
    ASSERT_TRUE(s.wait_status(2, 10)) << s.log();

    // The client: surface A (quad) at the top left, surface B (yellow, turned by 180 degrees)
    // over A's lower right corner and beyond the right edge of the 640 x 480 screen.
    const std::string script = s.dir() + "/client.txt";
    {
        std::ofstream f(script);
        f << "create 2 0 320 240 UYVY 0 0 320 240 0 0 400 304 0\n"
             "create 2 0 320 240 RGBP 0 0 320 240 320 240 800 480 3\n"
             "render 1 quad\n"
             "render 2 #ffff00\n"
             "sleep 8000\n"
             "render 1 quad\n"
             "exit\n";
    }
    const std::string prog = std::string(QOV_BIN_DIR) + "/qovsurface";
    qovsys::Run client;
    std::thread t([&] { client = s.run(prog, {"qovsurface", "--script", script}, 60); });
    struct Joined {
        std::thread &t;
        ~Joined() { if (t.joinable()) t.join(); }
    } joined{t};

    // Wait for both surfaces to be drawn, then look at both frame buffers.
    const std::string probe = s.dir() + "/probe.txt";
    {
        std::ofstream f(probe);
        f << "device 2\n";
    }
    // Generous: on a loaded machine the client may take long to start.
    bool composed = false;
    std::string probed, last;
    const double begin = now_s();
    for (double end = begin + 30; now_s() < end && !composed; sleep_s(0.1)) {
        qovsys::Run r = s.run(prog, {"qovsurface", "--script", probe}, 10);
        if (r.out != last)
            probed += std::to_string(now_s() - begin).substr(0, 5) + " s: " + r.out;
        last = r.out;
        auto d = fields(r.out);
        composed = d["count"] == 2 && d["set_up"] == 1;
    }
    if (!composed) {
        t.join();
        FAIL() << "the client's surfaces did not appear; probes (each change): " << probed
               << "client: " << client.out << "\nservice: " << s.log();
    }
    sleep_s(0.5);

    ASSERT_TRUE(s.cmd({"Pause"}));
    ASSERT_TRUE(s.wait_status(3, 5));
    auto area = s.query("GetResizedArea");
    ASSERT_EQ(area.size(), 4u);
    const int rx = area["x"], ry = area["y"], rw = area["width"], rh = area["height"];
    ASSERT_GE(rw, 64);
    ASSERT_GE(rh, 64);

    auto [png1, info1] = s.snapshot(1, "fb1.png");
    ASSERT_FALSE(png1.empty());
    EXPECT_EQ(info1["blank"], 0);
    Picture p1;
    ASSERT_TRUE(read_png(png1, &p1));
    ASSERT_EQ(p1.width, 1280u);
    EXPECT_EQ(check_points(p1, {{rx + rw / 4, ry + rh / 4, kRed},
                                {rx + 3 * rw / 4, ry + rh / 4, kLime},
                                {rx + rw / 4, ry + 3 * rh / 4, kBlue},
                                {rx + 3 * rw / 4, ry + 3 * rh / 4, kYellow}}),
              "")
        << "the service's picture on frame buffer 1";

    auto [png2, info2] = s.snapshot(2, "fb2.png");
    ASSERT_FALSE(png2.empty());
    EXPECT_EQ(info2["blank"], 0);
    EXPECT_EQ(info2["xres"], 640);
    EXPECT_EQ(info2["yres"], 480);
    EXPECT_EQ(info2["bpp"], 16);
    Picture p2;
    ASSERT_TRUE(read_png(png2, &p2));
    ASSERT_EQ(p2.width, 640u);
    ASSERT_EQ(p2.height, 480u);
    EXPECT_EQ(check_points(p2, {{40, 40, kRed},
                                {360, 40, kLime},
                                {40, 280, kWhite},
                                {300, 200, kBlue},
                                {360, 280, kYellow},  // B covers A
                                {600, 460, kYellow},
                                {600, 100, kBlack},
                                {100, 400, kBlack},
                                {450, 120, kBlack}}),
              "")
        << "the client's surfaces on frame buffer 2";

    t.join();
    EXPECT_EQ(client.code, 0);
    std::istringstream lines(client.out);
    std::string line;
    std::vector<std::map<std::string, int>> replies;
    while (std::getline(lines, line))
        replies.push_back(fields(line));
    ASSERT_EQ(replies.size(), 5u) << client.out;
    EXPECT_EQ(replies[0]["surface"], 1);
    EXPECT_EQ(replies[0]["status"], 1);
    EXPECT_EQ(replies[1]["surface"], 2);
    EXPECT_EQ(replies[1]["clip"], 2);
    for (size_t i = 2; i < 5; i++)
        EXPECT_EQ(replies[i]["render"], 0);

    // The client's exit closed its device; the service still shows its picture.
    auto [png3, info3] = s.snapshot(2, "fb2-after.png");
    EXPECT_EQ(info3["blank"], 4);
    EXPECT_EQ(info3["xres"], 1280);
    auto [png4, info4] = s.snapshot(1, "fb1-after.png");
    EXPECT_EQ(info4["blank"], 0);
    Picture p4;
    ASSERT_TRUE(read_png(png4, &p4));
    EXPECT_EQ(check_points(p4, {{rx + rw / 4, ry + rh / 4, kRed}}), "");
    EXPECT_TRUE(s.alive());
}

namespace {

struct BadConfig {
    const char *name;
    std::function<bool(const std::string &path)> make;
};

const char *const kOverlay = "[OVERLAY]\nfb_num=2\nformat=UYVY\nmode0=U:640x480p-60\n";

const BadConfig kBadConfigs[] = {
    {"fifo", [](const std::string &p) { return mkfifo(p.c_str(), 0600) == 0; }},
    {"link_to_dev_zero", [](const std::string &p) { return symlink("/dev/zero", p.c_str()) == 0; }},
    {"directory", [](const std::string &p) { return mkdir(p.c_str(), 0700) == 0; }},
    // A usable section, then more than 64 KiB of comment lines.
    {"too_large",
     [](const std::string &p) {
         std::ofstream f(p);
         f << kOverlay;
         for (int i = 0; i < 2000; i++)
             f << "# " << std::string(60, 'x') << "\n";
         return f.good();
     }},
};

void PrintTo(const BadConfig &c, std::ostream *os) { *os << c.name; }

class SystemBadConfig : public testing::TestWithParam<BadConfig> {};

} // namespace

TEST_P(SystemBadConfig, ServicePlaysAndClientsAnswerAsWithoutAConfiguration)
{
    Session s(std::string("vsscfg.") + GetParam().name);
    const std::string config = instance_file(s, "/sdc/vssconfig");
    std::filesystem::create_directories(std::filesystem::path(config).parent_path());
    ASSERT_TRUE(GetParam().make(config));
    ASSERT_TRUE(s.start()) << s.log();
    ASSERT_TRUE(s.cmd({"--file", media("quad.mp4"), "SetVideoFile"}));
    ASSERT_TRUE(s.cmd({"SetDisplayArea", "0", "40", "1280", "720", "0", "1"}));
    // The display sink's class set-up reads the device list at the first Play.
    qovsys::Run play = s.msg({"--timeout", "20000", "Play", "0"}, 30);
    ASSERT_EQ(play.out, "ok\n") << s.log();
    EXPECT_TRUE(s.wait_status(2, 10)) << s.log();

    const std::string probe = s.dir() + "/probe.txt";
    {
        std::ofstream f(probe);
        f << "device 2\n";
    }
    qovsys::Run r = s.run(std::string(QOV_BIN_DIR) + "/qovsurface", {"qovsurface", "--script", probe}, 20);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "error=nodevice\n");
    // The reason, said once.
    const std::string log = s.log();
    const std::string why = "/sdc/vssconfig: ";
    size_t at = log.find(why);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("no devices configured", at), std::string::npos) << log;
    EXPECT_EQ(log.find(why, at + 1), std::string::npos) << "said more than once: " << log;
    EXPECT_TRUE(s.cmd({"Stop"}));
    EXPECT_TRUE(s.alive());
}

INSTANTIATE_TEST_SUITE_P(Files, SystemBadConfig, testing::ValuesIn(kBadConfigs),
                         [](const testing::TestParamInfo<BadConfig> &i) { return std::string(i.param.name); });
