/* POSIX calls taken over by the program: device files of the simulated drivers, the fixed
 * device-side paths of the instance, and IPC names with '/' inside. Everything else goes to
 * the C library unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

int qov_dev_open(const char *path, int flags, int *handled);
void qov_dev_close(int fd);
long qov_dev_ioctl(int fd, unsigned long request, unsigned long arg, int *handled);
int qov_instance_path(const char *path, char *out, size_t outlen);
int qov_ipc_name(const char *name, char *out, size_t outlen);
void *qov_dev_mmap(void *addr, size_t len, int prot, int flags, int fd, long long off, int *handled);
int qov_dev_munmap(void *addr, size_t len);

#define REAL(name, type) \
    static type real_##name; \
    if (!real_##name) real_##name = (type)dlsym(RTLD_NEXT, #name)

typedef int (*open_fn)(const char *, int, ...);
typedef int (*openat_fn)(int, const char *, int, ...);
typedef int (*close_fn)(int);
typedef int (*ioctl_fn)(int, unsigned long, ...);
typedef FILE *(*fopen_fn)(const char *, const char *);
typedef int (*unlink_fn)(const char *);
typedef int (*shm_open_fn)(const char *, int, mode_t);
typedef void *(*mmap_fn)(void *, size_t, int, int, int, off_t);
typedef int (*munmap_fn)(void *, size_t);

int qov_real_open(const char *path, int flags, int mode)
{
    REAL(open, open_fn);
    return real_open(path, flags, mode);
}

int qov_real_close(int fd)
{
    REAL(close, close_fn);
    return real_close(fd);
}

static int open_common(const char *path, int flags, mode_t mode, open_fn real)
{
    /* Null and relative paths go straight to the C library. */
    if (path && path[0] == '/') {
        int handled = 0;
        int fd = qov_dev_open(path, flags, &handled);
        /* The flag, not the descriptor, tells whether a device took the path: a device that
           refuses the open returns its error here and is not retried as a file. */
        if (handled)
            return fd;
        char mapped[4096];
        if (qov_instance_path(path, mapped, sizeof mapped))
            return real(mapped, flags, mode);
    }
    return real(path, flags, mode);
}

static mode_t mode_arg(int flags, va_list ap)
{
    /* Reading a variable argument that was not passed is undefined, so the mode is fetched only
       when a file may be created. O_TMPFILE also contains the O_DIRECTORY bit, so testing it here
       would match a plain directory open. */
    return (flags & (O_CREAT | __O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    REAL(open, open_fn);
    return open_common(path, flags, mode, real_open);
}

int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    REAL(open64, open_fn);
    return open_common(path, flags, mode, real_open64);
}

int close(int fd)
{
    /* The device side goes first, while the number still belongs to this descriptor. After the
       real close another thread could get the same number for a new file. */
    qov_dev_close(fd);
    REAL(close, close_fn);
    return real_close(fd);
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    unsigned long arg = va_arg(ap, unsigned long);
    va_end(ap);
    int handled = 0;
    long r = qov_dev_ioctl(fd, request, arg, &handled);
    if (handled)
        return (int)r;
    REAL(ioctl, ioctl_fn);
    return real_ioctl(fd, request, arg);
}

static FILE *fopen_common(const char *path, const char *mode, fopen_fn real)
{
    char mapped[4096];
    if (path && qov_instance_path(path, mapped, sizeof mapped))
        return real(mapped, mode);
    return real(path, mode);
}

FILE *fopen(const char *path, const char *mode)
{
    REAL(fopen, fopen_fn);
    return fopen_common(path, mode, real_fopen);
}

FILE *fopen64(const char *path, const char *mode)
{
    REAL(fopen64, fopen_fn);
    return fopen_common(path, mode, real_fopen64);
}

/* Named semaphores live in the instance's table (nsem.cpp); unnamed ones are the C library's. */
sem_t *qov_nsem_open(const char *name, int oflag, mode_t mode, unsigned value);
int qov_nsem_unlink(const char *name);
int qov_nsem_close(sem_t *sem, int *r);
int qov_nsem_take(sem_t *sem, int try_only, clockid_t clock, const struct timespec *deadline, int *r);
int qov_nsem_post(sem_t *sem, int *r);
int qov_nsem_getvalue(sem_t *sem, int *value, int *r);
int qov_nsem_destroy(sem_t *sem, int *r);

typedef int (*sem_fn)(sem_t *);
typedef int (*sem_timedwait_fn)(sem_t *, const struct timespec *);
typedef int (*sem_clockwait_fn)(sem_t *, clockid_t, const struct timespec *);
typedef int (*sem_getvalue_fn)(sem_t *, int *);

sem_t *sem_open(const char *name, int oflag, ...)
{
    char mapped[256];
    if (!qov_ipc_name(name, mapped, sizeof mapped)) {
        errno = ENAMETOOLONG;
        return SEM_FAILED;
    }
    mode_t mode = 0;
    unsigned value = 0;
    if (oflag & O_CREAT) {
        va_list ap;
        va_start(ap, oflag);
        mode = (mode_t)va_arg(ap, int);
        value = va_arg(ap, unsigned);
        va_end(ap);
    }
    return qov_nsem_open(mapped, oflag, mode, value);
}

int sem_unlink(const char *name)
{
    char mapped[256];
    if (!qov_ipc_name(name, mapped, sizeof mapped)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return qov_nsem_unlink(mapped);
}

int sem_close(sem_t *sem)
{
    int r;
    if (qov_nsem_close(sem, &r))
        return r;
    REAL(sem_close, sem_fn);
    return real_sem_close(sem);
}

int sem_wait(sem_t *sem)
{
    int r;
    if (qov_nsem_take(sem, 0, CLOCK_REALTIME, NULL, &r))
        return r;
    REAL(sem_wait, sem_fn);
    return real_sem_wait(sem);
}

int sem_trywait(sem_t *sem)
{
    int r;
    if (qov_nsem_take(sem, 1, CLOCK_REALTIME, NULL, &r))
        return r;
    REAL(sem_trywait, sem_fn);
    return real_sem_trywait(sem);
}

int sem_timedwait(sem_t *sem, const struct timespec *abstime)
{
    int r;
    if (qov_nsem_take(sem, 0, CLOCK_REALTIME, abstime, &r))
        return r;
    REAL(sem_timedwait, sem_timedwait_fn);
    return real_sem_timedwait(sem, abstime);
}

int sem_clockwait(sem_t *sem, clockid_t clock, const struct timespec *abstime)
{
    int r;
    if (qov_nsem_take(sem, 0, clock, abstime, &r))
        return r;
    REAL(sem_clockwait, sem_clockwait_fn);
    return real_sem_clockwait(sem, clock, abstime);
}

int sem_post(sem_t *sem)
{
    int r;
    if (qov_nsem_post(sem, &r))
        return r;
    REAL(sem_post, sem_fn);
    return real_sem_post(sem);
}

int sem_getvalue(sem_t *sem, int *value)
{
    int r;
    if (qov_nsem_getvalue(sem, value, &r))
        return r;
    REAL(sem_getvalue, sem_getvalue_fn);
    return real_sem_getvalue(sem, value);
}

int sem_destroy(sem_t *sem)
{
    int r;
    if (qov_nsem_destroy(sem, &r))
        return r;
    REAL(sem_destroy, sem_fn);
    return real_sem_destroy(sem);
}

int shm_open(const char *name, int oflag, mode_t mode)
{
    REAL(shm_open, shm_open_fn);
    char mapped[256];
    if (!qov_ipc_name(name, mapped, sizeof mapped)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return real_shm_open(mapped, oflag, mode);
}

int shm_unlink(const char *name)
{
    REAL(shm_unlink, unlink_fn);
    char mapped[256];
    if (!qov_ipc_name(name, mapped, sizeof mapped)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return real_shm_unlink(mapped);
}

/* mmap of a simulated device's descriptor (a frame buffer's memory or local-alpha planes):
 * the device answers with simulated physical memory; munmap of such a range forgets it. */
void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    REAL(mmap, mmap_fn);
    if (fd >= 0 && !(flags & MAP_ANONYMOUS)) {
        int handled = 0;
        void *r = qov_dev_mmap(addr, len, prot, flags, fd, (long long)off, &handled);
        if (handled)
            return r;
    }
    return real_mmap(addr, len, prot, flags, fd, off);
}

void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    return mmap(addr, len, prot, flags, fd, off);
}

int munmap(void *addr, size_t len)
{
    REAL(munmap, munmap_fn);
    if (qov_dev_munmap(addr, len))
        return 0;
    return real_munmap(addr, len);
}
