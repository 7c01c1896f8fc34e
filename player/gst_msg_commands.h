// The command codes of the command message, one row per code: the name the tools use, the
// numbers the command takes in args[] and the 32-bit results it stores through the addresses in
// args[]. Read by the command server, qovmsg and the tests; player/commands.md says the same
// for people.
#pragma once

#include <cstddef>
#include <iterator>
#include <cstdint>

#include "player/gst_msg.h"

struct qovmf_command_desc {
    uint32_t code;
    const char *name;     // the enum name without its qovmf_c_ prefix
    const char *args;     // names of the numbers it takes, one word each ("" none)
    const char *results;  // names of the results stored at args[0], args[1], ... ("" none)
    bool file;            // takes file_name
    const char *what;     // one line for qovmsg --help
};

// Words of a space-separated list.
constexpr int qovmf_word_count(const char *s)
{
    int n = 0;
    for (bool in = false; *s; s++) {
        bool space = *s == ' ';
        if (!space && !in)
            n++;
        in = !space;
    }
    return n;
}

inline constexpr qovmf_command_desc qovmf_commands[] = {
    {qovmf_c_Nop, "Nop", "", "", false, "nothing (a reply only)"},
    {qovmf_c_SetVideoFile, "SetVideoFile", "", "", true, "the media file (.mp4, .m4a) or .m3u playlist"},
    {qovmf_c_Play, "Play", "LOOP", "", false, "play; LOOP 1 turns loop mode on, other values leave it"},
    {qovmf_c_PlayAt, "PlayAt", "SECONDS", "", false, "play from SECONDS"},
    {qovmf_c_Stop, "Stop", "", "", false, "stop"},
    {qovmf_c_Pause, "Pause", "", "", false, "pause"},
    {qovmf_c_FastRewind, "FastRewind", "RATE", "", false, "rewind, RATE -2, -4 or -8"},
    {qovmf_c_FastFoward, "FastFoward", "RATE", "", false, "fast forward, RATE 2, 4 or 8"},
    {qovmf_c_Terminate, "Terminate", "", "", false, "loop mode off; release the pipeline"},
    {qovmf_c_SetDisplayArea, "SetDisplayArea", "X Y WIDTH HEIGHT ROTATE AUTO_FIT", "", false,
     "video rectangle in 1280x800, ROTATE 0/90/180/270, AUTO_FIT 1 enlarges"},
    {qovmf_c_GetResizedArea, "GetResizedArea", "", "x y width height", false, "the rectangle the video fills"},
    {qovmf_c_GetCurrentPlayTime, "GetCurrentPlayTime", "", "seconds", false, "the position"},
    {qovmf_c_GetTotalPlayTime, "GetTotalPlayTime", "", "seconds", false, "the duration"},
    {qovmf_c_GetPlayerStatus, "GetPlayerStatus", "", "status incomplete", false,
     "state and missing settings (1 file, 2 area)"},
    {qovmf_c_IsSettingIncomplete, "IsSettingIncomplete", "MASK BIT", "", false, "no effect beyond the reply"},
    {qovmf_c_Nop15, "Nop", "", "", false, "nothing"},
    {qovmf_c_Nop16, "Nop", "", "", false, "nothing"},
    {qovmf_c_TerminateAlias, "TerminateAlias", "", "", false, "as Terminate"},
    {qovmf_c_OpenAndPlay, "OpenAndPlay", "X Y WIDTH HEIGHT ROTATE AUTO_FIT", "", true,
     "resume when paused; else set file and area and play"},
    {qovmf_c_StopAndTerminate, "StopAndTerminate", "", "", false, "stop, then Terminate (loop mode stays)"},
    {qovmf_c_PlayFromTop, "PlayFromTop", "", "", false, "pause, then play from 0"},
    {qovmf_c_SkipForward, "SkipForward", "", "", false, "pause, then play 10 s further"},
    {qovmf_c_SkipBackward, "SkipBackward", "", "", false, "pause, then play 10 s back"},
    {qovmf_c_PauseAlias, "PauseAlias", "", "", false, "as Pause"},
    {qovmf_c_GetPlayTimes, "GetPlayTimes", "", "total current", false, "duration (kept) and position"},
    {qovmf_c_SetLoopMode, "SetLoopMode", "ON", "", false, "loop mode: ON 1 on, 0 off"},
    {qovmf_c_PauseAndSeek, "PauseAndSeek", "SECONDS", "", false, "pause, then play from SECONDS"},
    {qovmf_c_SetFrameBuffer, "SetFrameBuffer", "N", "", false, "draw into frame buffer N (0 to 3)"},
    {qovmf_c_SetIPU, "SetIPU", "N", "", false, "draw through image processing unit N (0 or 1)"},
};

inline constexpr uint32_t qovmf_command_count = std::size(qovmf_commands);

constexpr bool qovmf_commands_in_order()
{
    for (uint32_t i = 0; i < qovmf_command_count; i++)
        if (qovmf_commands[i].code != i ||
            qovmf_word_count(qovmf_commands[i].args) + qovmf_word_count(qovmf_commands[i].results) > 6)
            return false;
    return true;
}
static_assert(qovmf_commands_in_order(), "one row per code, in code order, at most six arguments");
static_assert(qovmf_command_count == qovmf_c_SetIPU + 1, "a row for every code");
