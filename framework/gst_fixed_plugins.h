/* Built-in plugin table: the module file names under which the framework looks for its
 * plugins and the descriptors that stand for them. The module lookup (gmodule.cpp) and the
 * registry scan (gstregistry.cpp) serve the framework from this table. */
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

/* Compiled-in plugin directory: only plugin paths that hold it are scanned. */
#define GST_FIXED_PLUGIN_DIR "/sda0/program/gstreamer-0.10"

typedef struct {
  const gchar *filename; /* module file name; NULL in the closing row */
  GstPluginDesc *desc;   /* NULL in the closing row; an empty descriptor (no name) when the
                            program was built without the plugin */
} GstFixedPluginEntry;

#define GST_FIXED_PLUGINS_ROWS 8

/* Eight plugin rows and the closing row {NULL, NULL}; searches take the first match. */
extern const GstFixedPluginEntry gst_fixed_plugins_tbl[GST_FIXED_PLUGINS_ROWS + 1];

/* Descriptors of the framework's own plugins (the distribution's plugin libraries linked into
 * the program). */
extern GstPluginDesc gst_plugin_desc_coreelements;
extern GstPluginDesc gst_plugin_desc_isomp4;
extern GstPluginDesc gst_plugin_desc_faad;
extern GstPluginDesc gst_plugin_desc_audioconvert;
extern GstPluginDesc gst_plugin_desc_volume;

/* First row whose file name occurs in NAME (plain substring test), or NULL. */
const GstFixedPluginEntry *gst_fixed_plugins_find(const gchar *name);

/* Whether ROW's plugin is built into the program. */
gboolean gst_fixed_plugins_row_built(const GstFixedPluginEntry *row);

/* Module records that the lookup has created since the program started: one for each plugin
 * loaded from the table. */
guint gst_fixed_module_opens(void);

/* Library path that the libtool archive ARCHIVE names, as the module lookup reads it (newly
 * allocated), or NULL: without a libdir (no error), or with the module error set. */
gchar *gst_fixed_libtool_library(const gchar *archive);

G_END_DECLS
