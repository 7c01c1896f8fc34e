// A process of the device instance for the recovery tests, in the roles a test needs:
//   helper memory          prints "used=<bytes>", the simulated physical memory in use
//   helper hold-sem NAME   takes the named semaphore, prints "held", then waits to be killed
//   helper service-pid     prints "pid=<pid>", the value of the service's global name
//   helper receive         takes a message id, prints "id=<id>", then prints one line
//                          "type=<t> command=<c>" for every message it receives
#include "host.h"

#include <tk/tkse.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 2 && strcmp(argv[1], "memory") == 0) {
        printf("used=%zu\n", qovhost::phys_used());
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "hold-sem") == 0) {
        sem_t *s = sem_open(argv[2], O_CREAT, 0666, 1);
        if (s == SEM_FAILED) {
            printf("error=%d\n", errno);
            return 1;
        }
        while (sem_wait(s) != 0) {
        }
        printf("held\n");
        for (;;)
            pause();
    }
    if (argc == 2 && strcmp(argv[1], "service-pid") == 0) {
        TC name[16];
        W pid = 0;
        if (eucstotcs(name, "qovplay") <= 0 || tkse_get_nam(name, &pid) != E_OK)
            return 1;
        printf("pid=%d\n", static_cast<int>(pid));
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "receive") == 0) {
        // A first message to itself makes it a receiver.
        int32_t hello[2] = {1, 0};
        (void)tkse_get_pid();
        if (tkse_snd_msg(static_cast<W>(getpid()), hello, 0) < 0)
            return 1;
        alignas(8) uint8_t msg[600];
        if (tkse_rcv_msg(MM_ALL, msg, sizeof msg, 0) < 0)
            return 1;
        printf("id=%d\n", static_cast<int>(tkse_get_pid()));
        for (;;) {
            memset(msg, 0, sizeof msg);
            ER er = tkse_rcv_msg(MM_ALL, msg, sizeof msg, 0);
            if (er < 0)
                return 1;
            int32_t type, command;
            memcpy(&type, msg, 4);
            memcpy(&command, msg + 8, 4);
            printf("type=%d command=%d\n", type, command);
        }
    }
    fprintf(stderr, "usage: helper memory | hold-sem NAME | service-pid | receive\n");
    return 2;
}
