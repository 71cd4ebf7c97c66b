/*
 * Turns each TCP connection into one print job: the raw bytes are stored first, then a PNG and a
 * text transcript are written beside them. run_server checks the addresses, binds, creates the
 * output directory, starts the optional live view and loops on accept. A connection passes through
 * read_job, which answers status requests while data arrives, then JobStore for its number,
 * PrinterState for interpretation and render_document for the picture. The connection threads
 * share the store, printer state, slots and view through one shared_ptr; with `once` the same path
 * runs on the accepting thread.
 */
#include "server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "escpos_printer.hpp"
#include "job_files.hpp"
#include "live_view.hpp"
#include "net.hpp"
#include "receipt_render.hpp"

namespace norvo::virtual_printer {
namespace {

namespace fs = std::filesystem;

// Held for a whole line, so that text and newline from concurrent connections do not mix.
std::mutex g_out_mutex;

/// One line on stdout, flushed at once so that scripts can follow the printer.
void say(const char* fmt, ...) {
  std::lock_guard lock(g_out_mutex);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stdout, fmt, ap);
  va_end(ap);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string errno_text(int e) {
  return std::string(std::strerror(e));
}

/// What one connection delivered.
struct Received {
  std::vector<std::uint8_t> bytes;
  const char* ended_by = "end of data";  // or the limit that ended it
};

/// Reads to EOF, answering status requests as they arrive; stops after `idle_ms` without data,
/// after `job_ms` in all, or at `max_bytes`.
Received read_job(int fd, const ServerOptions& o) {
  Received r;
  StatusScanner status(o.faults);
  std::vector<std::uint8_t> buf(64 * 1024);
  // Fixed once, before the loop, so that a peer sending a byte now and then resets the idle wait
  // but not this limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.job_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      r.ended_by = "job time limit";
      return r;
    }
    pollfd p{fd, POLLIN, 0};
    // The shorter limit wins, and its size tells which one expired: with idle_ms 10000 and 4000 ms
    // left, poll waits 4000, and a timeout is reported as the job time limit.
    const int wait = static_cast<int>(std::min<long long>(o.idle_ms, left));
    const int ready = ::poll(&p, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      r.ended_by = wait < o.idle_ms ? "job time limit" : "idle time limit";
      return r;
    }
    if (ready < 0) {
      r.ended_by = "poll error";
      return r;
    }
    const std::size_t room = o.max_bytes - r.bytes.size();
    // Asks for one byte more than fits, to tell a job of exactly max_bytes from a longer one: with
    // room 10, receiving 11 bytes keeps 10 and ends by the size limit. With room 0 it still asks
    // for 1, because a zero-length read would look like end of data.
    const ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), room + 1), 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer finished sending, which leaves the default ended_by; whatever arrived
    // before an error is still returned as the job.
    if (n <= 0) {
      if (n < 0) r.ended_by = "connection error";
      return r;
    }
    const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), room);
    r.bytes.insert(r.bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(take));
    // Gets the whole buffer rather than the new chunk: the scanner keeps its own offsets into it,
    // so a request split over two reads is found once its last byte is in.
    const std::vector<std::uint8_t> answers = status.scan(r.bytes);
    // Answers a peer does not read are dropped instead of stalling the job, and a closed peer
    // gives an ignored error, not SIGPIPE.
    if (!answers.empty()) {
      (void)::send(fd, answers.data(), answers.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (static_cast<std::size_t>(n) > take) {
      r.ended_by = "size limit";
      return r;
    }
  }
}

/// Numbers jobs from 1 and never reuses a number whose files already exist.
class JobStore {
 public:
  explicit JobStore(fs::path dir) : dir_(std::move(dir)) {}

  /// Creates job-N.bin exclusively (never through a symlink) with the bytes; returns N.
  Result<int> store(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(mutex_);
    // Moves past numbers that have any of the three files. With job-1.png and job-2.bin present
    // the first job becomes 3: the check below skips 1, and the exclusive open skips 2.
    for (;; ++next_) {
      const fs::path bin = path(next_, ".bin");
      // symlink_status looks at the link itself, so a dangling link also counts as a taken name.
      std::error_code ec;
      if (fs::exists(fs::symlink_status(path(next_, ".png"), ec)) ||
          fs::exists(fs::symlink_status(path(next_, ".txt"), ec))) {
        continue;
      }
      // O_EXCL makes the existence test and the creation one step, so another process using the
      // same directory cannot take the same number in between.
      Fd fd(::open(bin.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd.get() < 0) {
        if (errno == EEXIST) continue;
        return err("cannot create " + bin.string() + ": " + errno_text(errno));
      }
      if (!write_all_raw(fd.get(), bytes.data(), bytes.size())) {
        return err("cannot write " + bin.string() + ": " + errno_text(errno));
      }
      return next_++;
    }
  }

  fs::path path(int n, const char* ext) const { return dir_ / name(n, ext); }
  static std::string name(int n, const char* ext) { return "job-" + std::to_string(n) + ext; }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  std::mutex mutex_;
  int next_ = 1;
};

// Meant for faults where stops_printing() is true: the last return takes off line as the only
// cause left. An open cover is named before missing paper.
const char* fault_text(const Faults& f) {
  if (f.cover_open) return "cover open";
  if (f.paper_out) return "paper out";
  return "off line";
}

/// The printer between jobs: one mechanism, so jobs are printed one after the other, each in
/// the state the last one left (unless every job starts fresh).
class PrinterState {
 public:
  explicit PrinterState(const ServerOptions& o)
      : settings_{.width_dots = o.width_dots,
                  .encoding = o.encoding,
                  .markers_on_paper = o.markers_on_paper},
        fresh_(o.fresh_state),
        printer_(settings_) {}

  Document print(std::span<const std::uint8_t> job) {
    // A fresh job leaves printer_ untouched, so it does not wait for the lock.
    if (fresh_) return interpret_escpos(job, settings_);
    // Held for the whole job, so that one job's state changes do not mix with another's. Jobs
    // print in the order they get the lock, which can differ from their numbers.
    std::lock_guard lock(mutex_);
    return printer_.print(job);
  }

 private:
  // Must stay declared before printer_, which is constructed from it.
  PrinterSettings settings_;
  bool fresh_;
  std::mutex mutex_;
  EscposPrinter printer_;
};

/// Takes one connection to its end: stores, renders and reports the job. Returns true for a job.
bool serve_connection(Fd conn, const std::string& peer, const ServerOptions& o, JobStore& store,
                      PrinterState& printer, LiveView* view) {
  const int one = 1;  // status answers go out at once, not after the peer's delayed ACK
  ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Received job = read_job(conn.get(), o);
  if (job.bytes.empty()) {
    say("connection from %s: no data, no job", peer.c_str());
    return false;
  }
  // Tested before a number is taken, so a status query leaves no files and does not end a `once`
  // run. Each request is 3 bytes: 6 bytes count as 2.
  if (only_status_requests(job.bytes)) {
    say("connection from %s: status query (%zu requests answered), no job", peer.c_str(),
        job.bytes.size() / 3);
    return false;
  }
  // Stored before interpretation, so the raw job remains when drawing fails. A job that cannot be
  // stored still returns true and so ends a `once` run.
  auto n = store.store(job.bytes);
  if (!n) {
    say("job ?: %zu bytes -> not stored (%s)", job.bytes.size(), n.error().c_str());
    return true;
  }
  JobRecord record;
  record.number = *n;
  record.bytes = job.bytes.size();
  if (std::strcmp(job.ended_by, "end of data") != 0) {
    std::fprintf(stderr, "job %d ended by the %s\n", *n, job.ended_by);
    record.note = std::string("ended by the ") + job.ended_by;
  }
  // Returns before printer.print, so a stopped printer's carried state does not change; the note
  // replaces an earlier "ended by" one.
  if (o.faults.stops_printing()) {
    say("job %d: %zu bytes -> not printed (%s)", *n, job.bytes.size(), fault_text(o.faults));
    record.note = std::string("not printed: ") + fault_text(o.faults);
    if (view) view->add(std::move(record));
    return true;
  }
  const Document doc = printer.print(job.bytes);
  const std::string text = transcript_text(doc);
  record.transcript = text;
  auto receipt = render_document(doc);
  // The first error travels on through `png` and `written`, so one check below reports whichever
  // step failed. The transcript is written only after the PNG.
  auto png = receipt ? receipt->png() : Result<std::vector<std::uint8_t>>(err(receipt.error()));
  Result<void> written = png ? replace_file(store.dir(), JobStore::name(*n, ".png"), *png)
                             : Result<void>(err(png.error()));
  if (written) {
    written =
        replace_file(store.dir(), JobStore::name(*n, ".txt"),
                     std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  if (!written) {
    say("job %d: %zu bytes -> job-%d.bin only (%s)", *n, job.bytes.size(), *n,
        written.error().c_str());
    record.note = written.error();
  } else {
    say("job %d: %zu bytes -> job-%d.png", *n, job.bytes.size(), *n);
    record.printed = true;
  }
  if (view) view->add(std::move(record));
  return true;
}

/// Refuses an address other machines can reach unless allowed, and says so when it is.
Result<void> check_reach(const std::string& text, const char* option, bool allowed) {
  auto ep = parse_listen(text, option);
  if (!ep) return std::move(ep).take_error();
  if (is_loopback(*ep)) return ok();
  if (!allowed) {
    return err(std::string(option) + " " + text +
               " is not a loopback address: other machines could send jobs or read the "
               "receipts, which carry customer data; add --allow-non-loopback to listen there");
  }
  std::fprintf(stderr,
               "norvo-virtual-printer: warning: %s %s is reachable from other machines; "
               "receipts carry customer data\n",
               option, text.c_str());
  return ok();
}

}  // namespace

Result<void> run_server(const ServerOptions& o) {
  // Both addresses are checked before anything is bound, so a refused --http leaves no port open
  // and no directory created.
  if (auto r = check_reach(o.listen, "--listen", o.allow_non_loopback); !r) return r;
  if (!o.http.empty()) {
    if (auto r = check_reach(o.http, "--http", o.allow_non_loopback); !r) return r;
  }
  std::string bound;
  auto listening = listen_on(o.listen, "--listen", bound);
  if (!listening) return std::move(listening).take_error();
  Fd listener(*listening);
  std::error_code ec;
  fs::create_directories(o.out_dir, ec);
  if (ec) return err("cannot create " + o.out_dir.string() + ": " + ec.message());
  std::shared_ptr<LiveView> view;
  if (!o.http.empty()) {
    auto started =
        LiveView::start({.listen = o.http, .out_dir = o.out_dir, .idle_ms = o.http_idle_ms});
    if (!started) return std::move(started).take_error();
    view = *started;
  }
  // Printed once the directory and live view are ready, so a script may connect on seeing it. It
  // shows `bound`, not o.listen, because port 0 is only a request.
  say("listening on %s", bound.c_str());
  if (view) say("live view on http://%s/", view->address().c_str());

  // Shared with the detached connection threads, which may outlive this frame.
  struct Shared {
    explicit Shared(const ServerOptions& o, std::shared_ptr<LiveView> v)
        : options(o),
          store(o.out_dir),
          printer(o),
          slots(std::max(1, o.max_connections)),
          view(std::move(v)) {}
    // A copy, because a thread may still read it after the caller's options are gone.
    ServerOptions options;
    JobStore store;
    PrinterState printer;
    // At least one slot, even when max_connections is zero or negative.
    std::counting_semaphore<> slots;
    std::shared_ptr<LiveView> view;
  };
  auto shared = std::make_shared<Shared>(o, view);
  auto& slots = shared->slots;
  for (;;) {
    // A free slot first: extra clients wait in the backlog instead of piling up threads.
    if (!o.once) slots.acquire();
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    const int fd =
        ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (!o.once) slots.release();
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        // Without a free descriptor the client stays in the backlog and accept would fail again at
        // once; the pause avoids spinning until other connections close.
        if (errno == EMFILE || errno == ENFILE)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      return err("accept: " + errno_text(errno));
    }
    const std::string peer_text = endpoint_text(peer);
    if (o.once) {
      // A connection without a job returns false, and the loop accepts the next one.
      if (serve_connection(Fd(fd), peer_text, o, shared->store, shared->printer,
                           shared->view.get())) {
        return ok();
      }
      continue;
    }
    Fd conn(fd);
    // `mutable` lets the descriptor be moved out of the closure into serve_connection, which
    // closes it on return.
    std::thread([conn = std::move(conn), peer_text, shared]() mutable {
      // An exception leaving a thread function would terminate the process; caught here, it costs
      // one connection.
      try {
        serve_connection(std::move(conn), peer_text, shared->options, shared->store,
                         shared->printer, shared->view.get());
      } catch (const std::exception& e) {
        say("connection from %s failed: %s", peer_text.c_str(), e.what());
      }
      // Placed after the catch, so that success and failure both give the slot back.
      shared->slots.release();
    }).detach();
  }
}

}  // namespace norvo::virtual_printer
