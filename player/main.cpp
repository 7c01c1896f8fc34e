// Process entry of the player service: registers the global name and runs the command thread.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "framework/seams.h"
#include "player/gst_msg.h"
#include "tk/tkse.h"

namespace {
TC param[256];   // the invocation name in TRON code
}

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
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
