/*
 * Serves a small web page that shows the latest print jobs with their transcripts and pictures.
 * start() opens the listening socket and hands it to a detached thread in run(), which reads all
 * request headers in one poll loop; each complete request is answered by a thread of its own. Jobs
 * arrive through add(), and the answer threads read them, so the list is shared under mutex_.
 * Connections are bounded by number, by time and by header size, and old or slow ones make way for
 * new ones.
 */
#include "live_view.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <semaphore>
#include <thread>

#include "job_files.hpp"
#include "net.hpp"

namespace norvo::virtual_printer {
namespace {

// Applies to a header whose end has not arrived yet; past it the connection is closed without an
// answer.
constexpr std::size_t kMaxRequestBytes = 8192;
constexpr std::size_t kMaxPngBytes = 64u << 20;

// The page polls the job list once a second and redraws when it changed; the transcript is
// set as text, never as markup.
constexpr const char* kPage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Virtual printer: receipts</title>
<style>
body { font-family: sans-serif; background: #d8d8d8; margin: 1em; }
h1 { font-size: 1.2em; }
#jobs { display: flex; flex-direction: column; gap: 1.5em; }
.job { display: flex; gap: 1em; align-items: flex-start; }
.job img { background: #fff; box-shadow: 0 1px 4px #0006; max-width: 50vw; }
.job pre { background: #fff; padding: .5em; margin: 0; font-size: 12px; white-space: pre-wrap; }
.job h2 { font-size: 1em; margin: 0 0 .3em 0; }
.note { color: #a00; }
</style>
</head>
<body>
<h1>Receipts <span id="status"></span></h1>
<p id="empty">No job yet: print to the printer and its receipts appear here.</p>
<div id="jobs"></div>
<script>
"use strict";
let shown = "";
async function refresh() {
  try {
    const r = await fetch("jobs", {cache: "no-store"});
    const list = await r.json();
    const key = JSON.stringify(list.jobs.map(j => [j.number, j.printed]));
    document.getElementById("status").textContent = "";
    if (key === shown) return;
    shown = key;
    const box = document.getElementById("jobs");
    box.replaceChildren();
    document.getElementById("empty").hidden = list.jobs.length > 0;
    for (const j of list.jobs) {
      const s = document.createElement("section");
      s.className = "job";
      s.dataset.job = j.number;
      const side = document.createElement("div");
      const h = document.createElement("h2");
      h.textContent = "Job " + j.number + " (" + j.bytes + " bytes)";
      side.append(h);
      if (j.note) {
        const n = document.createElement("p");
        n.className = "note";
        n.textContent = j.note;
        side.append(n);
      }
      const pre = document.createElement("pre");
      pre.textContent = j.transcript;
      side.append(pre);
      if (j.printed) {
        const img = document.createElement("img");
        img.src = "job-" + j.number + ".png";
        img.alt = "receipt of job " + j.number;
        s.append(img);
      }
      s.append(side);
      box.append(s);
    }
  } catch (e) {
    document.getElementById("status").textContent = "(printer not reachable)";
  }
}
refresh();
setInterval(refresh, 1000);
</script>
</body>
</html>
)HTML";

// The result is dropped on purpose: when the client has gone, there is nobody left to tell.
void send_all(int fd, const std::string& data) {
  (void)norvo::send_all(fd, data.data(), data.size());
}

// A HEAD answer has the same headers as GET, with Content-Length giving the size of the body that
// is not sent.
void respond(int fd, int status, const char* reason, const char* type, const std::string& body,
             bool head) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                  "\r\nContent-Type: " + type +
                  "\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                  "Content-Security-Policy: default-src 'self'; script-src 'unsafe-inline' "
                  "'self'; style-src 'unsafe-inline'\r\nConnection: close\r\n\r\n";
  send_all(fd, head ? h : h + body);
}

/// The value of header `name` (case-insensitive), or nullopt when the header is absent or
/// given more than once.
std::optional<std::string> header_value(const std::string& header, const std::string& name) {
  std::optional<std::string> found;
  // Starting at the first line break skips the request line.
  std::size_t at = header.find("\r\n");
  // The header is stored with the CRLF of its last line but without the blank line, so reaching
  // that final CRLF ends the loop.
  while (at != std::string::npos && at + 2 < header.size()) {
    const std::size_t end = header.find("\r\n", at + 2);
    const std::string line = header.substr(at + 2, end - at - 2);
    at = end;
    const std::size_t colon = line.find(':');
    // The colon must stand exactly where the name ends, which also keeps the comparison within the
    // line.
    if (colon == std::string::npos || colon != name.size() ||
        !std::equal(name.begin(), name.end(), line.begin(),
                    [](char x, char y) { return std::tolower(x) == std::tolower(y); })) {
      continue;
    }
    // Two values would leave it open which one counts, so the caller sees the header as missing.
    if (found) return std::nullopt;
    std::string v = line.substr(colon + 1);
    v.erase(0, v.find_first_not_of(" \t"));
    v.erase(v.find_last_not_of(" \t") + 1);
    found = v;
  }
  return found;
}

/// The names a page of this view may be asked for under: the address it came in on, and
/// localhost with its port. Another name is another site's (DNS rebinding), never answered.
bool host_allowed(const std::string& host, const std::string& local) {
  if (host == local) return true;
  // The last colon is the one before the port, even when the address is IPv6 and has colons of its
  // own.
  const std::string port = local.substr(local.rfind(':'));
  std::string lower = host;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "localhost" + port;
}

/// A connection whose request header is still arriving.
struct Reading {
  int fd;
  // The first time limits the whole request, the second the pause since the last bytes; both are
  // needed, as a byte now and then would keep an idle limit from ever expiring.
  std::chrono::steady_clock::time_point started, last_byte;
  std::string header;
};

}  // namespace

Result<std::shared_ptr<LiveView>> LiveView::start(const LiveViewOptions& options) {
  std::shared_ptr<LiveView> view(new LiveView());
  view->options_ = options;
  // A deep backlog: connections are taken as fast as they come, and slow ones give way.
  auto fd = listen_on(options.listen, "--http", view->address_, 1024);
  if (!fd) return std::move(fd).take_error();
  view->listener_ = *fd;
  ::fcntl(view->listener_, F_SETFL, ::fcntl(view->listener_, F_GETFL) | O_NONBLOCK);
  // The thread holds its own reference and run() does not return, so the view lives on even when
  // the caller drops its pointer.
  std::thread([view] { view->run(); }).detach();
  return view;
}

void LiveView::run() {
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  // Answers are sent by their own threads, at most max_answers at once; the reading never
  // waits for them.
  auto answers = std::make_shared<std::counting_semaphore<>>(std::max(1, options_.max_answers));
  std::vector<Reading> open;
  // A cap of at least 1 makes sure there is an oldest connection to drop when the list is full.
  const std::size_t cap = static_cast<std::size_t>(std::max(1, options_.max_connections));
  for (;;) {
    // The listener is entry 0, so connection i in open is entry i + 1. The loop below relies on
    // open not changing until the results have been read.
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    for (const Reading& r : open) fds.push_back({r.fd, POLLIN, 0});
    // Without open connections poll waits with no limit, because no deadline is running.
    long wait = -1;
    const auto now = Clock::now();
    for (const Reading& r : open) {
      // The nearer of the two deadlines counts: with limits of 5000 and 2000 ms, a request begun
      // 4500 ms ago whose last byte came 100 ms ago has 500 ms left.
      const long left =
          std::min(ms(r.started + std::chrono::milliseconds(options_.request_ms) - now),
                   ms(r.last_byte + std::chrono::milliseconds(options_.idle_ms) - now));
      // An overdue connection gives 0, not a negative number, which poll would take as no limit.
      wait = wait < 0 ? std::max(0L, left) : std::min(wait, std::max(0L, left));
    }
    if (::poll(fds.data(), fds.size(), static_cast<int>(wait)) < 0 && errno != EINTR) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    const auto t = Clock::now();
    std::vector<Reading> still;
    for (std::size_t i = 0; i < open.size(); ++i) {
      Reading& r = open[i];
      bool done = false, failed = false;
      if (fds[i + 1].revents != 0) {
        char chunk[2048];
        // The sockets are in blocking mode for the answers, so each read has to ask not to wait,
        // or one client would hold up all the others.
        const ssize_t n = ::recv(r.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
          r.header.append(chunk, static_cast<std::size_t>(n));
          r.last_byte = t;
          // The whole header is searched each time, since the blank line may be split between two
          // reads.
          const std::size_t end = r.header.find("\r\n\r\n");
          if (end != std::string::npos) {
            // Keeps the CRLF of the last header line and drops the blank line and anything after
            // it.
            r.header.resize(end + 2);
            done = true;
          } else {
            failed = r.header.size() > kMaxRequestBytes;
          }
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          failed = true;
        }
      }
      // A connection that is slow to send its request gives way: idle, or too long in all.
      if (!done && (t - r.last_byte >= std::chrono::milliseconds(options_.idle_ms) ||
                    t - r.started >= std::chrono::milliseconds(options_.request_ms))) {
        failed = true;
      }
      if (failed) {
        ::close(r.fd);
      } else if (done) {
        // The reading thread must not wait for a free slot, so when all are taken it sends a short
        // refusal itself.
        if (!answers->try_acquire()) {
          respond(r.fd, 503, "Service Unavailable", "text/plain", "busy\n", false);
          ::close(r.fd);
          continue;
        }
        // The thread shares ownership of the view and the semaphore, so both outlast it. The
        // descriptor is its own from here on and is not put back in the list.
        std::thread([self = shared_from_this(), fd = r.fd, header = std::move(r.header), answers] {
          Fd conn(fd);
          sockaddr_storage local{};
          // The address this connection came in on is what the Host header is compared with; it
          // can differ between connections when the listener covers several addresses.
          socklen_t len = sizeof local;
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
          // An exception leaving a thread function would end the whole process, and one leaving
          // earlier would skip the release and lose the slot.
          try {
            self->answer(fd, header, endpoint_text(local));
          } catch (const std::exception&) {
            // One failed answer (out of memory, say) ends that answer only.
          }
          answers->release();
        }).detach();
      } else {
        still.push_back(std::move(r));
      }
    }
    open = std::move(still);
    // Takes every connection waiting, so a flood of them never fills the backlog.
    for (int taken = 0; (fds[0].revents & POLLIN) && taken < 1024; ++taken) {
      // The listener does not block, so EAGAIN marks the end of the waiting queue.
      const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (c >= 0) {
        if (open.size() >= cap) {  // full: the connection waiting longest gives way
          auto oldest =
              std::min_element(open.begin(), open.end(),
                               [](const auto& x, const auto& y) { return x.started < y.started; });
          ::close(oldest->fd);
          // Removing the oldest before adding keeps the number of open connections at the cap.
          open.erase(oldest);
        }
        // Answers are written with a time limit of their own, in blocking mode.
        ::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL) & ~O_NONBLOCK);
        // 2500 ms becomes 2 seconds and 500000 microseconds. The limit holds for each send, so a
        // client that stops reading cannot keep an answer slot forever.
        const timeval tv{options_.send_ms / 1000, (options_.send_ms % 1000) * 1000};
        ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        open.push_back({c, t, t, {}});
      } else if (errno == EMFILE || errno == ENFILE) {
        // Entries are added in order of arrival and keep that order when carried over, so the
        // front is the oldest.
        if (!open.empty()) {  // out of descriptors: the oldest waiting connection gives way
          ::close(open.front().fd);
          open.erase(open.begin());
        } else {
          // With nothing to close, a short pause avoids a busy loop, as poll would report the
          // listener ready again at once.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          break;
        }
      } else if (errno != EINTR && errno != ECONNABORTED) {
        break;
      }
    }
  }
}

void LiveView::add(JobRecord job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  // The first entry is the oldest and goes first. With jobs_shown at 0 the list stays empty.
  if (jobs_.size() > options_.jobs_shown) jobs_.erase(jobs_.begin());
}

std::string LiveView::jobs_json() {
  nlohmann::json list = nlohmann::json::array();
  std::lock_guard lock(mutex_);
  // Goes backwards, so the page shows the newest job at the top.
  for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
    list.push_back({{"number", it->number},
                    {"bytes", it->bytes},
                    {"printed", it->printed},
                    {"note", it->note},
                    {"transcript", it->transcript}});
  }
  // Transcripts can hold bytes that are not valid UTF-8. The replace handler swaps them out, where
  // the default would throw and leave the page without its list.
  return nlohmann::json{{"jobs", list}}.dump(-1, ' ', false,
                                             nlohmann::json::error_handler_t::replace);
}

// Checks the request line first, then the host, and only then looks at the path, so nothing about
// jobs goes out under a foreign name.
void LiveView::answer(int fd, const std::string& header, const std::string& local) {
  const std::string line = header.substr(0, header.find("\r\n"));
  // Group 1 is the method and group 2 the path. A query string is accepted but not used, and
  // methods other than GET and HEAD fail the match.
  static const std::regex kLine(R"(^(GET|HEAD) (/[^ ?]*)(\?[^ ]*)? HTTP/1\.[01]$)");
  std::smatch m;
  if (!std::regex_match(line, m, kLine)) {
    respond(fd, 400, "Bad Request", "text/plain", "bad request\n", false);
    return;
  }
  const auto host = header_value(header, "Host");
  // A missing Host, a repeated one and a foreign one all end here.
  if (!host || !host_allowed(*host, local)) {
    respond(fd, 421, "Misdirected Request", "text/plain",
            "this printer's view answers to " + local + " and localhost only\n", m[1] == "HEAD");
    return;
  }
  const bool head = m[1] == "HEAD";
  const std::string path = m[2];
  if (path == "/") {
    respond(fd, 200, "OK", "text/html; charset=utf-8", kPage, head);
    return;
  }
  if (path == "/jobs") {
    respond(fd, 200, "OK", "application/json", jobs_json(), head);
    return;
  }
  // Nine digits at most always fit an int, so the conversion below cannot overflow.
  static const std::regex kPng(R"(^/job-([0-9]{1,9})\.png$)");
  std::smatch pm;
  if (std::regex_match(path, pm, kPng)) {
    const int n = std::stoi(pm[1]);
    bool known = false;
    {
      std::lock_guard lock(mutex_);
      // Only jobs still in the list count: the picture of one that has dropped out gives 404 even
      // if its file remains in the folder.
      for (const JobRecord& j : jobs_) known = known || (j.number == n && j.printed);
    }
    if (known) {
      // The file name is rebuilt from the number, so no text from the request reaches the path:
      // job-007.png asks for job-7.png. The read happens after the lock is released, so a slow
      // disk does not hold up add().
      auto png =
          read_file_nofollow(options_.out_dir, "job-" + std::to_string(n) + ".png", kMaxPngBytes);
      if (png) {
        respond(fd, 200, "OK", "image/png", *png, head);
        return;
      }
    }
  }
  // Unknown paths, unlisted jobs and pictures that cannot be read all get the same answer.
  respond(fd, 404, "Not Found", "text/plain", "not found\n", head);
}

}  // namespace norvo::virtual_printer
