// Playlist lookup over small playlist fixtures.
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "player/gst_msg.h"

namespace {

struct Fixture {
    std::string root;   // .../sdc (the playlists' directory)
    Fixture()
    {
        std::string t = (std::filesystem::temp_directory_path() / "qovpl-XXXXXX").string();
        std::string base = mkdtemp(t.data());
        root = base + "/sdc";
        mkdir(root.c_str(), 0755);
        mkdir((base + "/sdcard").c_str(), 0755);
        mkdir((root + "/dir.m3u").c_str(), 0755);
        for (const char *f : {"a.mp4", "b.m4a", "x.mp4", "c.txt", "e.MP4", "list.M3U", "list.m3u8"})
            put(root + "/" + f, "x");
        put(base + "/sdcard/x.mp4", "x");
    }
    static void put(const std::string &path, const std::string &bytes)
    {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    std::string base() const { return root.substr(0, root.size() - 3); }   // with its '/'
};

// Built at first use and shared by both tests; files written by one case remain for the next,
// which overwrites the playlists it names.
const Fixture &fx()
{
    static Fixture f;
    return f;
}

struct Call {
    std::string name;     // relative to the fixture's root unless absolute
    int result;
    std::string out;      // expected media path ("" = empty); "@" prefix: relative to root
    const char *line;     // expected printed line, or nullptr for none
};

// The calls run in order against one remembered position, so each expected path depends on the
// calls before it.
struct Case {
    const char *what;
    std::vector<std::pair<std::string, std::string>> playlists;   // file under root, content
    std::vector<Call> calls;
};

// $D becomes the root without a final slash and $B its parent with one, so "$Bsdcard/x.mp4" names
// a file in the sibling directory. Each search restarts at the front and ends because the inserted
// paths contain no placeholder.
std::string expand(const std::string &s)
{
    std::string r = s;
    for (size_t p; (p = r.find("$D")) != std::string::npos;)
        r.replace(p, 2, fx().root);
    for (size_t p; (p = r.find("$B")) != std::string::npos;)
        r.replace(p, 2, fx().base());
    return r;
}

} // namespace

TEST(PlayerPlaylist, LookupTable)
{
    const Fixture &f = fx();
    const std::string dir = f.root;
    // Relative entries of exactly 255 and 256 characters as full paths.
    std::string long255 = std::string(255 - dir.size() - 1 - 4, 'l') + ".mp4";
    std::string long256 = std::string(256 - dir.size() - 1 - 4, 'm') + ".mp4";
    Fixture::put(dir + "/" + long255, "x");
    Fixture::put(dir + "/" + long256, "x");
    ASSERT_EQ(dir.size() + 1 + long255.size(), 255u);

    const char *kFormat = "gst_playlist: playlist format error.\n";
    const std::vector<Case> cases = {
        {"plain media names pass through", {},
         {{"$D/a.mp4", 0, "$D/a.mp4", nullptr},
          {"$D/list.M3U", 0, "$D/list.M3U", nullptr},
          {"$D/list.m3u8", 0, "$D/list.m3u8", nullptr},
          {"$D/c.txt", 0, "$D/c.txt", nullptr},
          {"$D/missing.mp4", -1, "", "gst_playlist: can not access playlist.\n"},
          {"$D/missing.m3u", -1, "", "gst_playlist: can not access playlist.\n"}}},
        {"LF relative entries wrap", {{"list.m3u", "a.mp4\nb.m4a\n"}},
         {{"$D/list.m3u", 0, "$D/a.mp4", nullptr},
          {"$D/list.m3u", 0, "$D/b.m4a", nullptr},
          {"$D/list.m3u", 0, "$D/a.mp4", nullptr}}},
        {"last line without line feed", {{"list.m3u", "a.mp4\nb.m4a"}},
         {{"$D/list.m3u", 0, "$D/a.mp4", nullptr},
          {"$D/list.m3u", 0, "$D/b.m4a", nullptr},
          {"$D/list.m3u", 0, "$D/a.mp4", nullptr}}},
        // Either line end, either kind of entry: an entry loses the carriage return of a CR LF
        // line end and nothing else.
        {"CR LF relative entries", {{"list.m3u", "a.mp4\r\nb.m4a\r\n"}},
         {{"$D/list.m3u", 0, "$D/a.mp4", nullptr},
          {"$D/list.m3u", 0, "$D/b.m4a", nullptr},
          {"$D/list.m3u", 0, "$D/a.mp4", nullptr}}},
        {"absolute entry with CR LF", {{"list.m3u", "$D/x.mp4\r\n"}},
         {{"$D/list.m3u", 0, "$D/x.mp4", nullptr}, {"$D/list.m3u", 0, "$D/x.mp4", nullptr}}},
        {"absolute entry with LF", {{"list.m3u", "$D/x.mp4\n"}},
         {{"$D/list.m3u", 0, "$D/x.mp4", nullptr}, {"$D/list.m3u", 0, "$D/x.mp4", nullptr}}},
        {"absolute and relative entries with LF", {{"list.m3u", "$D/x.mp4\nb.m4a\n"}},
         {{"$D/list.m3u", 0, "$D/x.mp4", nullptr},
          {"$D/list.m3u", 0, "$D/b.m4a", nullptr},
          {"$D/list.m3u", 0, "$D/x.mp4", nullptr}}},
        {"absolute and relative entries with CR LF, the last without line feed",
         {{"list.m3u", "b.m4a\r\n$D/x.mp4\r"}},
         {{"$D/list.m3u", 0, "$D/b.m4a", nullptr},
          {"$D/list.m3u", 0, "$D/x.mp4", nullptr},
          {"$D/list.m3u", 0, "$D/b.m4a", nullptr}}},
        {"only one carriage return goes", {{"list.m3u", "a.mp4\r\r\n$D/x.mp4\r\r\n"}},
         {{"$D/list.m3u", -4, "*", kFormat}}},
        {"absolute entries: outside skipped, plain prefix passes",
         {{"list.m3u", "/elsewhere/x.mp4\r\n$Bsdcard/x.mp4\r\n"}},
         {{"$D/list.m3u", 0, "$Bsdcard/x.mp4", nullptr}}},
        {"dot lines, missing files, other extensions and empty lines are skipped",
         {{"list.m3u", "./a.mp4\n../a.mp4\nmissing.mp4\nc.txt\ne.MP4\n\n.hidden.mp4\nb.m4a\n"}},
         {{"$D/list.m3u", 0, "$D/b.m4a", nullptr}, {"$D/list.m3u", 0, "$D/b.m4a", nullptr}}},
        {"empty playlist", {{"list.m3u", ""}}, {{"$D/list.m3u", -4, "*", kFormat}}},
        {"two playlists named in turn start at their first entry",
         {{"one.m3u", "a.mp4\nb.m4a\n"}, {"two.m3u", "b.m4a\na.mp4\n"}},
         {{"$D/one.m3u", 0, "$D/a.mp4", nullptr},
          {"$D/two.m3u", 0, "$D/b.m4a", nullptr},
          {"$D/one.m3u", 0, "$D/a.mp4", nullptr},
          {"$D/two.m3u", 0, "$D/b.m4a", nullptr}}},
        {"a plain name between keeps the position",
         {{"list.m3u", "a.mp4\nb.m4a\n"}},
         {{"$D/list.m3u", 0, "$D/a.mp4", nullptr},
          {"$D/x.mp4", 0, "$D/x.mp4", nullptr},
          {"$D/list.m3u", 0, "$D/b.m4a", nullptr}}},
        {"relative entries of 255 characters fit, 256 do not",
         {{"list.m3u", long256 + "\n" + long255 + "\n"}},
         {{"$D/list.m3u", 0, "$D/" + long255, nullptr}, {"$D/list.m3u", 0, "$D/" + long255, nullptr}}},
        {"only an overlong entry", {{"list.m3u", long256 + "\n"}}, {{"$D/list.m3u", -4, "*", kFormat}}},
        {"absolute entries of 255 characters fit, 256 do not",
         {{"list.m3u", "$D/" + long256 + "\r\n$D/" + long255 + "\r\n"}},
         {{"$D/list.m3u", 0, "$D/" + long255, nullptr}, {"$D/list.m3u", 0, "$D/" + long255, nullptr}}},
        {"an overlong absolute line without line feed is skipped",
         {{"list.m3u", "/" + std::string(300, 'q') + ".mp4\na.mp4\n"}},
         {{"$D/list.m3u", 0, "$D/a.mp4", nullptr}}},
        {"a playlist that is a directory is refused like a missing one", {},
         {{"$D/dir.m3u", -1, "", "gst_playlist: can not access playlist.\n"}}},
        {"an overlong line without line feed is cut at 256 bytes",
         {{"list.m3u", std::string(300, 'q') + ".mp4\na.mp4\n"}},
         {{"$D/list.m3u", 0, "$D/a.mp4", nullptr}}},
    };

    for (const Case &c : cases) {
        gst_playlist_reset();
        for (auto &[file, content] : c.playlists)
            Fixture::put(dir + "/" + file, expand(content));
        for (const Call &call : c.calls) {
            std::string name = expand(call.name);
            char out[256];
            std::memset(out, 'Z', sizeof out);
            testing::internal::CaptureStdout();
            int r = get_playlist_data(name.c_str(), out);
            std::fflush(stdout);
            std::string printed = testing::internal::GetCapturedStdout();
            EXPECT_EQ(r, call.result) << c.what << ": " << name;
            ASSERT_NE(std::memchr(out, '\0', sizeof out), nullptr) << c.what;
            if (call.out != "*") {
                EXPECT_EQ(std::string(out), expand(call.out)) << c.what;
            }
            EXPECT_EQ(printed, call.line ? call.line : "") << c.what;
        }
    }
}

TEST(PlayerPlaylist, DirectoryLessPlaylistResolvesFromTheWorkingDirectory)
{
    gst_playlist_reset();
    // The working directory changes for the whole process and stays changed; the table test is
    // unaffected because its paths are absolute.
    ASSERT_EQ(chdir(fx().root.c_str()), 0);
    Fixture::put(fx().root + "/here.m3u", "a.mp4\n");
    char out[256];
    EXPECT_EQ(get_playlist_data("here.m3u", out), 0);
    // The playlist name has no directory part to put in front, so the entry comes back bare and is
    // found through the working directory.
    EXPECT_STREQ(out, "a.mp4");
}
