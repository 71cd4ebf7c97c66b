#include "shell/gtk/glib_log.hpp"

#include <glib.h>

#include <cstring>
#include <mutex>
#include <string>

#include "lib/standard_streams.hpp"

namespace norvo::shell::gtk {
namespace {

GLogWriterOutput write_glib_log(GLogLevelFlags level, const GLogField* fields, gsize count,
                                gpointer) {
  const char* domain = nullptr;
  for (gsize i = 0; i < count; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0) {
      domain = static_cast<const char*>(fields[i].value);
    }
  }
  if (g_log_writer_default_would_drop(level, domain)) return G_LOG_WRITER_HANDLED;
  gchar* text = g_log_writer_format_fields(level, fields, count, FALSE);
  std::string line = text ? text : "";
  g_free(text);
  line += '\n';
  copy_to_stderr(line);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_log_through_copy_to_stderr() {
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(&write_glib_log, nullptr, nullptr); });
}

}  // namespace norvo::shell::gtk
