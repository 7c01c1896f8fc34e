// State of the simulated display devices, shared by every process of the device instance.
// Only platform code (the devices, their tests and the snapshot tool) and tests that check what
// a device was given include this header.
#pragma once

#include "mxc/mxc_display.h"

#include <cstddef>
#include <cstdint>
#include <pthread.h>

namespace qovdisplay {

constexpr int kFrameBuffers = 4;
constexpr uint32_t kDefaultXres = 1280;
constexpr uint32_t kDefaultYres = 800;
constexpr uint32_t kPages = 3;            // the virtual height holds three screens
constexpr uint32_t kMaxDimension = 8192;  // largest width or height of a screen or picture
constexpr uint32_t kMaxFbBytes = 64u << 20;
constexpr int kMaxBlocks = 1024;

struct FbState {
    FbVarScreenInfo var;
    uint32_t mem;              // physical address of the pixels, 0 until first needed
    uint32_t mem_size;
    uint32_t blank;            // blank level, 0 = shown
    uint32_t alpha[2];         // local-alpha planes, one byte a pixel, 0 until requested
    uint32_t alpha_size;
    uint32_t alpha_in_use;     // index of the plane in use
    uint32_t alpha_enable;
    uint32_t alpha_in_pixel;
    FbOverlayPos pos;
    uint32_t color_key_enable;
    uint32_t color_key;
    uint32_t global_alpha_enable;
    uint32_t global_alpha;
};

// Memory handed out by the IPU memory requests, and the process it was handed to.
struct MemBlock {
    uint32_t addr;
    uint32_t size;
    int32_t pid;
    uint64_t start;            // the process's start time (see qovhost::ProcId)
};

struct IpuCounters {
    uint32_t tasks;            // tasks performed
    uint32_t checks;
    uint32_t display_off;      // display-off requests
};

struct DisplayShared {
    pthread_mutex_t lock;
    FbState fb[kFrameBuffers];
    MxcRect area;              // last area given to the engine node
    uint32_t area_requests;
    uint32_t terminate_requests;
    IpuCounters ipu[2];
    uint32_t nblocks;
    MemBlock blocks[kMaxBlocks];
};

// The instance's display state; nullptr (with a message) when it cannot be mapped.
DisplayShared *shared();

// Holds the state's lock.
class Lock {
public:
    explicit Lock(DisplayShared *s);
    ~Lock();
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

private:
    DisplayShared *s_;
};

// Pixel format of a screen: its non-standard field when set, otherwise by bits per pixel
// (16 "RGBP", 24 "BGR3", 32 "RGB4").
uint32_t fb_format(const FbVarScreenInfo &var);
uint32_t fb_line_length(const FbVarScreenInfo &var);
// Makes sure the frame buffer's pixel memory exists (lock held); false when none is left.
bool fb_ensure_memory(FbState &fb);
// Makes sure both local-alpha planes exist and cover the visible screen (lock held).
bool fb_ensure_alpha(FbState &fb);
// Sets the colour bit fields for the screen's pixel format.
void fb_set_bitfields(FbVarScreenInfo &var);

} // namespace qovdisplay
