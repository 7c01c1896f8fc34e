/* Process identity of the POSIX layer: a process id with the process's start time, so that a
 * record a process leaves in shared memory is known for stale once the process has ended, even
 * after its id has been given to another process. */
#ifndef POSIX_PROC_IDENT_H
#define POSIX_PROC_IDENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct proc_ident {
    int32_t pid;       /* 0: no process */
    uint32_t reserved;
    uint64_t start;    /* start time, in the platform's own unit */
} proc_ident_t;

/* The calling process's identity (a forked child gets its own). */
void proc_ident_self(proc_ident_t *out);
/* 1 while the process lives, 0 once it has ended (or for pid 0). */
int proc_ident_alive(const proc_ident_t *p);

#ifdef __cplusplus
}
#endif

#endif
