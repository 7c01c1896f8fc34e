// Host implementation of the TKSE services: limits and result codes beyond tk/tkse.h.
// Only code under platform/, tools/ and tests of the platform include this header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qovtkse {

// Largest message, header (type, size) included: a body of at most kMsgMax - 8 bytes.
constexpr size_t kMsgMax = 2048;
// Messages a mailbox holds; a sender to a full mailbox waits for room.
constexpr int kQueueDepth = 32;
// Processes of one instance that use the services at the same time.
constexpr int kProcs = 64;
// Event flags and global names of one instance.
constexpr int kFlags = 255;
constexpr int kNames = 128;
// Longest global name, in TRON-code characters (without the terminating zero).
constexpr int kNameMax = 255;

// Fixed message id of the service: the service program (linked with qov_plat_service) from its
// first call on, or while none lives, the first living receiver of the instance.
constexpr int32_t kServiceId = 2;
// The global name the service registers when started as "qovplay" (its invocation name).
constexpr char kServiceName[] = "qovplay";

// Bit or-ed into the type that tkse_rcv_msg returns when the message was longer than the
// caller's buffer: the first MSGSZ bytes were copied and the rest of the message is dropped.
constexpr int32_t kRcvTruncated = 0x100;

// Name option bit: the name lives as long as the process that created it.
constexpr uint32_t kNamTiedToCreator = 0x01000000;

// tkse_snd_msg that waits at most TMOUT ms (TMO_POL: not at all, TMO_FEVR: for ever) for room in
// a full mailbox; E_TMOUT when none came.
int32_t snd_msg_tmo(int32_t pid, const void *msg, int32_t tmout);

// The Smalloc heap, for tests: [heap_begin(), heap_end()).
uintptr_t heap_begin();
uintptr_t heap_end();

} // namespace qovtkse
