// The parts of the platform that bring device files or service handlers into a program. Each is
// defined beside its devices; the tables of platform/parts/ list them for the platform targets.
#pragma once

#include "host.h"

namespace qovhost::parts {

extern const PlatformPart frame_buffers; // display/fb.cpp: "/dev/fba" to "/dev/fbd", "/dev/fb0"
extern const PlatformPart mapper;        // display/ipu_com.cpp: "/dev/ipu_com"
extern const PlatformPart ipu;           // display/ipu.cpp: "/dev/mxc_ipu", "/dev/mxc_ipua", "/dev/mxc_ipub"
extern const PlatformPart sound_driver;  // snd/snd.cpp: the extended service calls of the sound driver
extern const PlatformPart vpu;           // vpu/mxc_vpu.cpp: "/dev/mxc_vpu"

} // namespace qovhost::parts
