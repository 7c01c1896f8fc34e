// One start of the framework that checks its seams: prints "<seam>=ok" or "<seam>=<problem>"
// for each seam, then "getenv:<variable>=<value>" for the settings that the environment seam
// gives GStreamer, as the program itself reads them ("(unset)" when it reads nothing), then
// "logged=<n>" for the lines that the start-up log printed on standard error.
#include <cstdio>

#include <glib.h>

#include "framework/seams.h"

int main()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (const QovFrameworkSeam &seam : qov_framework_seams_check())
        std::printf("%s=%s\n", seam.name, seam.problem.empty() ? "ok" : seam.problem.c_str());
    for (const char *variable : {"GST_REGISTRY_1_0", "GST_PLUGIN_SYSTEM_PATH_1_0", "GST_REGISTRY_FORK"}) {
        const gchar *value = g_getenv(variable);
        std::printf("getenv:%s=%s\n", variable, value ? value : "(unset)");
    }
    std::printf("logged=%d\n", qov_framework_seams_log());
    return 0;
}
