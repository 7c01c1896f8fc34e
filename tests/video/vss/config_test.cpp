// Configuration file of the video-surface control: the section-and-key reader, the device list
// built from it, and the display-mode texts.
#include "vss_fixture.h"

#include <kit/sconf.h>

#include <vector>

using namespace std::string_literals;
using namespace vsstest;

namespace {

// Flattens a section list into one line, so that a case can state the whole result as text.
// Sections are joined by " | " and pairs follow their section in list order: a section a with k=1
// and a section c with z=3 give "[a] k=1 | [c] z=3". A null list gives "".
std::string dump(SConfSection *list)
{
    std::string out;
    for (SConfSection *s = list; s; s = s->next) {
        if (!out.empty())
            out += " | ";
        // With 0 as second argument the name is the list's own pointer, so nothing has to be freed
        // here.
        out += "[" + std::string(sconf_cs_get_name(s, 0)) + "]";
        for (SConfField *f = s->fields; f; f = f->next)
            out += " " + std::string(f->key) + "=" + f->value;
    }
    return out;
}

class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override { clean_instance(); }
    // Runs one text through the reader and returns what it kept. The dump is made before the list
    // is released, because it walks the nodes; the returned string owns its characters.
    std::string read(const std::string &text)
    {
        write_config(text);
        SConfSection *list = sconf_get_css_from_file(VS_CONFIG_FILE);
        std::string out = dump(list);
        sconf_free_cs(list);
        return out;
    }
};

struct ReaderCase {
    const char *what;
    std::string text;
    std::string sections; // dump of what the reader keeps, "" for no section at all
};

TEST_F(ConfigFile, ReaderCases)
{
    // With "k=" in front this makes 199 characters, the length at which the reader cuts a line. In
    // the overlong case "tail=x" therefore comes out as a pair of its own, while a newline right
    // after the 199th character adds nothing.
    const std::string v197(197, 'v');
    // A pair needs both a key and a value, and a section needs a name and at least one pair, or it
    // is dropped. Unquoted text ends at a space but not at a tab, hence "v\tw" from "v\tw x".
    // After a broken header such as "[b" the pairs go to no section, not to the one before. The
    // NUL case needs the s suffix: a plain literal would be cut at the NUL before it reached the
    // file.
    const ReaderCase cases[] = {
        {"plain", "[DISP0]\nfb_num = 1\nformat=RGBP\n", "[DISP0] fb_num=1 format=RGBP"},
        {"no newline at end", "[a]\nk=v", "[a] k=v"},
        {"comments", "# top\n[a]\n  # k=v\nk=v # tail\n#x=y\n", "[a] k=v"},
        {"hash before equals", "[a]\nab#c=d\nk=v\n", "[a] k=v"},
        {"bracket after equals", "[a]\nk=[x]\n", "[a] k=[x]"},
        {"equals in value", "[a]\nk=a=b\n", "[a] k=a=b"},
        {"text after header", "[a] junk=1\nk=v\n", "[a] k=v"},
        {"header trimmed", "[  DISP 0 ]\nk=v\n", "[DISP] k=v"},
        {"quoted header", "[ \"my dev\" ]\nk=v\n", "[my dev] k=v"},
        {"quoted value", "[a]\nk = \"x y # z\" tail\n", "[a] k=x y # z"},
        {"quoted key", "[a]\n\"a key\" = 1\n", "[a] a key=1"},
        {"unclosed quote is empty", "[a]\nk=\"open\nj=1\n", "[a] j=1"},
        {"tabs", "[a]\n\tk\t=\t v\tw x\n", "[a] k\t=v\tw"},
        {"pairs before first header", "k=v\n[a]\nx=1\n", "[a] x=1"},
        {"header without bracket", "[a]\nx=1\n[b\ny=2\n[c]\nz=3\n", "[a] x=1 | [c] z=3"},
        {"unclosed quote in header", "[ \"ab ]\nk=v\n[c]\nj=1\n", "[c] j=1"},
        {"nameless section dropped", "[ ]\nx=1\n[\"\"]\ny=1\n[d]\nz=2\n", "[d] z=2"},
        {"section without pairs dropped", "[e]\n# nothing\n[f]\nk=v\n", "[f] k=v"},
        {"empty key or value", "[a]\n=v\nk=\nk2 = \"\"\n  = \nk3=ok\n", "[a] k3=ok"},
        {"repeated key kept in order", "[a]\nk=1\nk=2\n", "[a] k=1 k=2"},
        {"repeated section", "[a]\nk=1\n[a]\nk=2\n", "[a] k=1 | [a] k=2"},
        {"overlong pair split", "[a]\nk=" + v197 + "tail=x\n", "[a] k=" + v197 + " tail=x"},
        {"overlong line hides header", std::string(199, 'x') + "[b]\nk=v\n", "[b] k=v"},
        {"exactly 199 then newline", "[a]\nk=" + v197 + "\nj=1\n", "[a] k=" + v197 + " j=1"},
        {"NUL ends the line", "[a]\nk=v\0junk=1\nj=2\n"s, "[a] k=v j=2"},
        {"only comments", "# a\n\n   \n", ""},
        {"empty file", "", ""},
    };
    for (const ReaderCase &c : cases)
        EXPECT_EQ(read(c.text), c.sections) << c.what;
}

TEST_F(ConfigFile, LookupAndRelease)
{
    write_config("[a]\nk=1\nk=2\nKey=3\n[b]\nk=4\n");
    SConfSection *list = sconf_get_css_from_file(VS_CONFIG_FILE);
    ASSERT_NE(list, nullptr);
    // The list keeps both k pairs, and a lookup returns the first.
    EXPECT_STREQ(sconf_cs_get_field(list, "k", 0), "1");
    // Keys are compared with case: the file has Key, not key.
    EXPECT_EQ(sconf_cs_get_field(list, "key", 0), nullptr);
    EXPECT_EQ(sconf_cs_get_field(list, "missing", 0), nullptr);
    // A last argument of 1 asks for a copy that the caller must free; with 0 the result points
    // into the list and ends with it.
    char *copy = sconf_cs_get_field(list->next, "k", 1);
    EXPECT_STREQ(copy, "4");
    EXPECT_NE(copy, sconf_cs_get_field(list->next, "k", 0));
    free(copy);
    EXPECT_EQ(sconf_cs_get_name(list, 0), list->name);
    sconf_free_cs(list);
    // A null list has to be accepted, since read() passes one on whenever the file yields no
    // section.
    sconf_free_cs(nullptr);
    EXPECT_EQ(sconf_get_css_from_file("/sdc/no-such-file"), nullptr);
    EXPECT_EQ(sconf_get_css_from_file(nullptr), nullptr);
}

// ---- device list built from the file ------------------------------------------------------

struct Dev {
    const char *name;
    // Without their keys in the file, main_fb_num takes the value of fb_num, close is 1 and vsmax
    // is 4.
    int fb_num, main_fb_num, close, vsmax;
    uint32_t format;
    std::vector<VideoMode> modes;
    // Both stay 0 when the device has modes and its main frame buffer is its own.
    int max_w, max_h;
};

bool same_mode(const VideoMode &a, const VideoMode &b)
{
    return a.width == b.width && a.height == b.height && a.refresh == b.refresh && a.interlaced == b.interlaced;
}

// The devices are listed in slot order; slots past the end of the list must be left unused.
struct InitCase {
    const char *what;
    std::string text;
    std::vector<Dev> devices;
};

// The first character sits in the lowest byte: R 0x52, G 0x47, B 0x42, P 0x50.
constexpr uint32_t kRGBP = 0x50424752;

TEST_F(ConfigFile, DeviceListCases)
{
    const VideoMode m1280{1280, 800, 60, 0}, m720{720, 480, 30, 1}, m640{640, 480, 50, 0};
    // The two keys without which a section gets no slot.
    const std::string usable = "fb_num=1\nformat=RGBP\n";
    std::string seven;
    // Frame buffers run from 0 to 3, so the number wraps: D4 is on 0 again, which also shows that
    // two devices may name the same one.
    for (int i = 0; i < 7; i++)
        seven += "[D" + std::to_string(i) + "]\nfb_num=" + std::to_string(i % 4) + "\nformat=RGBP\n";
    // The maximum size is read from the main frame buffer if the device has no modes, or if that
    // buffer differs from fb_num: SUB has a mode but gets the 1120x720 of buffer 3. A rejected
    // mode text is skipped and the next one moves up, whereas a missing modeN key ends the search,
    // so mode2 without mode1 is lost.
    const InitCase cases[] = {
        {"defaults; max size from the frame buffer without modes", "[LCD]\n" + usable,
         {{"LCD", 1, 1, 1, 4, kRGBP, {}, 800, 560}}},
        {"all keys; modes give no max size", "[TV]\nfb_num=2\nformat=UYVY\nclose=0\nvsmax=2\nmode0=U:1280x800p-60\n",
         {{"TV", 2, 2, 0, 2, 0x59565955, {m1280}, 0, 0}}},
        {"main frame buffer of its own", "[SUB]\nfb_num=1\nmain_fb_num=3\nformat=RGBP\nmode0=U:1280x800p-60\n",
         {{"SUB", 1, 3, 1, 4, kRGBP, {m1280}, 1120, 720}}},
        {"missing format or fb_num takes no slot",
         "[nofmt]\nfb_num=0\n[nofb]\nformat=RGBP\n[minus]\nfb_num=-1\nformat=RGBP\n[ok]\n" + usable,
         {{"ok", 1, 1, 1, 4, kRGBP, {}, 800, 560}}},
        {"rejected mode skipped", "[a]\n" + usable + "mode0=U:0x800p-60\nmode1=U:720x480i-30\n",
         {{"a", 1, 1, 1, 4, kRGBP, {m720}, 0, 0}}},
        {"gap ends the modes", "[a]\n" + usable + "mode0=U:720x480i-30\nmode2=U:1280x800p-60\n",
         {{"a", 1, 1, 1, 4, kRGBP, {m720}, 0, 0}}},
        {"three modes at most",
         "[a]\n" + usable + "mode0=U:1280x800p-60\nmode1=U:720x480i-30\nmode2=U:640x480p-50\nmode3=U:1x1p-1\n",
         {{"a", 1, 1, 1, 4, kRGBP, {m1280, m720, m640}, 0, 0}}},
        {"long name cut to seven", "[ABCDEFGHIJ]\n" + usable, {{"ABCDEFG", 1, 1, 1, 4, kRGBP, {}, 800, 560}}},
        {"decimal values read as atoi does", "[a]\nfb_num=2abc\nformat=RGBP\nvsmax=+3\nclose=none\n",
         {{"a", 2, 2, 0, 3, kRGBP, {}, 960, 640}}},
        {"short format", "[a]\nfb_num=0\nformat=RG\n", {{"a", 0, 0, 1, 4, 0x4752, {}, 640, 480}}},
        {"frame buffer out of range ignored",
         "[big]\nfb_num=4\nformat=RGBP\n[neg]\nfb_num=-2\nformat=RGBP\n[main]\nfb_num=0\nmain_fb_num=9\nformat=RGBP\n"
         "[ok]\n" + usable,
         {{"ok", 1, 1, 1, 4, kRGBP, {}, 800, 560}}},
        {"seventh usable section ignored", seven,
         {{"D0", 0, 0, 1, 4, kRGBP, {}, 640, 480},
          {"D1", 1, 1, 1, 4, kRGBP, {}, 800, 560},
          {"D2", 2, 2, 1, 4, kRGBP, {}, 960, 640},
          {"D3", 3, 3, 1, 4, kRGBP, {}, 1120, 720},
          {"D4", 0, 0, 1, 4, kRGBP, {}, 640, 480},
          {"D5", 1, 1, 1, 4, kRGBP, {}, 800, 560}}},
        {"no usable section", "[a]\nk=v\n", {}},
    };
    for (const InitCase &c : cases) {
        SCOPED_TRACE(c.what);
        write_config(c.text);
        // An ordinary zeroed block is enough, as the function fills whatever block it is given; no
        // shared memory is involved.
        SurfaceControlBlock block = {};
        testing::internal::CaptureStdout();
        _initVSControl(&block);
        testing::internal::GetCapturedStdout();
        for (int i = 0; i < VS_MAX_SURFACES; i++) {
            EXPECT_EQ(block.surfaces[i].id, i + 1);
            EXPECT_EQ(block.surfaces[i].status, 0);
        }
        for (size_t d = 0; d < VS_MAX_DEVICES; d++) {
            const SurfaceDeviceRecord &r = block.devices[d];
            EXPECT_EQ(r.dev_id, static_cast<int>(d) + 1);
            // Unused slots still get their dev_id, and -1 in both frame buffer numbers marks them
            // as free.
            if (d >= c.devices.size()) {
                EXPECT_EQ(r.fb_num, -1) << d;
                EXPECT_EQ(r.main_fb_num, -1) << d;
                EXPECT_EQ(r.mode_count, 0) << d;
                continue;
            }
            const Dev &e = c.devices[d];
            EXPECT_STREQ(r.name, e.name) << d;
            EXPECT_EQ(r.fb_num, e.fb_num) << d;
            EXPECT_EQ(r.main_fb_num, e.main_fb_num) << d;
            EXPECT_EQ(r.close, e.close) << d;
            EXPECT_EQ(r.vsmax, e.vsmax) << d;
            EXPECT_EQ(r.format, e.format) << d;
            EXPECT_EQ(r.max_w, e.max_w) << d;
            EXPECT_EQ(r.max_h, e.max_h) << d;
            // Must stop the test on a mismatch, because the loop below indexes the modes by the
            // expected count.
            ASSERT_EQ(r.mode_count, static_cast<int>(e.modes.size())) << d;
            for (size_t k = 0; k < e.modes.size(); k++)
                EXPECT_TRUE(same_mode(r.modes[k], e.modes[k])) << d << " mode " << k;
        }
        // Filling the block does not mark it as initialised; that is left to the caller.
        EXPECT_EQ(block.initialised, 0);
    }
}

TEST_F(ConfigFile, FrameBufferFailuresLeaveZeroSize)
{
    write_config("[a]\nfb_num=2\nformat=RGBP\n[b]\nfb_num=3\nformat=RGBP\n");
    // Makes the size request fail for the first device and the open fail for the second. Each
    // fault is spent after one use, which the second run below relies on.
    ASSERT_TRUE(qovhost::fault_set("fbc", qovhost::Fault::Request, 0x4600, 1));
    ASSERT_TRUE(qovhost::fault_set("fbd", qovhost::Fault::Open, 0, 1));
    SurfaceControlBlock block = {};
    testing::internal::CaptureStdout();
    _initVSControl(&block);
    std::string out = testing::internal::GetCapturedStdout();
    // A device whose size can't be read keeps its slot, with size 0.
    EXPECT_EQ(block.devices[0].fb_num, 2);
    EXPECT_EQ(block.devices[0].max_w, 0);
    EXPECT_EQ(block.devices[0].max_h, 0);
    EXPECT_EQ(block.devices[1].fb_num, 3);
    EXPECT_EQ(block.devices[1].max_w, 0);
    // Only the tail of the message is matched, so the text before the colon is free to differ.
    EXPECT_NE(out.find(":395 ioctl error, return -1\n\033[0m"), std::string::npos) << out;
    EXPECT_EQ(out.find("MAX resolution"), std::string::npos) << out;

    // Without failures the same file reports both sizes.
    SurfaceControlBlock again = {};
    testing::internal::CaptureStdout();
    _initVSControl(&again);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(again.devices[0].max_w, 960);
    EXPECT_EQ(again.devices[1].max_h, 720);
    EXPECT_NE(out.find("_getVideoDeviceInfo\n\033[1;34mMAX resolution 960x640\n\033[0m"), std::string::npos) << out;
}

// ---- display modes and formats ------------------------------------------------------------

TEST(VideoMode, ParseCases)
{
    struct Case {
        const char *text;
        int result;
        VideoMode mode;
    };
    // Text before the colon is ignored, and so is anything after the refresh number: "60-30" gives
    // 60. Blanks or a plus sign may precede a number, as in "p-+75". The x and the p or i must be
    // lower case, the dash is required, and each number must be above 0.
    const Case cases[] = {
        {"U:1280x800p-60", 0, {1280, 800, 60, 0}},
        {"U:720x480i-30", 0, {720, 480, 30, 1}},
        {"D:1920x1080p-50\n", 0, {1920, 1080, 50, 0}},
        {"anything before:64x32p-1", 0, {64, 32, 1, 0}},
        {"U: 640x 480p-+75", 0, {640, 480, 75, 0}},
        {"U:1280x800p-60-30", 0, {1280, 800, 60, 0}},
        {"1280x800p-60", -1, {}},
        {"U:1280X800p-60", -1, {}},
        {"U:0x800p-60", -1, {}},
        {"U:abcx800p-60", -1, {}},
        {"U:1280x0p-60", -1, {}},
        {"U:1280x800-60", -1, {}},
        {"U:1280x800P-60", -1, {}},
        {"U:1280x-60", -1, {}},
        {"U:1280x800p60", -1, {}},
        {"U:1280x800p-0", -1, {}},
        {"U:1280x800p-", -1, {}},
        {"U:-1280x800p-60", -1, {}},
        {"U:1280x800p--60", -1, {}},
        {"", -1, {}},
        {"U:", -1, {}},
    };
    for (const Case &c : cases) {
        // The parser takes a writable char pointer, so the literal is copied first.
        std::string text = c.text;
        VideoMode m{};
        EXPECT_EQ(video_mode_from_str(text.data(), &m), c.result) << c.text;
        // After a failure the contents of the mode are left unchecked.
        if (c.result == 0) {
            EXPECT_TRUE(same_mode(m, c.mode)) << c.text << ": " << m.width << "x" << m.height << " " << m.refresh;
        }
    }
    VideoMode m{};
    EXPECT_EQ(video_mode_from_str(nullptr, &m), -1);
    // A valid text, so that only the null mode can cause the -1.
    char t[] = "U:1x1p-1";
    EXPECT_EQ(video_mode_from_str(t, nullptr), -1);
}

TEST(VideoMode, TextRoundTrip)
{
    char buf[VS_MODE_STR_MAX];
    // The last mode has the largest int in each number and so the longest text, 36 characters with
    // its newline, which must still fit the buffer.
    const VideoMode modes[] = {{1280, 800, 60, 0}, {720, 480, 30, 1}, {2147483647, 2147483647, 2147483647, 1}};
    for (const VideoMode &m : modes) {
        int n = video_mode_to_str(buf, &m);
        ASSERT_GT(n, 0);
        // Strictly less, to leave room for the terminating NUL, which the returned length does not
        // count.
        ASSERT_LT(n, VS_MODE_STR_MAX);
        EXPECT_EQ(static_cast<size_t>(n), strlen(buf));
        VideoMode back{};
        // The text ends in a newline, which the parser has to tolerate for the round trip to work.
        EXPECT_EQ(video_mode_from_str(buf, &back), 0);
        EXPECT_TRUE(same_mode(back, m));
    }
    VideoMode m{1280, 800, 60, 0};
    video_mode_to_str(buf, &m);
    EXPECT_STREQ(buf, "U:1280x800p-60\n");
    // Null arguments give 0, the length of no text, not the -1 of the parser.
    EXPECT_EQ(video_mode_to_str(nullptr, &m), 0);
    EXPECT_EQ(video_mode_to_str(buf, nullptr), 0);
}

TEST(VideoMode, FourccFromText)
{
    EXPECT_EQ(fmt_from_str("RGBP"), 0x50424752u);
    // Only the first four characters count.
    EXPECT_EQ(fmt_from_str("UYVY-extra"), 0x59565955u);
    // A short text leaves the upper bytes zero: R 0x52 and G 0x47 give 0x4752.
    EXPECT_EQ(fmt_from_str("RG"), 0x4752u);
    EXPECT_EQ(fmt_from_str(""), 0u);
    EXPECT_EQ(fmt_from_str(nullptr), 0u);
}

} // namespace
