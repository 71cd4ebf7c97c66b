#pragma once
// A private printing service for the system printer tests: cupsd in the foreground with its own
// configuration, socket, spool, cache, state and logs in a temporary folder, started as root and
// ended by PID. Nothing of the machine's printing setup is read or touched. Queues are made with
// lpadmin against the private socket only.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "files.hpp"

namespace norvo::test {

/// Runs `argv` (a full path first) with its output thrown away; its exit status, or -1.
inline int run_quietly(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class PrivateCupsd {
 public:
  static constexpr const char* kCupsd = "/usr/sbin/cupsd";
  static constexpr const char* kLpadmin = "/usr/sbin/lpadmin";
  static constexpr const char* kSocketBackend = "/usr/lib/cups/backend/socket";

  PrivateCupsd() {
    if (::geteuid() != 0) {
      skip_ = "cupsd runs as root only (its jobs run as user lp); run the test as root";
      return;
    }
    for (const char* need : {kCupsd, kLpadmin, kSocketBackend}) {
      if (::access(need, X_OK) != 0) {
        skip_ = std::string(need) + " is missing (scripts/install-deps installs it)";
        return;
      }
    }
    const auto root = dir_.path();
    // The jobs' backend runs as user lp and must reach the spool below this folder.
    std::filesystem::permissions(root, std::filesystem::perms(0755));
    for (const char* sub : {"spool", "cache", "state", "log", "tmp"}) {
      std::filesystem::create_directory(root / sub);
    }
    std::ofstream(root / "cupsd.conf") << "LogLevel warn\n"
                                       << "Listen " << socket() << "\n"
                                       << "Browsing No\nWebInterface No\n"
                                       << "<Location />\n  Order allow,deny\n  Allow all\n"
                                       << "</Location>\n<Policy default>\n  <Limit All>\n"
                                       << "    Order deny,allow\n  </Limit>\n</Policy>\n";
    std::ofstream(root / "cups-files.conf")
        << "ServerRoot " << root.string() << "\nRequestRoot " << (root / "spool").string()
        << "\nCacheDir " << (root / "cache").string() << "\nStateDir " << (root / "state").string()
        << "\nTempDir " << (root / "tmp").string() << "\nAccessLog "
        << (root / "log/access_log").string() << "\nErrorLog " << (root / "log/error_log").string()
        << "\nPageLog " << (root / "log/page_log").string() << "\nPrintcap "
        << (root / "printcap").string() << "\nUser lp\nGroup lp\n"
        << "SystemGroup root\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string conf = (root / "cupsd.conf").string();
      const std::string files = (root / "cups-files.conf").string();
      ::execl(kCupsd, kCupsd, "-f", "-c", conf.c_str(), "-s", files.c_str(), nullptr);
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!answers()) {
      if (std::chrono::steady_clock::now() > deadline) {
        skip_ = "the private cupsd did not answer within 15 s; its log: " +
                read_file(root / "log/error_log");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~PrivateCupsd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PrivateCupsd(const PrivateCupsd&) = delete;
  PrivateCupsd& operator=(const PrivateCupsd&) = delete;

  /// Why the service could not be started; empty when it runs.
  const std::string& skip_reason() const { return skip_; }
  /// The service's socket, as CUPS_SERVER names it.
  std::string socket() const { return (dir_.path() / "cupsd.sock").string(); }
  const std::filesystem::path& folder() const { return dir_.path(); }

  /// A raw queue (no filter) that sends its jobs to `device`, enabled and accepting jobs.
  bool add_raw_queue(const std::string& name, const std::string& device,
                     const std::string& description = "", const std::string& location = "") {
    std::vector<std::string> args{kLpadmin, "-h", socket(), "-p", name,
                                  "-E",     "-v", device,   "-m", "raw"};
    if (!description.empty()) args.insert(args.end(), {"-D", description});
    if (!location.empty()) args.insert(args.end(), {"-L", location});
    return run_quietly(args) == 0;
  }
  /// Runs one of the service's administration tools (`/usr/sbin/NAME`) against it.
  bool admin(const std::string& tool, std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/sbin/" + tool, "-h", socket()});
    return run_quietly(args) == 0;
  }

 private:
  bool answers() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket().c_str(), sizeof a.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  TempDir dir_;
  pid_t pid_ = -1;
  std::string skip_;
};

}  // namespace norvo::test
