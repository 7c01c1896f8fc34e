// Console test driver program: qovconsole [FILE1 ... FILE6] — the sample paths of the file menu.
#include <cstdio>

#include "player/dbg_gst.h"

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 1; i < argc && i <= 6; i++)
        tst_file[i - 1] = argv[i];
    return GST_Dbg_Main();
}
