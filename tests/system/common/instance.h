// Removal of a device instance: its files under RUNTIME and its IPC names ("/qov.<ns>.*",
// semaphores "sem.qov.<ns>.*").
#pragma once

#include <string>

#include "platform/core/instance_files.h"

namespace qovsys {

inline void remove_instance(const std::string &runtime, const std::string &ns)
{
    (void)qovhost::remove_instance_files(runtime, ns);
}

} // namespace qovsys
