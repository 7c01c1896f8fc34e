// Media and playlist files are regular files. A path naming anything else (a FIFO, a directory, a
// device, a socket, a link to one of them) is treated as if it did not exist; the checks never
// block, whatever the path names.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

// True when PATH names a regular file (after following links).
inline bool qov_is_regular_file(const char *path)
{
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// PATH opened read-only when it names a regular file, else -1. Nothing else is opened at all; a
// file swapped for another kind between the check and the open is opened without blocking
// (O_NONBLOCK) and closed again.
inline int qov_open_regular_file(const char *path)
{
    if (!qov_is_regular_file(path)) {
        errno = ENOENT;
        return -1;
    }
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = ENOENT;
        return -1;
    }
    return fd;
}
