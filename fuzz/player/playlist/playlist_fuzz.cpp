// Playlist contents of any kind through the playlist lookup: the first byte chooses how many
// lookups follow and whether the reading position is kept from the previous input.
#include <filesystem>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "player/gst_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::string dir = [] {
        std::string t = (std::filesystem::temp_directory_path() / "qovplfuzz-XXXXXX").string();
        std::string d = mkdtemp(t.data());
        for (const char *f : {"/a.mp4", "/b.m4a", "/c.txt"})
            if (FILE *fp = std::fopen((d + f).c_str(), "w"))
                std::fclose(fp);
        return d;
    }();
    if (size == 0)
        return 0;
    const uint8_t ctl = data[0];
    const std::string list = dir + "/list.m3u";
    FILE *fp = std::fopen(list.c_str(), "wb");
    if (!fp)
        return 0;
    std::fwrite(data + 1, 1, size - 1, fp);
    std::fclose(fp);
    if (ctl & 0x80)
        gst_playlist_reset();
    char out[256];
    for (int i = 0; i <= (ctl & 3); i++) {
        int r = get_playlist_data(list.c_str(), out);
        if (std::memchr(out, '\0', sizeof out) == nullptr)
            __builtin_trap();   // the media path is always terminated
        if (r == 0 && access(out, F_OK) != 0)
            __builtin_trap();   // a path given back exists
    }
    return 0;
}
