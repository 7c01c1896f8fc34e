// Console test driver: letter commands from standard input drive the engine.
#include "player/dbg_gst.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "player/qovmf_qovplay.h"
#include "tk/tkse.h"

// Lets a person drive the playback engine by typing letters: GST_Dbg_Main starts the engine, then
// reads one token at a time and acts on its first character. Commands that need a value read
// further input, mostly into the same buffer, sCommand, so the command letter is gone once its
// argument arrives. Engine errors are printed and the loop goes on; after a successful start it
// ends when the input does. The sample paths are kept as pointers, so their strings must outlive
// the loop.
const char *tst_file[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

namespace {

// Holds the current token; choose_file also leaves the chosen path here for QOVMF_SetVideoFile.
// Old content must be used before the next read_token call.
char sCommand[128];
char last_filename[128];
// Set when the input ends while a command waits for its argument, because a break at that point
// leaves only the switch, not the loop.
int g_isExit = 0;

const char kMenu[] = "---BUILT IN API MODE---\n"
                     "a : QOVMF_Pause\n"
                     "c : QOVMF_FastFoward/QOVMF_FastRewind\n"
                     "d : QOVMF_GetTotalPlayTime\n"
                     "e : QOVMF_PlayAt\n"
                     "f : QOVMF_SetVideoFile\n"
                     "h : help\n"
                     "l : QOVMF_GetCurrentPlayTime\n"
                     "p : QOVMF_Play\n"
                     "s : QOVMF_Stop\n"
                     "w : wait\n"
                     "x : exit\n"
                     "y : QOVMF_GetResizedArea\n"
                     "z : QOVMF_SetDisplayArea\n";

// Reads one token into sCommand (at most 127 characters); false at the end of input.
bool read_token()
{
    // The width 127 leaves one of the 128 bytes for the terminating NUL. Tokens end at white
    // space, so a typed path cannot contain blanks.
    return std::scanf("%127s", sCommand) == 1;
}

// Takes an index from 0 to 5 and turns a null entry into an empty string, so %s is not handed a
// null pointer.
const char *sample(int i)
{
    return tst_file[i] ? tst_file[i] : "";
}

// The file menu; false at the end of input.
bool choose_file()
{
    std::printf("switch file\n");
    // An answer that does not start with a digit from 1 to 8 brings the menu up again.
    for (;;) {
        std::printf("start scanf\n");
        for (int i = 0; i < 6; i++)
            std::printf(" [%d]%s\n", i + 1, sample(i));
        std::printf(" [7]%s\n [8]Any files are specified.\n", last_filename);
        if (!read_token())
            return false;
        // Only the first character counts: typing 12 picks entry 1.
        char c = sCommand[0];
        if (c >= '1' && c <= '6') {
            // The digit becomes an index: '3' - '1' is 2, the third sample. A path longer than 127
            // characters is cut to fit.
            std::snprintf(sCommand, sizeof sCommand, "%s", sample(c - '1'));
        } else if (c == '7') {
            std::snprintf(sCommand, sizeof sCommand, "%s", last_filename);
        } else if (c == '8') {
            std::printf("start scanf[file]\n");
            if (!read_token())
                return false;
        } else {
            continue;
        }
        std::printf("End scanf file:%s\n", sCommand);
        return true;
    }
}

} // namespace

extern "C" int SetDisplayArea(void)
{
    // Eleven characters and a NUL are enough for the longest 32-bit number, -2147483648.
    char v[6][12];
    std::printf("LOOP TEST\n");
    std::printf("start scanf[x y width height rotate auto]\n");
    // If the input ends before the sixth value, the engine is not called and -1 is returned. A
    // token that is not a number counts as 0 through atoi.
    if (std::scanf("%11s %11s %11s %11s %11s %11s", v[0], v[1], v[2], v[3], v[4], v[5]) != 6)
        return -1;
    int ret = QOVMF_SetDisplayArea(std::atoi(v[0]), std::atoi(v[1]), std::atoi(v[2]), std::atoi(v[3]),
                                   std::atoi(v[4]), std::atoi(v[5]));
    if (ret != 0)
        std::printf("Error QOVMF_SetDisplayArea() %d\n", ret);
    return ret;
}

// Asks the engine for the length in seconds and returns it in milliseconds: 90 seconds give 90000.
// A failed query gives -1.
extern "C" int GetDuration(void)
{
    int32_t sec = 0;
    int ret = QOVMF_GetTotalPlayTime(&sec);
    if (ret != 0) {
        std::printf("Error QOVMF_GetTotalPlayTime() %d\n", ret);
        return -1;
    }
    std::printf("QOVMF_GetTotalPlayTime() duration = %d\n", sec);
    return sec * 1000;
}

extern "C" int GST_Dbg_Main(void)
{
    // Nothing is read from the input when the engine fails to start, and the return value is 0 in
    // that case too.
    int ret = QOVMF_Init();
    if (ret != 0) {
        std::printf("Error QOVMF_Init() %d\n", ret);
        return 0;
    }
    std::printf("%s", kMenu);
    last_filename[0] = '\0';
    std::printf("before while\n");
    int play_count = 0;
    const int wait_time = 0;

    while (g_isExit == 0) {
        sCommand[0] = ' ';
        std::printf("Start scanf\n");
        if (!read_token())
            break;   // end of input
        std::printf("End scanf\n");
        // The rest of the token is ignored, so "pause" is handled as 'p'.
        switch (sCommand[0]) {
        case 'a':
            std::printf("switch pause\n");
            if ((ret = QOVMF_Pause()) != 0)
                std::printf("Error QOVMF_Pause() %d\n", ret);
            break;
        case 'c': {
            std::printf("start scanf[rate]\n");
            if (!read_token()) {
                g_isExit = 1;
                break;
            }
            std::printf("End scanf rate:%s\n", sCommand);
            int rate = std::atoi(sCommand);
            // The sign selects the direction: 4 calls QOVMF_FastFoward(4), -2 calls
            // QOVMF_FastRewind(-2) with the sign kept. Zero, and so text that is not a number,
            // goes to rewind.
            if (rate <= 0) {
                if ((ret = QOVMF_FastRewind(rate)) != 0)
                    std::printf("QOVMF_FastRewind Error %d\n", ret);
            } else {
                if ((ret = QOVMF_FastFoward(rate)) != 0)
                    std::printf("QOVMF_FastFoward Error %d\n", ret);
            }
            break;
        }
        case 'd':
            (void)GetDuration();
            break;
        case 'e':
            std::printf("start scanf[seektime(sec)]\n");
            if (!read_token()) {
                g_isExit = 1;
                break;
            }
            std::printf("End scanf seektime:%s sec\n", sCommand);
            if ((ret = QOVMF_PlayAt(std::atoi(sCommand))) != 0)
                std::printf("Error QOVMF_PlayAt() %d\n", ret);
            break;
        case 'f':
            if (!choose_file()) {
                g_isExit = 1;
                break;
            }
            // choose_file has replaced the command letter with the path by now.
            if ((ret = QOVMF_SetVideoFile(sCommand)) != 0)
                std::printf("Error QOVMF_SetVideoFile() %d\n", ret);
            break;
        case 'g': {
            uint8_t state = 0;
            int32_t missing = 0;
            QOVMF_GetPlayerStatus(&state, &missing);
            std::printf("PlayerStatus = %d\n", state);
            // The setting details are printed only when the engine reports something missing.
            if (missing != 0)
                std::printf("Incomplete=%d  IsSettingIncomplete(QOVMF_SETTING_FILE_PATH)=%d\n", missing,
                            QOVMF_IsSettingIncomplete(missing, QOVMF_SETTING_FILE_PATH));
            break;
        }
        case 'h':
            std::printf("%s", kMenu);
            break;
        case 'l': {
            int32_t sec = 0;
            if ((ret = QOVMF_GetCurrentPlayTime(&sec)) != 0)
                std::printf("Error QOVMF_GetCurrentPlayTime() %d\n", ret);
            else
                std::printf("QOVMF_GetCurrentPlayTime elapse = %d\n", sec);
            break;
        }
        case 'p':
            play_count++;
            std::printf("switch play cnt = %d\n", play_count);
            if ((ret = QOVMF_Play()) != 0)
                std::printf("Error QOVMF_Play() %d\n", ret);
            break;
        case 's':
            std::printf("switch stop\n");
            if ((ret = QOVMF_Stop()) != 0)
                std::printf("Error QOVMF_Stop() %d\n", ret);
            break;
        case 'w':
            std::printf("switch wait %d sec\n", wait_time);
            tkse_dly_tsk(wait_time);
            break;
        case 'x':
            std::printf("switch exit\n");
            if ((ret = QOVMF_Terminate()) != 0)
                std::printf("Error QOVMF_Terminate() %d\n", ret);
            break;
        case 'y': {
            std::printf("switch get size\n");
            qovmf_rect r{};
            if ((ret = QOVMF_GetResizedArea(&r)) != 0)
                std::printf("Error QOVMF_GetResizedArea() %d\n", ret);
            else
                std::printf("QOVMF_GetResizedArea() x = %d y = %d width = %d height = %d\n", r.x, r.y,
                            r.width, r.height);
            break;
        }
        case 'z':
            (void)SetDisplayArea();
            break;
        default:
            std::printf("Unkown Command\n");
            break;
        }
    }
    std::printf("after while\n");
    return 0;
}
