// The start-up and memory reference: the least a WebKitGTK program does to open the client's two
// windows the client's way. A small undecorated splash window whose web view loads a page from a
// custom scheme, then a hidden window whose web view loads URL (the same loopback page the client
// loads). Prints "splash-loaded MS" at the splash's load-finished and "main-loaded MS" at the
// main view's (milliseconds since 1970); the main page reports its own load event to its server.
// Usage: startup_reference URL [--stay]   (without --stay it exits once both have finished)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

bool stay = false;
int pending = 2;

const char kPage[] =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>ref</title></head>"
    "<body style=\"background:#1e90ff\"><h1>Cargando</h1></body></html>";

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* body = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
  webkit_uri_scheme_request_finish(request, body, sizeof kPage - 1, "text/html");
  g_object_unref(body);
}

// One line "EVENT EPOCH_MS" on standard output, for the start-up figures.
void mark(const char* event) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::printf("%s %lld\n", event, static_cast<long long>(ms));
  std::fflush(stdout);
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer name) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::printf("%s-loaded %lld\n", static_cast<const char*>(name), static_cast<long long>(ms));
  std::fflush(stdout);
  if (--pending == 0 && !stay) gtk_main_quit();
}

GtkWidget* window_with_view(const char* name, const char* uri, int width, int height) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  GtkWidget* view = webkit_web_view_new();
  webkit_settings_set_hardware_acceleration_policy(
      webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
      WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), const_cast<char*>(name));
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  gtk_widget_show(view);
  return window;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  mark("gtk-ready");
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s URL [--stay]\n", argv[0]);
    return 2;
  }
  stay = argc > 2 && std::strcmp(argv[2], "--stay") == 0;
  webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "refpage", serve,
                                         nullptr, nullptr);
  GtkWidget* splash = window_with_view("splash", "refpage://index", 480, 360);
  gtk_window_set_decorated(GTK_WINDOW(splash), FALSE);
  gtk_window_set_position(GTK_WINDOW(splash), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(splash), TRUE);
  gtk_widget_show(splash);
  mark("splash-built");
  GtkWidget* main_window = window_with_view("main", argv[1], 1200, 800);  // stays hidden
  mark("main-built");
  g_signal_connect(main_window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_main();
  return 0;
}
