#include "lib/instance_lock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <regex>
#include <thread>

#include "lib/env.hpp"

namespace norvo {
namespace {

using Clock = std::chrono::steady_clock;

Result<void> check_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return err("cannot use " + dir.string() + ": " + os_error_text(errno));
  }
  if (S_ISLNK(st.st_mode)) return err(dir.string() + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return err(dir.string() + " is not a directory");
  if (st.st_uid != ::geteuid()) return err(dir.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0) {
    return err(dir.string() + " can be entered by other users");
  }
  return ok();
}

std::string text_or_empty(std::optional<std::string> value) {
  return value.value_or("");
}

// FNV-1a: a stable name for a session, not a secret.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// The socket's address: its path, or the same file through the directory's descriptor when the
// path is longer than an address holds.
Result<sockaddr_un> socket_address(const std::filesystem::path& path, const Fd& dir) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string text = path.string();
  if (text.size() >= sizeof addr.sun_path) {
    text = "/proc/self/fd/" + std::to_string(dir.get()) + "/" + path.filename().string();
  }
  if (text.size() >= sizeof addr.sun_path) {
    return err("socket path too long (" + std::to_string(text.size()) + " bytes): " + text);
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

Result<Fd> listen_on(const std::filesystem::path& path, const Fd& dir) {
  auto addr = socket_address(path, dir);
  if (!addr) return err(addr.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return err("socket: " + os_error_text(errno));
  // A socket file left by a client that ended: we hold the lock, so nobody listens on it.
  ::unlinkat(dir.get(), path.filename().c_str(), 0);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return err("bind " + path.string() + ": " + os_error_text(errno));
  }
  if (::listen(fd.get(), 16) != 0) return err("listen: " + os_error_text(errno));
  return fd;
}

enum class Told { answered, not_yet, hung_up, no_answer };

int ms_until(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// One launch: connects without waiting (not_yet: nobody listens yet, or the backlog is full) and
// waits for the one-byte answer until `end`.
Told tell_first(const sockaddr_un& addr, Clock::time_point end) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Told::not_yet;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return Told::not_yet;
    pollfd p{fd.get(), POLLOUT, 0};
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::poll(&p, 1, ms_until(end)) <= 0 ||
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) {
      return Told::not_yet;
    }
  }
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, ms_until(end));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Told::no_answer;
    char answer = 0;
    const ssize_t n = ::recv(fd.get(), &answer, 1, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return n == 1 ? Told::answered : Told::hung_up;
  }
}

}  // namespace

SessionFacts current_session_facts() {
  SessionFacts facts;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) facts.host = host;
  facts.session_id = text_or_empty(get_env("XDG_SESSION_ID"));
  if (auto audit = read_file("/proc/self/sessionid"); audit && *audit != "4294967295") {
    facts.audit_session = *audit;
  }
  // ":0" and ":0.0" are one display.
  static const std::regex screen(R"(^(.*:[0-9]+)\.[0-9]+$)");
  facts.display = std::regex_replace(text_or_empty(get_env("DISPLAY")), screen, "$1");
  facts.wayland_display = text_or_empty(get_env("WAYLAND_DISPLAY"));
  return facts;
}

std::string instance_name(std::string_view identifier, const SessionFacts& facts) {
  std::string key = "host " + facts.host + "\n";
  if (!facts.session_id.empty()) {
    key += "session " + facts.session_id;
  } else if (!facts.audit_session.empty()) {
    key += "audit " + facts.audit_session;
  } else {
    key += "display " + facts.display + "\nwayland " + facts.wayland_display;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a(key)));
  return std::string(identifier) + "-" + hex;
}

Result<std::filesystem::path> instance_dir(std::string_view identifier) {
  if (auto runtime = get_env("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    std::filesystem::path dir(*runtime);
    // The session manager makes it 0700; one open to others could hand our socket to them.
    if (dir.is_absolute() && check_private_dir(dir)) return dir;
  }
  // Under this user's home, where no other user can create the folder first.
  std::filesystem::path cache;
  if (auto xdg = get_env("XDG_CACHE_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    cache = *xdg;
  } else if (auto home = get_env("HOME"); home && !home->empty() && home->front() == '/') {
    cache = std::filesystem::path(*home) / ".cache";
  } else {
    return err("no runtime directory and no home folder (HOME not set)");
  }
  std::error_code ec;
  std::filesystem::create_directories(cache, ec);
  const auto dir = cache / std::string(identifier);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return err("cannot create " + dir.string() + ": " + os_error_text(errno));
  }
  if (auto checked = check_private_dir(dir); !checked) return err(checked.error());
  return dir;
}

Result<InstanceLock> claim_instance_lock(const std::filesystem::path& dir, std::string_view name,
                                         std::chrono::milliseconds answer_limit) {
  const auto end = Clock::now() + answer_limit;
  Fd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return err("cannot open " + dir.string() + ": " + os_error_text(errno));
  const std::string lock_name = std::string(name) + ".lock";
  const auto lock_path = dir / lock_name;
  InstanceLock out;
  out.socket_path = dir / (std::string(name) + ".sock");
  auto addr = socket_address(out.socket_path, dir_fd);
  if (!addr) return err(addr.error());
  out.lock = Fd(
      ::openat(dir_fd.get(), lock_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.lock.valid())
    return err("cannot open " + lock_path.string() + ": " + os_error_text(errno));
  for (;;) {
    if (::flock(out.lock.get(), LOCK_EX | LOCK_NB) == 0) {
      auto listener = listen_on(out.socket_path, dir_fd);
      if (!listener) return err(listener.error());
      out.role = LockRole::first;
      out.listener = std::move(*listener);
      return out;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return err("cannot lock " + lock_path.string() + ": " + os_error_text(errno));
    }
    // The holder may still be between its lock and its listen, or just ending, or its backlog
    // may be full: try both again until the limit.
    const Told told = tell_first(*addr, end);
    if (told == Told::answered) {
      out.lock = Fd();
      out.role = LockRole::answered;
      return out;
    }
    if (told != Told::not_yet || Clock::now() >= end) {
      out.lock = Fd();
      out.role = LockRole::no_answer;
      out.why = told == Told::hung_up ? "it closed the launch without answering"
                                      : "it did not answer within " + limit_text(answer_limit);
      return out;
    }
    std::this_thread::sleep_for(
        std::min<Clock::duration>(std::chrono::milliseconds(50), std::max(end - Clock::now(), {})));
  }
}

int answer_launches(const Fd& listener, const std::function<void()>& handle) {
  int count = 0;
  for (;;) {
    Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn.valid()) {
      if (errno == EINTR) continue;
      return count;
    }
    // A launch that gave up waiting (it has closed its end) is not carried out late.
    char peek = 0;
    if (::recv(conn.get(), &peek, 1, MSG_PEEK | MSG_DONTWAIT) == 0) continue;
    handle();
    // A fresh connection's buffer is empty: the byte goes out at once, or the launch has gone.
    const char answer = 1;
    [[maybe_unused]] auto n = ::send(conn.get(), &answer, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    ++count;
  }
}

std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

}  // namespace norvo
