#include "live_view.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <regex>
#include <semaphore>
#include <thread>

#include "job_files.hpp"
#include "net.hpp"

namespace norvo::virtual_printer {
namespace {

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

void send_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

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

/// The request line, once the whole header arrived within `limit_ms`; empty on failure.
std::string read_request_line(int fd, int limit_ms) {
  std::string buf;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (buf.find("\r\n\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return "";
    char chunk[1024];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return "";
    buf.append(chunk, static_cast<std::size_t>(n));
    if (buf.size() > kMaxRequestBytes) return "";
  }
  return buf.substr(0, buf.find("\r\n"));
}

}  // namespace

Result<std::shared_ptr<LiveView>> LiveView::start(const LiveViewOptions& options) {
  std::shared_ptr<LiveView> view(new LiveView());
  view->options_ = options;
  auto fd = listen_on(options.listen, "--http", view->address_);
  if (!fd) return std::move(fd).take_error();
  view->listener_ = *fd;
  std::thread([view] {
    std::counting_semaphore<> slots(std::max(1, view->options_.max_connections));
    for (;;) {
      slots.acquire();
      const int c = ::accept4(view->listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        slots.release();
        if (errno == EMFILE || errno == ENFILE) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        continue;
      }
      std::thread([view, c, &slots] {
        Fd conn(c);
        try {
          view->serve(conn.get());
        } catch (const std::exception&) {
          // One failed request (out of memory, say) ends that request only.
        }
        slots.release();
      }).detach();
    }
  }).detach();
  return view;
}

void LiveView::add(JobRecord job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  if (jobs_.size() > options_.jobs_shown) jobs_.erase(jobs_.begin());
}

std::string LiveView::jobs_json() {
  nlohmann::json list = nlohmann::json::array();
  std::lock_guard lock(mutex_);
  for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
    list.push_back({{"number", it->number},
                    {"bytes", it->bytes},
                    {"printed", it->printed},
                    {"note", it->note},
                    {"transcript", it->transcript}});
  }
  return nlohmann::json{{"jobs", list}}.dump(-1, ' ', false,
                                             nlohmann::json::error_handler_t::replace);
}

void LiveView::serve(int fd) {
  const std::string line = read_request_line(fd, options_.request_ms);
  static const std::regex kLine(R"(^(GET|HEAD) (/[^ ?]*)(\?[^ ]*)? HTTP/1\.[01]$)");
  std::smatch m;
  if (!std::regex_match(line, m, kLine)) {
    if (!line.empty()) respond(fd, 400, "Bad Request", "text/plain", "bad request\n", false);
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
  static const std::regex kPng(R"(^/job-([0-9]{1,9})\.png$)");
  std::smatch pm;
  if (std::regex_match(path, pm, kPng)) {
    const int n = std::stoi(pm[1]);
    bool known = false;
    {
      std::lock_guard lock(mutex_);
      for (const JobRecord& j : jobs_) known = known || (j.number == n && j.printed);
    }
    if (known) {
      auto png =
          read_file_nofollow(options_.out_dir, "job-" + std::to_string(n) + ".png", kMaxPngBytes);
      if (png) {
        respond(fd, 200, "OK", "image/png", *png, head);
        return;
      }
    }
  }
  respond(fd, 404, "Not Found", "text/plain", "not found\n", head);
}

}  // namespace norvo::virtual_printer
