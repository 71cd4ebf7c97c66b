#include "lib/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "lib/env.hpp"

namespace norvo {
namespace {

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

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof addr.sun_path) {
    return err("socket path too long (" + std::to_string(text.size()) + " bytes): " + text);
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

Result<Fd> listen_on(const std::filesystem::path& path) {
  auto addr = socket_address(path);
  if (!addr) return err(addr.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return err("socket: " + os_error_text(errno));
  // A socket file left by a client that ended: we hold the lock, so nobody listens on it.
  ::unlink(path.c_str());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return err("bind " + path.string() + ": " + os_error_text(errno));
  }
  if (::listen(fd.get(), 16) != 0) return err("listen: " + os_error_text(errno));
  return fd;
}

// True when the holder of the lock accepted the connection (the launch is queued there).
bool tell_first(const std::filesystem::path& path) {
  auto addr = socket_address(path);
  if (!addr) return false;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0;
}

}  // namespace

Result<std::filesystem::path> instance_dir(std::string_view name) {
  if (auto runtime = get_env("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    std::filesystem::path dir(*runtime);
    // The session manager makes it 0700; one open to others could hand our socket to them.
    if (dir.is_absolute() && check_private_dir(dir)) return dir;
  }
  std::filesystem::path dir =
      std::filesystem::path("/tmp") / (std::string(name) + "-" + std::to_string(::geteuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return err("cannot create " + dir.string() + ": " + os_error_text(errno));
  }
  if (auto checked = check_private_dir(dir); !checked) return err(checked.error());
  return dir;
}

Result<InstanceLock> claim_instance_lock(const std::filesystem::path& dir, std::string_view name,
                                         std::chrono::milliseconds answer_limit) {
  const auto lock_path = dir / (std::string(name) + ".lock");
  InstanceLock out;
  out.socket_path = dir / (std::string(name) + ".sock");
  out.lock = Fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.lock.valid())
    return err("cannot open " + lock_path.string() + ": " + os_error_text(errno));
  const auto end = std::chrono::steady_clock::now() + answer_limit;
  for (;;) {
    if (::flock(out.lock.get(), LOCK_EX | LOCK_NB) == 0) {
      auto listener = listen_on(out.socket_path);
      if (!listener) return err(listener.error());
      out.first = true;
      out.listener = std::move(*listener);
      return out;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return err("cannot lock " + lock_path.string() + ": " + os_error_text(errno));
    }
    // The holder may still be between its lock and its listen, or just ending: try both again.
    if (tell_first(out.socket_path)) {
      out.lock = Fd();
      return out;
    }
    if (std::chrono::steady_clock::now() >= end) {
      return err("another client holds " + lock_path.string() + " but does not answer on " +
                 out.socket_path.string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int accept_launches(const Fd& listener) {
  int count = 0;
  for (;;) {
    Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) {
      if (errno == EINTR) continue;
      return count;
    }
    ++count;
  }
}

}  // namespace norvo
