// Platform table of programs with the display path: frame buffers, the mapper and the IPU.
#include "parts.h"

using namespace qovhost;

const PlatformPart *const qovhost::kPlatformParts[] = {&parts::frame_buffers, &parts::mapper, &parts::ipu,
                                                       nullptr};
