// Test helpers: the player service in a second process, driven over the TKSE message path.
#pragma once

#include <filesystem>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gst/gst.h>

#include "player/gst_msg.h"
#include "player/qovmf_qovplay.h"
#include "tk/tkse.h"

namespace qovtest {

// Runs the player service as a child process and talks to it through TKSE messages. Service::start
// forks the program and waits until its name is registered, which gives the receiver for later
// messages. Service::send builds a message and its result variables in shared memory, waits on an
// event flag for the answer and returns a copy of the results; status and seconds are built on it.
// The free functions supply paths, temporary directories, shortened clips and a check for the
// pipeline elements.
inline std::string media(const char *name)
{
    return std::string(QOV_MEDIA_DIR) + "/" + name;
}

inline std::string make_tmpdir(const char *prefix)
{
    std::string t = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    return mkdtemp(buf.data());
}

inline std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Factories the pipeline needs that this build cannot make (empty when all are there).
inline std::string missing_elements(bool video = true)
{
    // The factory lookup needs GStreamer initialised; repeated calls do no harm.
    gst_init(nullptr, nullptr);
    std::string missing;
    const char *audio[] = {"filesrc", "qtdemux", "queue", "faad", "audioconvert", "volume", "qovsndsink"};
    const char *vid[] = {"vpudec", "mfw_isink"};
    auto check = [&](const char *f) {
        GstElementFactory *fac = gst_element_factory_find(f);
        if (fac)
            gst_object_unref(fac);
        else
            missing += std::string(" ") + f;
    };
    for (const char *f : audio)
        check(f);
    if (video) {
        for (const char *f : vid)
            check(f);
    }
    return missing;
}

// Skips the test when the pipeline's elements are not all in this build.
#define QOV_NEED_ELEMENTS(video)                                                                   \
    do {                                                                                           \
        std::string qov_missing_ = qovtest::missing_elements(video);                               \
        if (!qov_missing_.empty())                                                                 \
            GTEST_SKIP() << "pipeline elements not in this build:" << qov_missing_;                \
    } while (0)

// A short copy of a media file (first SECONDS), made with ffmpeg's stream copy; "" on failure.
inline std::string cut_media(const std::string &dir, const char *src, const char *name, double seconds)
{
    std::string out = dir + "/" + name;
    // The stream copy does not re-encode, so the cut falls between packets and the length is
    // approximate. With -nostdin ffmpeg leaves the test's own standard input alone.
    std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + media(src) + "' -t " +
                      std::to_string(seconds) + " -c copy '" + out + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0 ? out : std::string();
}

inline std::vector<TC> tcode(const char *s)
{
    // One TC for each input byte plus the terminator is enough, as a two-byte EUC character
    // becomes one TC. "qovplay" takes 8.
    std::vector<TC> t(std::strlen(s) + 1);
    eucstotcs(t.data(), s);
    return t;
}

// replied stays false when the send fails, when the wait times out and when no reply was asked
// for. A result the service did not write still shows its preset value in r.
struct Reply {
    bool replied = false;
    int32_t r[6] = {};
};

// The service program, started as "qovplay" in the test's device instance.
class Service {
public:
    explicit Service(const std::string &dir) : log_(dir + "/qovplay.out") {}
    ~Service() { stop(); }

    bool start()
    {
        pid_ = fork();
        if (pid_ == 0) {
            FILE *f = std::freopen(log_.c_str(), "w", stdout);
            (void)f;
            // Standard error joins the log that standard output was just redirected to.
            dup2(1, 2);
            std::string prog = std::string(QOV_BIN_DIR) + "/qovplay";
            execl(prog.c_str(), "qovplay", (char *)nullptr);
            // Reached only if execl fails. _exit keeps the child from running the exit handlers
            // and flushing the buffers it inherited from the test.
            _exit(127);
        }
        auto name = tcode("qovplay");
        // 200 tries 25 ms apart give the service about 5 seconds to register.
        for (int i = 0; i < 200; i++) {
            W v = 0;
            // The name must belong to this very child, so a service left over from another run is
            // not taken for it.
            if (tkse_get_nam(name.data(), &v) == E_OK && v == pid_) {
                receiver_ = v;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            // Reaps the child; pid_ = -1 then makes another stop, such as the destructor's, do
            // nothing.
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    bool alive() const { return pid_ > 0 && kill(pid_, 0) == 0; }
    std::string output() const { return slurp(log_); }
    pid_t pid() const { return pid_; }

    // Sends a message; NRES of the arguments become addresses of shared result variables
    // (preset to 0xa5a5a5a5). Waits for the reply flag up to TIMEOUT_MS unless REPLY is false.
    Reply send(uint32_t code, std::initializer_list<int32_t> args = {}, const char *file = nullptr,
               int nres = 0, int timeout_ms = 60000, bool reply = true, int32_t size = QOV_MSG_BODY)
    {
        Reply out;
        auto *msg = static_cast<player_command_message *>(Smalloc(sizeof(player_command_message)));
        auto *res = static_cast<int32_t *>(Smalloc(6 * sizeof(int32_t)));
        std::memset(msg, 0, sizeof *msg);
        msg->type = MS_TYPE1;
        msg->size = size;
        msg->command = code;
        int k = 0;
        // Result addresses take the first NRES arguments and the plain ones follow: with nres = 2
        // and args {5}, args[0] and args[1] are addresses and args[2] is 5. NRES must not exceed
        // 6, the size of res.
        for (; k < nres; k++) {
            res[k] = (int32_t)0xa5a5a5a5;
            msg->args[k] = (int32_t)(uintptr_t)&res[k];
        }
        for (int32_t a : args)
            if (k < 6) msg->args[k++] = a;
        if (file)
            std::snprintf(msg->file_name, sizeof msg->file_name, "%s", file);
        W flg = 0;
        if (reply) {
            flg = tkse_cre_flg(0, 0);
            msg->reply_flag_id = flg;
            msg->reply_flag_pattern = 0x4;
        }
        // Runs after the fields are filled in, so a patch can override any of them, the reply flag
        // included. The next line makes it apply to one message only.
        patch_(msg);
        patch_ = [](player_command_message *) {};
        if (tkse_snd_msg(receiver_, msg, 0) >= 0 && reply) {
            UW got = 0;
            out.replied = tkse_wai_flg(flg, 0x4, TWF_ORW | TWF_CLR, &got, timeout_ms) >= 0;
        }
        if (flg > 0)
            tkse_del_flg(flg);
        std::memcpy(out.r, res, sizeof out.r);
        // After a timeout the service may still write its results late, so res is then left
        // allocated instead of being freed under it.
        if (out.replied || !reply) {
            Sfree(res);
        }
        Sfree(msg);
        return out;
    }

    // Changes the next message just before it is sent.
    void patch_next(void (*f)(player_command_message *)) { patch_ = f; }

    uint8_t status(int32_t *missing = nullptr)
    {
        Reply r = send(qovmf_c_GetPlayerStatus, {}, nullptr, 2);
        if (missing)
            *missing = r.r[1];
        // Only the low byte is the status; the upper ones may still hold the preset, so 0xa5a5a501
        // reads as 1.
        return (uint8_t)(r.r[0] & 0xff);
    }
    int32_t seconds(uint32_t code)
    {
        // If no result was written this is the preset, -1515870811 as a signed number, which
        // cannot pass for a play time.
        return send(code, {}, nullptr, 1).r[0];
    }

private:
    std::string log_;
    pid_t pid_ = -1;
    W receiver_ = QOV_MSG_RECEIVER;
    void (*patch_)(player_command_message *) = [](player_command_message *) {};
};

} // namespace qovtest
