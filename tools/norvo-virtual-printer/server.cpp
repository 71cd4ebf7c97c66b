#include "server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "receipt_render.hpp"

namespace norvo::virtual_printer {
namespace {

namespace fs = std::filesystem;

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

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

Result<Endpoint> parse_listen(const std::string& text) {
  const auto bad = [&] { return err("--listen wants a numeric ADDR:PORT, got '" + text + "'"); };
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return bad();
  std::string host = text.substr(0, colon);
  const std::string port_text = text.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string::npos) {
    return bad();
  }
  const unsigned long port = std::stoul(port_text);
  if (port > 65535) return bad();
  Endpoint ep;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ep.addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a->sin6_addr) != 1) {
      return bad();
    }
    ep.len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ep.addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return bad();
    ep.len = sizeof(sockaddr_in);
  }
  return ep;
}

std::string endpoint_text(const sockaddr_storage& addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
  inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
}

/// What one connection delivered.
struct Received {
  std::vector<std::uint8_t> bytes;
  const char* ended_by = "end of data";  // or the limit that ended it
};

/// Reads to EOF, but stops after `idle_ms` without data or at `max_bytes`.
Received read_job(int fd, const ServerOptions& o) {
  Received r;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, o.idle_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      r.ended_by = "idle time limit";
      return r;
    }
    if (ready < 0) {
      r.ended_by = "poll error";
      return r;
    }
    const std::size_t room = o.max_bytes - r.bytes.size();
    const ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), room + 1), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) r.ended_by = "connection error";
      return r;
    }
    const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), room);
    r.bytes.insert(r.bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(take));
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

  /// Creates job-N.bin exclusively with the bytes; returns N.
  Result<int> store(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(mutex_);
    for (;; ++next_) {
      const fs::path bin = path(next_, ".bin");
      std::error_code ec;
      if (fs::exists(path(next_, ".png"), ec)) continue;
      Fd fd(::open(bin.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      if (fd.get() < 0) {
        if (errno == EEXIST) continue;
        return err("cannot create " + bin.string() + ": " + errno_text(errno));
      }
      std::size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return err("cannot write " + bin.string() + ": " + errno_text(errno));
        done += static_cast<std::size_t>(n);
      }
      return next_++;
    }
  }

  fs::path path(int n, const char* ext) const { return dir_ / ("job-" + std::to_string(n) + ext); }

 private:
  fs::path dir_;
  std::mutex mutex_;
  int next_ = 1;
};

/// Takes one connection to its end: stores, renders and reports the job. Returns true for a job.
bool serve_connection(Fd conn, const std::string& peer, const ServerOptions& o, JobStore& store) {
  Received job = read_job(conn.get(), o);
  if (job.bytes.empty()) {
    say("connection from %s: no data, no job", peer.c_str());
    return false;
  }
  auto n = store.store(job.bytes);
  if (!n) {
    say("job ?: %zu bytes -> not stored (%s)", job.bytes.size(), n.error().c_str());
    return true;
  }
  if (std::strcmp(job.ended_by, "end of data") != 0) {
    std::fprintf(stderr, "job %d ended by the %s\n", *n, job.ended_by);
  }
  const fs::path png = store.path(*n, ".png");
  auto receipt = render_job(job.bytes, o.width_dots);
  Result<void> written =
      receipt ? receipt->write_png(png.string()) : Result<void>(err(receipt.error()));
  if (!written) {
    say("job %d: %zu bytes -> job-%d.bin only (%s)", *n, job.bytes.size(), *n,
        written.error().c_str());
  } else {
    say("job %d: %zu bytes -> job-%d.png", *n, job.bytes.size(), *n);
  }
  return true;
}

}  // namespace

Result<void> run_server(const ServerOptions& o) {
  auto ep = parse_listen(o.listen);
  if (!ep) return std::move(ep).take_error();
  std::error_code ec;
  fs::create_directories(o.out_dir, ec);
  if (ec) return err("cannot create " + o.out_dir.string() + ": " + ec.message());

  Fd listener(::socket(ep->addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return err("socket: " + errno_text(errno));
  const int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&ep->addr), ep->len) != 0) {
    return err("cannot listen on " + o.listen + ": " + errno_text(errno));
  }
  if (::listen(listener.get(), 16) != 0) return err("listen: " + errno_text(errno));
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len);
  say("listening on %s", endpoint_text(bound).c_str());

  // Shared with the detached connection threads, which may outlive this frame.
  struct Shared {
    explicit Shared(const ServerOptions& o)
        : options(o), store(o.out_dir), slots(std::max(1, o.max_connections)) {}
    ServerOptions options;
    JobStore store;
    std::counting_semaphore<> slots;
  };
  auto shared = std::make_shared<Shared>(o);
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
        if (errno == EMFILE || errno == ENFILE)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      return err("accept: " + errno_text(errno));
    }
    const std::string peer_text = endpoint_text(peer);
    if (o.once) {
      if (serve_connection(Fd(fd), peer_text, o, shared->store)) return ok();
      continue;
    }
    Fd conn(fd);
    std::thread([conn = std::move(conn), peer_text, shared]() mutable {
      try {
        serve_connection(std::move(conn), peer_text, shared->options, shared->store);
      } catch (const std::exception& e) {
        say("connection from %s failed: %s", peer_text.c_str(), e.what());
      }
      shared->slots.release();
    }).detach();
  }
}

}  // namespace norvo::virtual_printer
