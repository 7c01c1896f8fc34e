// Removal of a benchmark's device instance: its directory under $QOV_RUNTIME_DIR and its IPC
// objects in /dev/shm.
#pragma once

#include <string>

#include "platform/core/instance_files.h"

namespace qovbench {

inline void remove_instance(const std::string &ns)
{
    (void)qovhost::remove_instance_files(qovhost::runtime_root(), ns);
}

} // namespace qovbench
