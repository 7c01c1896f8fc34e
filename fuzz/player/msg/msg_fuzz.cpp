// Command messages of any content through the command server's dispatch, with the engine
// initialised and stopped (no file that could play). Arguments whose top byte is 0x5a become
// addresses inside a small shared block, so that stores and their alignment checks are reached.
#include <cstdint>
#include <cstring>

#include "player/gst_msg.h"
#include "player/qovmf_qovplay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int init = _QOVMF_Init(nullptr);
    static uint8_t *block = static_cast<uint8_t *>(Smalloc(68));
    if (init != QOVMF_OK || !block)
        return 0;

    player_command_message msg;
    std::memset(&msg, 0, sizeof msg);
    std::memcpy(&msg, data, size < sizeof msg ? size : sizeof msg);
    for (int32_t &a : msg.args)
        if (((uint32_t)a >> 24) == 0x5a)
            a = (int32_t)(uintptr_t)(block + (a & 0x3f));
    (void)gst_msg_serve(&msg, msg.type);
    return 0;
}
