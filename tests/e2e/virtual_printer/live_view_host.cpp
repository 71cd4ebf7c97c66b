// End-to-end test of the virtual printer's live receipt view in the real WebKitGTK engine (under
// Xvfb): the page shows each job as it is printed, newest first, picture and transcript, without
// being reloaded. Exits 0 when every check passed.
//
//   live_view_host PRINTER_BINARY [WAIT_MS]

#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
// check() raises this count and main turns it into the exit status. Setup problems leave main
// early with 1 or 2 instead, without the final tally.
int g_failures = 0;

void check(const char* name, bool ok, const std::string& detail = "") {
  std::printf("%s %s%s%s\n", ok ? "PASS" : "FAIL", name,
              detail.empty() ? "" : " :: ", detail.c_str());
  // Flushed per check, so results already reached still show when output goes to a pipe and the
  // run dies later.
  std::fflush(stdout);
  if (!ok) ++g_failures;
}

/// The printer as a child process, its stdout read line by line; stopped by PID.
struct Printer {
  // Stays -1 until fork succeeds. The destructor signals positive values only, because kill() with
  // 0 or -1 addresses a whole group of processes rather than one child.
  pid_t pid = -1;
  FILE* out = nullptr;
  ~Printer() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    // Closed after the child has been reaped, so its last output cannot hit a broken pipe.
    if (out) std::fclose(out);
  }
  // Blocks until a line arrives. End of file and a blank line both give "", and a line longer than
  // 511 bytes comes back in pieces.
  std::string line() {
    char buf[512];
    if (!out || !std::fgets(buf, sizeof buf, out)) return "";
    std::string l(buf);
    while (!l.empty() && l.back() == '\n') l.pop_back();
    return l;
  }
};

// Waits by running the default main context, so GTK and WebKit keep working meanwhile; a plain
// sleep would stall the page's callbacks.
void pump(int ms) {
  bool done = false;
  g_timeout_add(
      ms,
      [](gpointer d) -> gboolean {
        *static_cast<bool*>(d) = true;
        // One-shot: a second firing would write to `done` after pump() has returned.
        return G_SOURCE_REMOVE;
      },
      &done);
  while (!done) g_main_context_iteration(nullptr, TRUE);
}

/// Runs `js` in the page and returns its result as text ("error: ..." on failure).
std::string eval(WebKitWebView* view, const std::string& js) {
  // Lives on eval()'s stack. The loop below holds this frame until the callback has set `done`, so
  // the pointer passed as user data stays valid.
  struct Result {
    bool done = false;
    std::string text;
  } r;
  webkit_web_view_evaluate_javascript(
      view, js.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer d) {
        auto* r = static_cast<Result*>(d);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &error);
        if (v) {
          // The value arrives as text, so a JavaScript true becomes the "true" that wait_true()
          // compares with.
          char* s = jsc_value_to_string(v);
          r->text = s;
          g_free(s);
          g_object_unref(v);
        } else {
          r->text = std::string("error: ") + (error ? error->message : "?");
          if (error) g_error_free(error);
        }
        r->done = true;
      },
      &r);
  while (!r.done) g_main_context_iteration(nullptr, TRUE);
  return r.text;
}

/// Polls `js` until it gives "true" or `limit_ms` passed; the last result otherwise.
std::string wait_true(WebKitWebView* view, const std::string& js, int limit_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  std::string last;
  // The limit is tested between evaluations only. With a limit of 0 the script never runs and the
  // result is "".
  while (std::chrono::steady_clock::now() < deadline) {
    last = eval(view, js);
    if (last == "true") return last;
    pump(100);
  }
  return last;
}

// Sends one job over its own connection. MSG_NOSIGNAL turns a closed peer into a failed send
// instead of a SIGPIPE that would end the test.
bool send_job(int port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok =
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
}

int port_of(const std::string& line) {
  const auto colon = line.rfind(':');
  return colon == std::string::npos ? -1 : std::atoi(line.c_str() + colon + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: live_view_host PRINTER_BINARY [WAIT_MS]\n");
    return 2;
  }
  const int wait_ms = argc > 2 ? std::atoi(argv[2]) : 20000;
  gtk_init(&argc, &argv);

  char tmpl[] = "/tmp/live-view-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  // Declared before the fork so that each later return from main also stops the child.
  Printer printer;
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  printer.pid = ::fork();
  // The child leaves only through execl or _exit, so it never runs the parent's destructors. Port
  // 0 lets the kernel pick free ports, which the parent then learns from the pipe.
  if (printer.pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    const std::string out = dir.string();
    ::execl(argv[1], argv[1], "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0", "--out",
            out.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  printer.out = ::fdopen(fds[0], "r");
  const std::string listening = printer.line();
  const std::string view_line = printer.line();
  const int job_port = port_of(listening);
  check("printer prints its live view address",
        view_line.rfind("live view on http://127.0.0.1:", 0) == 0 && view_line.back() == '/',
        view_line);
  // For an empty line size() - 1 wraps round, substr gives "" and port_of -1, so the next line
  // ends the run.
  const int view_port = port_of(view_line.substr(0, view_line.size() - 1));
  if (job_port <= 0 || view_port <= 0) return 1;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 900);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  const std::string url = "http://127.0.0.1:" + std::to_string(view_port) + "/";
  webkit_web_view_load_uri(view, url.c_str());

  check("the empty page says there is no job yet",
        wait_true(view,
                  "document.readyState === 'complete' && !document.getElementById('empty').hidden"
                  " && document.querySelectorAll('.job').length === 0",
                  wait_ms) == "true");
  // A value the page keeps only as long as it is not reloaded.
  eval(view, "window.__notReloaded = true; true");

  send_job(job_port, "\x1B@FIRST RECEIPT\nCaf\xC3\xA9\n");
  // A broken image also counts as complete, but with naturalWidth 0; the 576 proves that the
  // picture was decoded. The two UTF-8 bytes of the accented letter are expected as two code page
  // 437 characters, U+251C and U+2310.
  const std::string first =
      "(() => { const s = document.querySelectorAll('.job');"
      " if (s.length !== 1) return false; const img = s[0].querySelector('img');"
      " return s[0].dataset.job === '1' && img.complete && img.naturalWidth === 576"
      " && s[0].querySelector('pre').textContent.includes('FIRST RECEIPT\\nCaf\\u251c\\u2310')"
      " && document.getElementById('empty').hidden; })()";
  check("the first job appears with its picture and transcript",
        wait_true(view, first, wait_ms) == "true");

  send_job(job_port, "\x1B@SECOND <b>not markup</b>\n\x1DV\x01");
  const std::string second =
      "(() => { const s = document.querySelectorAll('.job');"
      " if (s.length !== 2) return false; const img = s[0].querySelector('img');"
      " return s[0].dataset.job === '2' && s[1].dataset.job === '1' && img.complete"
      " && img.naturalWidth === 576 && s[0].querySelector('b') === null"
      " && s[0].querySelector('pre').textContent.includes('SECOND <b>not markup</b>')"
      " && s[0].querySelector('pre').textContent.includes('[partial cut]'); })()";
  check("a new job appears on top, by itself, its text as text",
        wait_true(view, second, wait_ms) == "true");
  // A reload would create a fresh window object without the marker, making this comparison false.
  check("the page was not reloaded", eval(view, "window.__notReloaded === true") == "true");
  // Only the pictures of known jobs are served; nothing else from the folder.
  const std::string statuses =
      eval(view,
           "['job-1.png', 'job-1.bin', 'job-1.txt', 'job-9.png', '..%2fjob-1.png', 'jobs']"
           ".map(u => { const x = new XMLHttpRequest(); x.open('GET', u, false); x.send();"
           " return x.status; }).join(',')");
  // The statuses follow the request order: job 1's picture, its two other files, a job never
  // printed, an encoded parent path, then the list. The requests are synchronous so that eval()
  // gets the finished string.
  check("only job pictures, the list and the page are served",
        statuses == "200,404,404,404,404,200", statuses);

  gtk_widget_destroy(window);
  fs::remove_all(dir);
  std::printf("%d failed\n", g_failures);
  return g_failures == 0 ? 0 : 1;
}
