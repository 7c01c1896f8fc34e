/* Module lookup: the GModule interface served from the built-in plugin table. The program's
 * definitions of the g_module_* functions take the place of GLib's module library for every
 * caller in the process (GStreamer's plugin loader calls them through its link table), so a
 * "module" is a table row and its only symbol is "gst_plugin_desc", the row's descriptor.
 * No code is ever loaded or unloaded. */
#define G_LOG_DOMAIN "GModule"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

#include <glib.h>
#include <gmodule.h>

#include "framework/gst_fixed_plugins.h"

struct _GModule {
  gchar *file_name;                 /* name given to the open that created the record */
  const GstFixedPluginEntry *handle; /* the table row */
  guint ref_count : 31;
  guint is_resident : 1;
  GModuleUnload unload;             /* always NULL: no row supplies one */
  GModule *next;
};

enum { MODULE_DEBUG_RESIDENT_MODULES = 1 << 0, MODULE_DEBUG_BIND_NOW_MODULES = 1 << 1 };

static GModule *modules;     /* newest first */
static GModule *main_module; /* never created */
static GPrivate module_error_private = G_PRIVATE_INIT(g_free);
static int module_debug_initialized;
static int module_debug_flags;
static GRecMutex g_module_global_lock;
static guint module_records_created;

static void g_module_set_error_unduped(gchar *error)
{
  g_private_replace(&module_error_private, error);
  errno = 0;
}

static void g_module_set_error(const gchar *error)
{
  g_module_set_error_unduped(g_strdup(error));
}

static void g_module_read_debug_options(void)
{
  static const GDebugKey keys[] = {
      {"resident-modules", MODULE_DEBUG_RESIDENT_MODULES},
      {"bind-now-modules", MODULE_DEBUG_BIND_NOW_MODULES},
  };
  const gchar *env = g_getenv("G_DEBUG");
  module_debug_flags = env ? (int)g_parse_debug_string(env, keys, G_N_ELEMENTS(keys)) : 0;
  module_debug_initialized = TRUE;
}

enum { TOKEN_DLNAME = G_TOKEN_LAST + 1, TOKEN_INSTALLED, TOKEN_LIBDIR };

/* Library path named by a libtool archive: libdir/dlname (libdir being the archive's
 * directory + "/.libs" for an archive that is not installed); NULL without a libdir. */
static gchar *parse_libtool_archive(const gchar *libtool_name)
{
  int fd = open(libtool_name, O_RDONLY, 0);
  if (fd < 0) {
    gchar *display = g_filename_display_name(libtool_name);
    g_module_set_error_unduped(g_strdup_printf("failed to open libtool archive \"%s\"", display));
    g_free(display);
    return nullptr;
  }

  GScanner *scanner = g_scanner_new(nullptr);
  g_scanner_input_file(scanner, fd);
  scanner->config->symbol_2_token = TRUE;
  g_scanner_scope_add_symbol(scanner, 0, "dlname", GUINT_TO_POINTER(TOKEN_DLNAME));
  g_scanner_scope_add_symbol(scanner, 0, "installed", GUINT_TO_POINTER(TOKEN_INSTALLED));
  g_scanner_scope_add_symbol(scanner, 0, "libdir", GUINT_TO_POINTER(TOKEN_LIBDIR));

  gchar *lt_dlname = nullptr;
  gchar *lt_libdir = nullptr;
  gboolean lt_installed = TRUE;
  while (!g_scanner_eof(scanner)) {
    guint token = g_scanner_get_next_token(scanner);
    if (token != TOKEN_DLNAME && token != TOKEN_INSTALLED && token != TOKEN_LIBDIR)
      continue;
    guint value_token = token == TOKEN_INSTALLED ? G_TOKEN_IDENTIFIER : G_TOKEN_STRING;
    if (g_scanner_get_next_token(scanner) != '=' ||
        g_scanner_get_next_token(scanner) != value_token) {
      gchar *display = g_filename_display_name(libtool_name);
      g_module_set_error_unduped(
          g_strdup_printf("unable to parse libtool archive \"%s\"", display));
      g_free(display);
      g_free(lt_dlname);
      g_free(lt_libdir);
      g_scanner_destroy(scanner);
      close(fd);
      return nullptr;
    }
    if (token == TOKEN_DLNAME) {
      g_free(lt_dlname);
      lt_dlname = g_strdup(scanner->value.v_string);
    } else if (token == TOKEN_INSTALLED) {
      lt_installed = std::strcmp(scanner->value.v_identifier, "yes") == 0;
    } else {
      g_free(lt_libdir);
      lt_libdir = g_strdup(scanner->value.v_string);
    }
  }

  if (!lt_installed) {
    gchar *dir = g_path_get_dirname(libtool_name);
    g_free(lt_libdir);
    lt_libdir = g_strconcat(dir, "/.libs", nullptr);
    g_free(dir);
  }
  /* Without a dlname the result is libdir + "/". */
  gchar *name = lt_libdir ? g_strconcat(lt_libdir, "/", lt_dlname, nullptr) : nullptr;
  g_free(lt_dlname);
  g_free(lt_libdir);
  g_scanner_destroy(scanner);
  close(fd);
  return name;
}

static gboolean str_check_suffix(const gchar *string, const gchar *suffix)
{
  gsize string_len = std::strlen(string);
  gsize suffix_len = std::strlen(suffix);
  return string_len >= suffix_len && std::strcmp(string + string_len - suffix_len, suffix) == 0;
}

/* The name that the open looks for: FILE_NAME, FILE_NAME.so or FILE_NAME.la when one of them is
 * an existing regular file, else FILE_NAME when it has a suffix, else FILE_NAME.so. */
static gchar *complete_module_name(const gchar *file_name)
{
  if (g_file_test(file_name, G_FILE_TEST_IS_REGULAR))
    return g_strdup(file_name);
  for (const char *suffix : {".so", ".la"}) {
    gchar *name = g_strconcat(file_name, suffix, nullptr);
    if (g_file_test(name, G_FILE_TEST_IS_REGULAR))
      return name;
    g_free(name);
  }
  const gchar *dot = std::strrchr(file_name, '.');
  const gchar *slash = std::strrchr(file_name, G_DIR_SEPARATOR);
  if (dot && (!slash || dot > slash))
    return g_strdup(file_name);
  return g_strconcat(file_name, ".so", nullptr);
}

extern "C" {

gboolean g_module_supported(void)
{
  g_module_set_error(nullptr);
  return TRUE;
}

const gchar *g_module_error(void)
{
  return static_cast<const gchar *>(g_private_get(&module_error_private));
}

void g_module_make_resident(GModule *module)
{
  g_return_if_fail(module != NULL);
  module->is_resident = TRUE;
}

GModule *g_module_open(const gchar *file_name, GModuleFlags flags)
{
  (void)flags; /* lazy and local binding mean nothing here */
  g_module_set_error(nullptr);
  g_rec_mutex_lock(&g_module_global_lock);

  if (!module_debug_initialized)
    g_module_read_debug_options();

  /* No main-program module. */
  if (!file_name) {
    g_rec_mutex_unlock(&g_module_global_lock);
    return nullptr;
  }

  for (GModule *module = modules; module; module = module->next)
    if (std::strcmp(module->file_name, file_name) == 0) {
      module->ref_count++;
      g_rec_mutex_unlock(&g_module_global_lock);
      return module;
    }

  gchar *name = complete_module_name(file_name);
  if (str_check_suffix(name, ".la")) {
    gchar *library = parse_libtool_archive(name);
    if (library) {
      g_free(name);
      name = library;
    }
  }
  const GstFixedPluginEntry *row = gst_fixed_plugins_find(name);
  g_free(name);

  if (!row) {
    g_rec_mutex_unlock(&g_module_global_lock);
    return nullptr;
  }
  if (!gst_fixed_plugins_row_built(row)) {
    /* A row of a plugin that this program was built without. */
    g_module_set_error_unduped(
        g_strdup_printf("%s: plugin \"%s\" is not built into this program", file_name,
                        row->filename));
    g_rec_mutex_unlock(&g_module_global_lock);
    return nullptr;
  }

  for (GModule *module = modules; module; module = module->next)
    if (module->handle == row) {
      module->ref_count++;
      g_module_set_error(nullptr);
      g_rec_mutex_unlock(&g_module_global_lock);
      return module;
    }

  /* Keep an archive problem met on the way readable while the module is returned. */
  gchar *saved_error = g_strdup(g_module_error());
  g_module_set_error(nullptr);

  GModule *module = g_new0(GModule, 1);
  module->file_name = g_strdup(file_name);
  module->handle = row;
  module->ref_count = 1;
  module->is_resident = FALSE;
  module->unload = nullptr;
  module->next = modules;
  modules = module;
  module_records_created++;

  gpointer check_init = nullptr;
  gpointer unload = nullptr;
  g_module_symbol(module, "g_module_check_init", &check_init);
  g_module_symbol(module, "g_module_unload", &unload);
  module->unload = reinterpret_cast<GModuleUnload>(unload);
  g_module_set_error_unduped(saved_error);

  if (module_debug_flags & MODULE_DEBUG_RESIDENT_MODULES)
    g_module_make_resident(module);

  g_rec_mutex_unlock(&g_module_global_lock);
  return module;
}

/* GLib's newer entry point, so that no caller gets a record of GLib's own module library. */
GModule *g_module_open_full(const gchar *file_name, GModuleFlags flags, GError **error)
{
  GModule *module = g_module_open(file_name, flags);
  if (!module && file_name)
    g_set_error(error, g_quark_from_static_string("g-module-error-quark"), 0 /* failed */, "%s",
                g_module_error() ? g_module_error() : "module not found");
  return module;
}

/* A record's only symbol is "gst_plugin_desc". Any other name answers FALSE with an error
 * text: GStreamer's loader asks for "gst_plugin_<name>_get_desc" first and calls what a TRUE
 * answer gives, so TRUE with a NULL address would make it call address 0. */
gboolean g_module_symbol(GModule *module, const gchar *symbol_name, gpointer *symbol)
{
  if (symbol)
    *symbol = nullptr;
  g_module_set_error(nullptr);
  g_return_val_if_fail(module != NULL, FALSE);
  g_return_val_if_fail(symbol_name != NULL, FALSE);
  g_return_val_if_fail(symbol != NULL, FALSE);

  g_rec_mutex_lock(&g_module_global_lock);
  gpointer result = nullptr;
  for (const GstFixedPluginEntry *row = gst_fixed_plugins_tbl; row->filename; row++)
    if (row == module->handle) {
      if (std::strcmp(symbol_name, "gst_plugin_desc") == 0)
        result = row->desc;
      break;
    }
  *symbol = result;
  if (!result)
    g_module_set_error_unduped(g_strdup_printf("\"%s\": no such symbol in module \"%s\"",
                                               symbol_name, module->file_name));
  g_rec_mutex_unlock(&g_module_global_lock);
  return result != nullptr;
}

gboolean g_module_close(GModule *module)
{
  g_module_set_error(nullptr);
  g_return_val_if_fail(module != NULL, FALSE);
  g_return_val_if_fail(module->ref_count > 0, FALSE);

  g_rec_mutex_lock(&g_module_global_lock);
  module->ref_count--;
  if (!module->ref_count && !module->is_resident && module->unload) {
    GModuleUnload unload = module->unload;
    module->unload = nullptr;
    unload(module);
  }
  if (!module->ref_count && !module->is_resident) {
    for (GModule **link = &modules; *link; link = &(*link)->next)
      if (*link == module) {
        *link = module->next;
        break;
      }
    g_free(module->file_name);
    g_free(module);
  }
  g_rec_mutex_unlock(&g_module_global_lock);
  return g_module_error() == nullptr;
}

const gchar *g_module_name(GModule *module)
{
  g_return_val_if_fail(module != NULL, NULL);
  if (module == main_module)
    return "main";
  return module->file_name;
}

gchar *g_module_build_path(const gchar *directory, const gchar *module_name)
{
  g_return_val_if_fail(module_name != NULL, NULL);
  bool is_lib = std::strncmp(module_name, "lib", 3) == 0;
  if (directory && *directory) {
    if (is_lib)
      return g_strconcat(directory, "/", module_name, nullptr);
    return g_strconcat(directory, "/lib", module_name, ".so", nullptr);
  }
  if (is_lib)
    return g_strdup(module_name);
  return g_strconcat("lib", module_name, ".so", nullptr);
}

gchar *gst_fixed_libtool_library(const gchar *archive)
{
  g_return_val_if_fail(archive != NULL, NULL);
  g_module_set_error(nullptr);
  return parse_libtool_archive(archive);
}

guint gst_fixed_module_opens(void)
{
  g_rec_mutex_lock(&g_module_global_lock);
  guint n = module_records_created;
  g_rec_mutex_unlock(&g_module_global_lock);
  return n;
}

} /* extern "C" */
