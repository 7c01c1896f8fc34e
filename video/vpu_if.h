// VPU driver adapter: the VPU library's entry points as requests to "/dev/mxc_vpu".
#pragma once

#include <vpu/mxc_vpu.h>
#include <vpu/vpu_lib.h>

#ifdef __cplusplus
extern "C" {
#endif

// Process-wide descriptor of the VPU device; -1 while closed.
extern int32_t vpu_fd;

#ifdef __cplusplus
}
#endif
