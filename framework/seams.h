/* The framework's seams: the functions of the installed GStreamer and GLib that the program
 * takes over, and the stock classes it builds on. A distribution update can change what a seam
 * hooks without any build error; the check tells, seam by seam, whether each is in place. */
#pragma once

#include <string>
#include <vector>

struct QovFrameworkSeam {
  const char *name;    /* "registry scan", "module lookup", "environment defaults",
                          "thread creation", "demuxer", "queue type and properties" */
  std::string problem; /* empty when the seam is in place */
};

/* Checks every seam, in the order above. Initialises GStreamer when it is not yet, loads the
 * core elements and the demuxer's plugin (the classes that two seams change) and creates one
 * GLib thread. */
std::vector<QovFrameworkSeam> qov_framework_seams_check();

/* Runs the check and prints one line on standard error for each seam that is not in place;
 * returns their number. */
int qov_framework_seams_log();

/* What the seams record for the check. */
enum : unsigned {
  QOV_SEAM_ENV_REGISTRY = 1u << 0,    /* GST_REGISTRY_1_0 */
  QOV_SEAM_ENV_PLUGIN_PATH = 1u << 1, /* GST_PLUGIN_SYSTEM_PATH_1_0 */
  QOV_SEAM_ENV_FORK = 1u << 2,        /* GST_REGISTRY_FORK */
};
/* The environment seam gave GStreamer the default of a setting. */
extern "C" void qov_seam_env_default_answered(unsigned setting);
/* The registry seam gave GStreamer the status of the table's row INDEX. */
extern "C" void qov_seam_row_status_answered(unsigned index);
/* The thread seam created a thread that GLib asked for. */
extern "C" void qov_seam_glib_thread_created(void);
