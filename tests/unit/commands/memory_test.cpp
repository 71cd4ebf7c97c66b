// Commands in a process whose address space runs out: the call that cannot get its memory fails
// alone, with a reply, and the process goes on. Each case runs in a forked child with
// RLIMIT_AS set just above what the child already uses.

#include <gtest/gtest.h>
#include <png.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "fake_app.hpp"
#include "test_support.hpp"

namespace norvo::commands {
namespace {

using norvo::test::FakeApp;
using testing::LoopbackHttp;
using testing::LoopbackPrinter;
using testing::StderrCapture;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

std::size_t address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Runs `prepare` (uncapped), caps the address space at its use plus `headroom`, runs `body` and
// returns what `body` returned, as the child's only output. A crash or abort of the child fails.
std::string in_capped_child(std::size_t headroom, const std::function<void()>& prepare,
                            const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) ADD_FAILURE() << "pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    prepare();
    const rlimit cap{address_space_in_use() + headroom, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(3);
    const std::string out = body();
    if (::write(fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) ::_exit(4);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "child status " << status << ", output: " << out;
  return out;
}

std::string reply_text(const std::optional<shell::Reply>& reply) {
  if (!reply) return "no reply";
  return std::string(reply->ok ? "ok " : "err ") + reply->value.dump();
}

// A grey PNG of `side` x `side` black pixels: a few kilobytes that decode to side * side bytes.
std::string black_png(std::uint32_t side) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  std::vector<png_byte> row(side, 0);
  for (std::uint32_t y = 0; y < side; ++y) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

class CappedAddressSpace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's shadow memory defeats RLIMIT_AS";
  }
};

TEST_F(CappedAddressSpace, CommandThatCannotGetItsMemoryFailsAloneWithAReply) {
  LoopbackPrinter printer;
  shell::InvokeCall call;
  const std::string out = in_capped_child(
      2u << 20,
      [&] {
        // 4 M bytes to bind: the payload's text is built before the cap in one allocation, the
        // bound bytes need 4 MiB more.
        std::string text = "{\"printerType\":\"network\",\"address\":\"127.0.0.1\",\"port\":" +
                           std::to_string(printer.port()) + ",\"data\":[27";
        const std::size_t count = 4u << 20;
        text.reserve(text.size() + 3 * count + 2);
        for (std::size_t i = 1; i < count; ++i) text += ",27";
        text += "]}";
        call.command = "print_raw";
        call.payload = shell::Payload::from_text(std::move(text)).value();
      },
      [&] {
        FakeApp app;
        std::string text = reply_text(dispatch(app, call)) + "\n";
        shell::InvokeCall ping;
        ping.command = "ping";
        ping.payload = nlohmann::json::object();
        return text + reply_text(dispatch(app, ping));
      });
  EXPECT_EQ(out, "err \"Memoria insuficiente para print_raw\"\nok \"pong\"");
}

TEST_F(CappedAddressSpace, LogoThatCannotGetItsMemoryIsLeftOutAndTheJobPrints) {
  // 64 MiB of pixels: inside the 512 MiB limit, far beyond the child's 24 MiB of headroom.
  LoopbackHttp http({{"/logo.png", black_png(8192)}});
  LoopbackPrinter printer;
  const std::string url = http.url("/logo.png");
  const std::string out = in_capped_child(
      24u << 20, [] {},
      [&] {
        FakeApp app;
        StderrCapture warnings;
        shell::InvokeCall call;
        call.command = "print_raw";
        call.payload = nlohmann::json{{"printerType", "network"}, {"address", "127.0.0.1"},
                                      {"port", printer.port()},   {"data", {27, 64, 65}},
                                      {"logoUrl", url},           {"logoMaxWidthPx", 576}};
        std::string text = reply_text(dispatch(app, call));
        return text + "\n" + warnings.finish();
      });
  EXPECT_EQ(out, "ok \"Impreso (3 bytes) en 127.0.0.1:" + std::to_string(printer.port()) +
                     "\"\nWarning: logo omitido: Error decodificando imagen del logo: not enough "
                     "memory to decode the image\n");
  EXPECT_EQ(printer.wait_for(1), (std::vector<std::vector<std::uint8_t>>{{27, 64, 65}}));
}

}  // namespace
}  // namespace norvo::commands
