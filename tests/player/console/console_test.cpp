// The console test driver program fed from standard input.
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/player/common/service.h"

using namespace qovtest;

namespace {

// Feeds qovconsole a scripted standard input and checks the transcript it prints. console() writes
// the script to a temporary directory, runs the program through the shell and returns the combined
// output with the exit status. One test counts the messages of commands given without a usable
// file; the other plays a sample and needs the pipeline elements.
struct Outcome {
    std::string out;
    int status;
};

// Runs qovconsole with ARGS as sample paths and INPUT on standard input, until its end.
Outcome console(const std::string &input, const std::string &args = "")
{
    std::string dir = make_tmpdir("qovcon");
    std::string in = dir + "/in", out = dir + "/out";
    // The temporary stream is closed at the end of this statement, so the script is on disk before
    // the program opens it.
    std::ofstream(in) << input;
    // ARGS goes through the shell, which is why the tests put quotes around the sample path.
    std::string cmd = std::string(QOV_BIN_DIR) + "/qovconsole " + args + " <" + in + " >" + out + " 2>&1";
    int st = std::system(cmd.c_str());
    return {slurp(out), WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". WHAT must not be empty, or the
// position would never advance.
size_t count(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t p = 0; (p = s.find(what, p)) != std::string::npos; p += what.size())
        n++;
    return n;
}

} // namespace

TEST(PlayerConsole, LettersWithoutAFile)
{
    const std::string sample = std::string(QOV_MEDIA_DIR) + "/clip10.mp4";
    // The sign of the c rate picks the call: -4 and 0 are expected to reach the rewind, 3 the fast
    // forward. Commands go on after x, so x must not end the program; the end of input does.
    Outcome r = console("g\nc -4\nc 0\nc 3\nf 7\nf 9 8 /no/such/file.mp4\nw\nx\nb\nq\nA\n"
                    "z 0 0 63 800 0 0\nd\nl\ny\nh\n" + std::string(300, 'k') + "\ns\n",
                    "'" + sample + "' /x/2.mp4");
    const std::string &o = r.out;
    EXPECT_EQ(r.status, 0) << o;
    struct Expect {
        std::string text;
        // 0 stands for "at least once"; other values are exact counts.
        size_t times;
    };
    const Expect lines[] = {
        {"---BUILT IN API MODE---\na : QOVMF_Pause\n", 2},
        {"before while\n", 1},
        {"PlayerStatus = 1\nIncomplete=1  IsSettingIncomplete(QOVMF_SETTING_FILE_PATH)=1\n", 1},
        {"start scanf[rate]\nEnd scanf rate:-4\nQOVMF_FastRewind Error 3\n", 1},
        {"End scanf rate:0\nQOVMF_FastRewind Error 2\n", 1},
        {"End scanf rate:3\nQOVMF_FastFoward Error 2\n", 1},
        {"switch file\nstart scanf\n [1]" + std::string(QOV_MEDIA_DIR) + "/clip10.mp4\n [2]/x/2.mp4\n [3]\n", 0},
        {" [7]\n [8]Any files are specified.\n", 3},
        {"End scanf file:\nError QOVMF_SetVideoFile() 2\n", 1},
        {"start scanf[file]\nEnd scanf file:/no/such/file.mp4\nError QOVMF_SetVideoFile() 2\n", 1},
        {"switch wait 0 sec\n", 1},
        {"switch exit\n", 1},
        {"Unkown Command\n", 6},   // b, q, A and the 300-character token read as three
        {"LOOP TEST\nstart scanf[x y width height rotate auto]\nError QOVMF_SetDisplayArea() 2\n", 1},
        {"Error QOVMF_GetTotalPlayTime() 3\n", 1},
        {"Error QOVMF_GetCurrentPlayTime() 3\n", 1},
        {"switch get size\nError QOVMF_GetResizedArea() 3\n", 1},
        {"switch stop\n", 1},
        {"Start scanf\nafter while\n", 1},
    };
    for (const Expect &e : lines) {
        if (e.times == 0) {
            EXPECT_NE(o.find(e.text), std::string::npos) << e.text << "\n---\n" << o;
        } else {
            EXPECT_EQ(count(o, e.text), e.times) << e.text << "\n---\n" << o;
        }
    }
}

TEST(PlayerConsole, PlaysASampleFile)
{
    QOV_NEED_ELEMENTS(true);
    Outcome r = console("f 1 z 0 0 1280 800 0 0 y d p l a g s\n", "'" + media("clip10.mp4") + "'");
    const std::string &o = r.out;
    EXPECT_EQ(r.status, 0) << o;
    // The 320x240 picture is centred in 1280x800 without enlargement: (1280 - 320) / 2 = 480 and
    // (800 - 240) / 2 = 280.
    EXPECT_NE(o.find("QOVMF_GetResizedArea() x = 480 y = 280 width = 320 height = 240\n"), std::string::npos) << o;
    EXPECT_NE(o.find("QOVMF_GetTotalPlayTime() duration = 10\n"), std::string::npos) << o;
    EXPECT_NE(o.find("switch play cnt = 1\n"), std::string::npos) << o;
    EXPECT_NE(o.find("QOVMF_GetCurrentPlayTime elapse = 0\n"), std::string::npos) << o;
    EXPECT_NE(o.find("switch pause\nStart scanf\nEnd scanf\nPlayerStatus = 3\n"), std::string::npos) << o;
    // No command in the script may report a failure, including those not checked above.
    EXPECT_EQ(o.find("Error"), std::string::npos) << o;
}
