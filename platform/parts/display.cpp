// Platform table of programs with the display state: frame buffers and the mapper, no IPU.
#include "parts.h"

using namespace qovhost;

const PlatformPart *const qovhost::kPlatformParts[] = {&parts::frame_buffers, &parts::mapper, nullptr};
