// The real norvo-virtual-printer binary on a loopback port: jobs in over TCP, files out.

#include <sys/stat.h>

#include <atomic>

#include "files.hpp"
#include "virtual_printer.hpp"

namespace norvo::virtual_printer {
namespace {

using namespace std::chrono_literals;
using namespace test;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

/// A short receipt (alignment, bold, double size, UTF-8 text, a cut) followed by every byte value.
Bytes sample_job() {
  const std::string s =
      "\x1B@\x1B"
      "a\x01\x1B"
      "E\x01\x1D!\x10Norvo\n\x1B"
      "a\x00\x1B"
      "E\x00\x1D!\x00"
      "Caf\xC3\xA9 1,50\n\n\n\x1DV\x00";
  Bytes b(s.begin(), s.end());
  for (int i = 0; i < 300; ++i) b.push_back(static_cast<std::uint8_t>(i));  // every byte value
  return b;
}

std::uint32_t be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t(b[at]) << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
}

TEST(VirtualPrinterServer, OneJobOverTcpIsKeptAsBytesAndAsA576DotPng) {
  TempDir dir;
  VirtualPrinter p({"--listen", "127.0.0.1:0", "--out", dir.path().string(), "--once"});
  const int port = p.port();
  ASSERT_GT(port, 0);
  // A reachability test connects and closes without data: no job, and --once keeps waiting.
  ::close(connect_to(port));
  const auto empty = p.line();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->rfind("connection from 127.0.0.1:", 0), 0u) << *empty;
  EXPECT_NE(empty->find("no data, no job"), std::string::npos) << *empty;

  const Bytes job = sample_job();
  send_job(port, job);
  EXPECT_EQ(p.line(), "job 1: " + std::to_string(job.size()) + " bytes -> job-1.png");
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(read_bytes(dir.path() / "job-1.bin"), job);
  const Bytes png = read_bytes(dir.path() / "job-1.png");
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(Bytes(png.begin(), png.begin() + 8),
            (Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}));
  EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
  EXPECT_EQ(be32(png, 16), 576u);
  EXPECT_GT(be32(png, 20), 100u);
  EXPECT_FALSE(fs::exists(dir.path() / "job-1.png.part"));
}

TEST(VirtualPrinterServer, ExistingReceiptsAreNeverOverwritten) {
  TempDir dir;
  std::ofstream(dir.path() / "job-1.bin") << "old";
  std::ofstream(dir.path() / "job-2.png") << "old";
  VirtualPrinter p({"--listen", "127.0.0.1:0", "--out", dir.path().string(), "--width", "384"});
  const int port = p.port();
  ASSERT_GT(port, 0);
  send_job(port, {'a', 0x0A});
  EXPECT_EQ(p.line(), "job 3: 2 bytes -> job-3.png");
  send_job(port, {'b', 0x0A});
  EXPECT_EQ(p.line(), "job 4: 2 bytes -> job-4.png");
  EXPECT_EQ(read_bytes(dir.path() / "job-1.bin"), (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(read_bytes(dir.path() / "job-4.bin"), (Bytes{'b', 0x0A}));
  EXPECT_EQ(be32(read_bytes(dir.path() / "job-3.png"), 16), 384u);
}

TEST(VirtualPrinterServer, StuckAndOversizedClientsEndTheirJobAtTheLimits) {
  TempDir dir;
  // A client that sends and then goes silent without closing.
  {
    VirtualPrinter p({"--listen", "127.0.0.1:0", "--out", (dir.path() / "idle").string(), "--once",
                      "--idle-ms", "300"});
    const int port = p.port();
    ASSERT_GT(port, 0);
    const int fd = connect_to(port);
    send_bytes(fd, {'A', 'B', 0x0A});
    EXPECT_EQ(p.wait_exit(5s), 0);
    ::close(fd);
    EXPECT_EQ(read_bytes(dir.path() / "idle" / "job-1.bin"), (Bytes{'A', 'B', 0x0A}));
  }
  // A client that sends far more than the cap.
  {
    VirtualPrinter p({"--listen", "127.0.0.1:0", "--out", (dir.path() / "big").string(), "--once",
                      "--max-bytes", "1000"});
    const int port = p.port();
    ASSERT_GT(port, 0);
    const int fd = connect_to(port);
    std::thread sender([fd] { send_bytes(fd, Bytes(200000, 'x')); });
    EXPECT_EQ(p.wait_exit(5s), 0);
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    ::close(fd);
    EXPECT_EQ(read_bytes(dir.path() / "big" / "job-1.bin").size(), 1000u);
    EXPECT_TRUE(fs::exists(dir.path() / "big" / "job-1.png"));
  }
}

TEST(VirtualPrinterServer, ALongJobDoesNotBlockOtherConnections) {
  TempDir dir;
  VirtualPrinter p({"--listen", "127.0.0.1:0", "--out", dir.path().string()});
  const int port = p.port();
  ASSERT_GT(port, 0);
  const int slow = connect_to(port);
  send_bytes(slow, {'s', 'l', 'o', 'w'});
  send_job(port, {'q', 'u', 'i', 'c', 'k', 0x0A});
  EXPECT_EQ(p.line(), "job 1: 6 bytes -> job-1.png");
  send_bytes(slow, {0x0A});
  ::close(slow);
  EXPECT_EQ(p.line(), "job 2: 5 bytes -> job-2.png");
  EXPECT_EQ(read_bytes(dir.path() / "job-2.bin"), (Bytes{'s', 'l', 'o', 'w', 0x0A}));
}

/// Sends `request` on an open connection and reads `want` answer bytes (fewer after `limit`).
Bytes ask(int fd, const Bytes& request, std::size_t want, std::chrono::milliseconds limit = 3s) {
  send_bytes(fd, request);
  Bytes got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    std::uint8_t b[64];
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    got.insert(got.end(), b, b + n);
  }
  return got;
}

TEST(VirtualPrinterServer, AnswersStatusRequestsAsAPrinterInTheStateItIsToldToBeIn) {
  struct Case {
    std::vector<std::string> flags;
    Bytes dle_eot;  // answers to DLE EOT 1, 2, 3, 4
    Bytes gs_r;     // answers to GS r 1, GS r 2; empty when the printer is stopped
    bool prints;
  };
  const std::vector<Case> cases = {
      {{}, {0x12, 0x12, 0x12, 0x12}, {0x00, 0x00}, true},
      {{"--paper-near-end"}, {0x12, 0x12, 0x12, 0x1E}, {0x03, 0x00}, true},
      {{"--paper-out"}, {0x1A, 0x32, 0x12, 0x7E}, {}, false},
      {{"--cover-open"}, {0x1A, 0x16, 0x12, 0x12}, {}, false},
      {{"--offline"}, {0x1A, 0x12, 0x12, 0x12}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags.empty() ? "online" : c.flags[0]);
    TempDir dir;
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--out", dir.path().string(),
                                     "--once"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    VirtualPrinter p(args);
    const int port = p.port();
    ASSERT_GT(port, 0);
    const int fd = connect_to(port);
    // Asked one by one, as a driver does, each answered before the next is sent.
    Bytes answers;
    for (std::uint8_t n = 1; n <= 4; ++n) {
      const Bytes a = ask(fd, {0x10, 0x04, n}, 1);
      answers.insert(answers.end(), a.begin(), a.end());
    }
    EXPECT_EQ(answers, c.dle_eot);
    // GS r after text, split across two sends: answered once the command is whole.
    send_bytes(fd, {0x1B, 0x40, 'o', 'k', 0x0A, 0x1D});
    Bytes gs_r = ask(fd, {'r', 1}, 1, c.gs_r.empty() ? 300ms : 3s);
    const Bytes second = ask(fd, {0x1D, 'r', '2'}, 1, c.gs_r.empty() ? 300ms : 3s);
    gs_r.insert(gs_r.end(), second.begin(), second.end());
    EXPECT_EQ(gs_r, c.gs_r);
    ::shutdown(fd, SHUT_WR);
    const auto line = p.line();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(p.wait_exit(), 0);
    ::close(fd);
    EXPECT_TRUE(fs::exists(dir.path() / "job-1.bin"));
    EXPECT_EQ(fs::exists(dir.path() / "job-1.png"), c.prints);
    EXPECT_EQ(fs::exists(dir.path() / "job-1.txt"), c.prints);
    if (c.prints) {
      EXPECT_EQ(*line, "job 1: 23 bytes -> job-1.png");
    } else {
      EXPECT_NE(line->find("not printed"), std::string::npos) << *line;
    }
  }
}

TEST(VirtualPrinterServer, EachJobHasItsTranscriptBesideItsPicture) {
  TempDir dir;
  VirtualPrinter p({"--listen", "127.0.0.1:0", "--out", dir.path().string()});
  const int port = p.port();
  ASSERT_GT(port, 0);
  const std::string job("\x1B@Caf\xC3\xA9\n\x1D\x56\x00", 11);
  send_job(port, Bytes(job.begin(), job.end()));
  EXPECT_EQ(p.line(), "job 1: 11 bytes -> job-1.png");
  const Bytes t = read_bytes(dir.path() / "job-1.txt");
  EXPECT_EQ(std::string(t.begin(), t.end()), "Caf├⌐\n[cut]\n");
  // A printer configured for UTF-8 prints the same bytes as they were meant.
  VirtualPrinter u(
      {"--listen", "127.0.0.1:0", "--out", (dir.path() / "u").string(), "--encoding", "utf-8"});
  const int uport = u.port();
  ASSERT_GT(uport, 0);
  send_job(uport, Bytes(job.begin(), job.end()));
  EXPECT_EQ(u.line(), "job 1: 11 bytes -> job-1.png");
  const Bytes ut = read_bytes(dir.path() / "u" / "job-1.txt");
  EXPECT_EQ(std::string(ut.begin(), ut.end()), "Café\n[cut]\n");
}

TEST(VirtualPrinterServer, WhatAJobLeavesOpenLastsIntoTheNextUnlessEveryJobStartsFresh) {
  // The first job selects WPC1252 and ends inside a drawer pulse; the second starts with ESC @.
  const Bytes first = {0x1B, '@', 0x1B, 't', 16, 'a', 0x0A, 0x1B, 'p', 0};
  const Bytes second = {0x1B, '@', 0x80, 0x0A};
  struct Case {
    std::vector<std::string> flags;
    std::string first, second;
  };
  const std::vector<Case> cases = {
      {{},
       "a\n[3 bytes of an unfinished command or character wait for the next job]\n",
       "[drawer pulse: pin 2, 54 ms on, 128 ms off]\n\xE2\x82\xAC\n"},
      {{"--fresh-state"}, "a\n[1B 70 00]\n", "\xC3\x87\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags.empty() ? "state carried" : c.flags[0]);
    TempDir dir;
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--out", dir.path().string()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    VirtualPrinter p(args);
    const int port = p.port();
    ASSERT_GT(port, 0);
    send_job(port, first);
    EXPECT_EQ(p.line(), "job 1: 10 bytes -> job-1.png");
    send_job(port, second);
    EXPECT_EQ(p.line(), "job 2: 4 bytes -> job-2.png");
    const Bytes t1 = read_bytes(dir.path() / "job-1.txt"),
                t2 = read_bytes(dir.path() / "job-2.txt");
    EXPECT_EQ(std::string(t1.begin(), t1.end()), c.first);
    EXPECT_EQ(std::string(t2.begin(), t2.end()), c.second);
  }
}

TEST(VirtualPrinterServer, TricklingClientsAreEndedByTheJobTimeLimit) {
  TempDir dir;
  // One byte every 100 ms keeps the idle timer from firing; the job limit ends the job.
  VirtualPrinter p({"--listen", "127.0.0.1:0", "--out", dir.path().string(), "--job-ms", "700",
                    "--idle-ms", "5000", "--max-connections", "1"});
  const int port = p.port();
  ASSERT_GT(port, 0);
  const int slow = connect_to(port);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      if (::send(slow, "t", 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  // With one connection slot, the next job waits for the trickling one to be ended.
  send_job(port, {'n', 'e', 'x', 't', 0x0A});
  const auto first = p.line(5s);
  const auto second = p.line(5s);
  stop = true;
  trickle.join();
  ::close(slow);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->rfind("job 1: ", 0), 0u) << *first;
  EXPECT_EQ(*second, "job 2: 5 bytes -> job-2.png");
  const Bytes trickled = read_bytes(dir.path() / "job-1.bin");
  EXPECT_GE(trickled.size(), 3u);
  EXPECT_LE(trickled.size(), 12u);
}

TEST(VirtualPrinterServer, NeverWritesThroughASymlinkPlantedInTheOutputFolder) {
  TempDir dir;
  const fs::path victim = dir.path() / "victim";
  std::ofstream(victim) << "precious";
  fs::create_directory(dir.path() / "out");
  // Every name the printer used to write, or may write, points at the victim.
  for (const char* name :
       {"job-1.png.part", "job-1.txt.part", "job-2.png.part", "job-1.bin.part"}) {
    fs::create_symlink(victim, dir.path() / "out" / name);
  }
  fs::create_symlink(victim, dir.path() / "out" / "job-2.txt");
  VirtualPrinter p({"--listen", "127.0.0.1:0", "--out", (dir.path() / "out").string()});
  const int port = p.port();
  ASSERT_GT(port, 0);
  send_job(port, {'a', 0x0A});
  EXPECT_EQ(p.line(), "job 1: 2 bytes -> job-1.png");
  send_job(port, {'b', 0x0A});
  EXPECT_EQ(p.line(), "job 3: 2 bytes -> job-3.png");  // job 2's name is taken
  EXPECT_EQ(read_bytes(victim), (Bytes{'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
  for (const char* name : {"job-1.png", "job-1.txt", "job-3.png", "job-3.txt"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / "out" / name))) << name;
  }
}

/// Sends a raw HTTP request to the live view and returns the status code of the answer, or 0
/// when none came within `limit`.
int http_status(int port, const std::string& request, std::chrono::milliseconds limit = 5s) {
  const int fd = connect_to(port);
  if (fd < 0) return 0;
  send_bytes(fd, Bytes(request.begin(), request.end()));
  const Bytes got = ask(fd, {}, 12, limit);
  ::close(fd);
  const std::string head(got.begin(), got.end());
  return head.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(head.c_str() + 9) : 0;
}

// Another site's page must not read the receipts through a name that resolves to loopback
// (DNS rebinding): the view answers to the address it listens on and to localhost only.
TEST(VirtualPrinterServer, LiveViewAnswersToItsOwnAddressOnly) {
  TempDir dir;
  VirtualPrinter p(
      {"--listen", "127.0.0.1:0", "--http", "127.0.0.1:0", "--out", dir.path().string()});
  ASSERT_GT(p.port(), 0);
  const int port = p.http_port();
  ASSERT_GT(port, 0);
  const std::string own = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"Host: " + own + "\r\n", 200},
      {"Host: localhost:" + std::to_string(port) + "\r\n", 200},
      {"host:  LocalHost:" + std::to_string(port) + " \r\n", 200},
      {"Host: rebind.example:" + std::to_string(port) + "\r\n", 421},
      {"Host: rebind.example\r\n", 421},
      {"Host: localhost\r\n", 421},
      {"Host: 127.0.0.1:" + std::to_string(port + 1) + "\r\n", 421},
      {"", 421},
      {"Host: " + own + "\r\nHost: rebind.example\r\n", 421},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    for (const char* path : {"/", "/jobs", "/job-1.png"}) {
      const int status =
          http_status(port, std::string("GET ") + path + " HTTP/1.1\r\n" + c.headers + "\r\n");
      EXPECT_EQ(status, c.status == 200 && std::string(path) == "/job-1.png" ? 404 : c.status)
          << path;
    }
  }
}

// Connections that send nothing neither hold the view up nor stay open.
TEST(VirtualPrinterServer, LiveViewIdleConnectionsNeitherBlockItNorStay) {
  TempDir dir;
  const auto get = [](int port) {
    return "GET /jobs HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  };
  {  // With its default limits: answered while 40 silent connections are still open.
    VirtualPrinter p(
        {"--listen", "127.0.0.1:0", "--http", "127.0.0.1:0", "--out", dir.path().string()});
    ASSERT_GT(p.port(), 0);
    const int port = p.http_port();
    ASSERT_GT(port, 0);
    std::vector<int> idle;
    for (int i = 0; i < 40; ++i) idle.push_back(connect_to(port));
    EXPECT_EQ(http_status(port, get(port), 3s), 200);
    for (int fd : idle) ::close(fd);
  }
  VirtualPrinter p({"--listen", "127.0.0.1:0", "--http", "127.0.0.1:0", "--out",
                    dir.path().string(), "--http-idle-ms", "300"});
  ASSERT_GT(p.port(), 0);
  const int port = p.http_port();
  ASSERT_GT(port, 0);
  // Silent connections are closed after the idle limit.
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(connect_to(port));
  for (int fd : idle) {
    pollfd pf{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&pf, 1, 3000), 1);
    char b;
    EXPECT_EQ(::recv(fd, &b, 1, 0), 0);
    ::close(fd);
  }
  idle.clear();
  // More connections than it reads at once: the oldest gives way, the newest is answered.
  for (int i = 0; i < 300; ++i) idle.push_back(connect_to(port));
  EXPECT_EQ(http_status(port, get(port), 3s), 200);
  for (int fd : idle) ::close(fd);
}

// Receipts carry customer data: the job files are readable by their owner only, whatever the
// umask.
TEST(VirtualPrinterServer, JobFilesAreTheOwnersOnly) {
  TempDir dir;
  const mode_t old = ::umask(0);
  VirtualPrinter p({"--listen", "127.0.0.1:0", "--out", dir.path().string(), "--once"});
  ::umask(old);
  const int port = p.port();
  ASSERT_GT(port, 0);
  send_job(port, {'a', 0x0A});
  EXPECT_EQ(p.wait_exit(), 0);
  for (const char* name : {"job-1.bin", "job-1.png", "job-1.txt"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

// Other machines reach only an address chosen with the explicit option, and the printer says
// so. (Addresses this machine does not have: nothing is opened to the network here.)
TEST(VirtualPrinterServer, NonLoopbackAddressesNeedTheExplicitOption) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"--listen", "192.0.2.1:9100"}, "--listen 192.0.2.1:9100 is not a loopback address"},
      {{"--listen", "127.0.0.1:0", "--http", "[2001:db8::1]:8082"},
       "--http [2001:db8::1]:8082 is not a loopback address"},
      {{"--listen", "192.0.2.1:9100", "--allow-non-loopback"},
       "warning: --listen 192.0.2.1:9100 is reachable from other machines"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--out", "/nonexistent-unused"});
    VirtualPrinter p(args, true);
    const auto line = p.line();
    ASSERT_TRUE(line.has_value());
    EXPECT_NE(line->find(c.says), std::string::npos) << *line;
    EXPECT_EQ(p.wait_exit(), 1);  // refused, or the address cannot be bound here
  }
}

TEST(VirtualPrinterServer, RefusesAListenAddressThatIsNotNumeric) {
  for (const char* bad : {"localhost:9100", "127.0.0.1", "127.0.0.1:70000", "::1:9100"}) {
    VirtualPrinter p({"--listen", bad, "--out", "/nonexistent-unused"});
    EXPECT_EQ(p.wait_exit(), 1) << bad;
  }
}

}  // namespace
}  // namespace norvo::virtual_printer
