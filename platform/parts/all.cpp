// Platform table of the service and the programs built like it: every simulated device.
#include "parts.h"

using namespace qovhost;

const PlatformPart *const qovhost::kPlatformParts[] = {&parts::frame_buffers, &parts::mapper, &parts::ipu,
                                                       &parts::sound_driver, &parts::vpu, nullptr};
