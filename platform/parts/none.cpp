// Platform table of programs with no simulated devices (the core, the message services).
#include "parts.h"

const qovhost::PlatformPart *const qovhost::kPlatformParts[] = {nullptr};
