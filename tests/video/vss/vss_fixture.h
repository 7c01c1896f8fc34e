// Shared set-up of the video-surface tests: a clean instance (no semaphore, block or
// configuration file) and simulated frame buffers that answer the variable-information request.
#pragma once

#include "host.h"
#include "video/mfw_gst_vss_common_priv.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace vsstest {

// Visible size that frame buffer N reports.
inline uint32_t fb_width(int n) { return 640u + 160u * static_cast<uint32_t>(n); }
// Sizes grow with the number so that a test can tell the buffers apart: number 2 reports 640 + 320
// = 960 by 480 + 160 = 640.
inline uint32_t fb_height(int n) { return 480u + 80u * static_cast<uint32_t>(n); }

// Answers one request, 0x4600, and turns down every other with ENOTTY as a real device node would.
struct FbDevice : qovhost::Device {
    int n;
    explicit FbDevice(int num) : n(num) {}
    long ioctl(unsigned long req, unsigned long arg) override
    {
        if (req != 0x4600) {
            errno = ENOTTY;
            return -1;
        }
        auto *var = reinterpret_cast<uint32_t *>(arg);
        // The caller's record must hold at least 160 bytes; words other than the two sizes read
        // back as zero.
        memset(var, 0, 160);
        var[0] = fb_width(n);
        var[1] = fb_height(n);
        return 0;
    }
};

inline void register_fbs()
{
    qovhost::register_device("/dev/fba", [](const char *) -> qovhost::Device * { return new FbDevice(0); });
    qovhost::register_device("/dev/fbb", [](const char *) -> qovhost::Device * { return new FbDevice(1); });
    qovhost::register_device("/dev/fbc", [](const char *) -> qovhost::Device * { return new FbDevice(2); });
    qovhost::register_device("/dev/fbd", [](const char *) -> qovhost::Device * { return new FbDevice(3); });
}

inline void write_config(const std::string &text)
{
    FILE *f = fopen(VS_CONFIG_FILE, "w");
    // ASSERT macros only leave this function, so the calling test runs on unless it checks for a
    // fatal failure itself.
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(text.data(), 1, text.size(), f), text.size());
    fclose(f);
}

inline void clean_instance()
{
    register_fbs();
    qovhost::fault_clear();
    // Results are ignored because a name that does not exist is the normal case on a first run.
    sem_unlink(VS_LOCK_NAME);
    shm_unlink(VS_SHMEM_NAME);
    unlink(qovhost::ns_path(VS_CONFIG_FILE).c_str());
}

} // namespace vsstest
