// ".m3u" playlist lookup: a set-file name becomes the media path the engine plays.
#include "player/gst_msg.h"
#include "player/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Full name of the playlist that listreadp belongs to. A lookup with another playlist name
// replaces it and starts from the top.
char oldlist[256];
// Byte offset of the next line to read. It outlives the call, so repeated lookups of one playlist
// step through its entries.
int32_t listreadp;
// Raw bytes from the file without a terminating NUL, so lines in it are handled by length.
char listbuff[256];

// Text from the last '.' to the end, or nullptr.
const char *extension(const char *path)
{
    return std::strrchr(path, '.');
}

bool is_playlist(const char *path)
{
    const char *ext = extension(path);
    return ext && std::strcmp(ext, ".m3u") == 0;
}

bool is_playable(const char *path)
{
    const char *ext = extension(path);
    return ext && (std::strcmp(ext, ".mp4") == 0 || std::strcmp(ext, ".m4a") == 0);
}

} // namespace

void gst_playlist_reset(void)
{
    std::memset(oldlist, 0, sizeof oldlist);
    listreadp = 0;
}

int get_playlist_data(const char *name, char *out)
{
    out[0] = '\0';
    if (!qov_is_regular_file(name)) {
        std::printf("gst_playlist: can not access playlist.\n");
        return -1;
    }
    if (!is_playlist(name)) {
        std::snprintf(out, 256, "%s", name);
        return 0;
    }
    if (std::strncmp(name, oldlist, sizeof oldlist) != 0) {
        listreadp = 0;
        std::snprintf(oldlist, sizeof oldlist, "%s", name);
    }
    int fd = qov_open_regular_file(name);
    if (fd < 0) {
        std::printf("gst_playlist: can not open playlist.\n");
        return -2;
    }

    // The playlist's directory: the text before its last '/'. A name without '/' has none, and
    // its relative entries are taken as they stand (relative to the working directory).
    const char *slash = std::strrchr(name, '/');
    const bool has_dir = slash != nullptr;
    const size_t d = has_dir ? (size_t)(slash - name) : 0;
    bool wrapped = false;

    for (;;) {
        off_t size = lseek(fd, 0, SEEK_END);
        if (size <= (off_t)listreadp) {
            if (!wrapped) {
                wrapped = true;
                listreadp = 0;
            } else {
                std::printf("gst_playlist: playlist format error.\n");
                close(fd);
                return -4;
            }
        }
        ssize_t got = -1;
        if (lseek(fd, listreadp, SEEK_SET) >= 0)
            got = read(fd, listbuff, sizeof listbuff);
        if (got < 0) {
            std::printf("gst_playlist: can not read playlist.\n");
            close(fd);
            return -3;
        }
        const void *lf = std::memchr(listbuff, '\n', (size_t)got);
        const size_t n = lf ? (size_t)((const char *)lf - listbuff) : (size_t)got;
        listreadp += (int32_t)(n + 1);
        // The entry: the line without the carriage return of a CR LF line end, if it has one.
        const size_t len = n > 0 && listbuff[n - 1] == '\r' ? n - 1 : n;

        if (n > 0 && listbuff[0] == '.')
            continue;
        if (n > 0 && listbuff[0] == '/') {
            if (len < d || len > 255 || std::memcmp(listbuff, name, d) != 0)
                continue;   // outside the directory, or no room for its NUL in out
            std::memcpy(out, listbuff, len);
            out[len] = '\0';
        } else {
            const size_t dir_len = has_dir ? d + 1 : 0;
            if (dir_len + len > 255)
                continue;
            size_t k = 0;
            if (has_dir) {
                std::memcpy(out, name, d);
                out[d] = '/';
                k = d + 1;
            }
            for (size_t j = 0; j < len && listbuff[j] != '\0'; j++)
                out[k++] = listbuff[j];
            out[k] = '\0';
        }
        if (qov_is_regular_file(out) && is_playable(out)) {
            close(fd);
            return 0;
        }
    }
}
