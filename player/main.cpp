// Process entry of the player service: registers the global name and runs the command thread.
// SIGTERM ends the process: the command thread stops and terminates playback, then the process
// exits; should that not finish within kEndLimitMs, the process exits anyway.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "framework/seams.h"
#include "player/gst_msg.h"
#include "tk/tkse.h"

namespace {

TC param[256];   // the invocation name in TRON code

constexpr TMO kEndLimitMs = 5000;

// Bounds the end: runs only when the clean end takes too long.
void *end_watchdog(void *)
{
    tkse_dly_tsk(kEndLimitMs);
    std::printf("gst-msg: playback did not stop within %d ms; ending anyway.\n", (int)kEndLimitMs);
    std::fflush(stdout);
    _exit(1);
}

// Waits for SIGTERM, which every other thread blocks. The stop goes to the command thread as a
// command message (StopAndTerminate), so that the engine keeps its one caller; its reply ends
// the process.
void *signal_main(void *arg)
{
    const sigset_t *set = static_cast<const sigset_t *>(arg);
    int sig = 0;
    while (sigwait(set, &sig) != 0) {
    }
    std::printf("gst-msg: ending on SIGTERM.\n");
    pthread_t watchdog;
    if (pthread_create(&watchdog, nullptr, end_watchdog, nullptr) != 0) {
        std::fflush(stdout);
        _exit(1);
    }

    player_command_message msg;
    std::memset(&msg, 0, sizeof msg);
    msg.type = MS_TYPE1;
    msg.size = QOV_MSG_BODY;
    msg.command = qovmf_c_StopAndTerminate;
    bool stopped = false;
    W flag = tkse_cre_flg(0, 0);
    if (flag > 0) {
        msg.reply_flag_id = flag;
        msg.reply_flag_pattern = 1;
        UW got = 0;
        stopped = tkse_snd_msg((W)getpid(), &msg, 0) >= 0 && tkse_wai_flg(flag, 1, TWF_ORW, &got, TMO_FEVR) >= 0;
    }
    if (!stopped)
        std::printf("gst-msg: playback could not be stopped; ending anyway.\n");
    std::fflush(stdout);
    _exit(stopped ? 0 : 1);
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Blocked before any thread starts, so that only the signal thread takes it.
    static sigset_t end_set;
    sigemptyset(&end_set);
    sigaddset(&end_set, SIGTERM);
    (void)pthread_sigmask(SIG_BLOCK, &end_set, nullptr);
    pthread_t signal_thread;
    if (pthread_create(&signal_thread, nullptr, signal_main, &end_set) != 0)
        (void)pthread_sigmask(SIG_UNBLOCK, &end_set, nullptr);   // then SIGTERM ends it at once

    std::memset(param, 0, sizeof param);
    if (argc > 0 && argv[0] != nullptr) {
        // At most 255 bytes of EUC give at most 255 characters: the name fits in param.
        char name[256];
        std::snprintf(name, sizeof name, "%s", argv[0]);
        (void)eucstotcs(param, name);
        (void)tkse_cre_nam(param, (W)getpid(), 0x01000006);
    }
    // One line for each framework seam that this installation does not reach; serving goes on.
    (void)qov_framework_seams_log();
    pthread_t thread = 0;
    (void)pthread_create(&thread, nullptr, GST_Msg_Main, param);
    (void)pthread_join(thread, nullptr);
    for (;;)
        tkse_dly_tsk(10000);
}
