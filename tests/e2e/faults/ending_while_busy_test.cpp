// SIGTERM while a page command holds the main thread: a logo download from a server that never
// answers is not cut short, and the client ends itself at the limit, with the signal's status and
// no crash log; a USB status call is cut short at once and gives the printer's driver back.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"
#include "http_server.hpp"
#include "loopback_http.hpp"
#ifdef NORVO_E2E_UMOCKDEV
#include "usb_testbed.hpp"
#endif

namespace norvo::faults::e2e {
namespace {

using namespace std::chrono_literals;
using norvo::test::Client;
using norvo::test::Connection;
using norvo::test::HttpServer;
using norvo::test::LoopbackServer;
using norvo::test::report;
using norvo::test::wait_until;

std::string page(std::uint16_t logo_port) {
  return R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>busy</title></head><body><script>
const report = (name, value) =>
    fetch('/report?' + name + '=' + encodeURIComponent(JSON.stringify(value)));
(async () => {
  await report('printing', true);
  const reply = await window.__NORVO_IPC__.invoke('print_raw', {
    printerType: 'network', address: '127.0.0.1', port: 1, data: [27, 64, 65, 10],
    logoUrl: 'http://127.0.0.1:)" +
         std::to_string(logo_port) + R"(/logo.png' });
  await report('printed', reply);
})().catch((e) => report('failed', String(e)));
</script></body></html>
)";
}

// Slow on purpose (5 s): the real limit of an orderly end, in the real client.
TEST(EndingWhileBusy, SigtermDuringAStalledLogoDownloadEndsTheClientAtTheLimit) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
  ASSERT_TRUE(std::filesystem::exists(NORVO_CLIENT_BINARY)) << NORVO_CLIENT_BINARY;
  std::atomic<bool> asked{false};
  HttpServer logos([&](const std::string&, Connection& c) {
    asked = true;
    c.stall(60s);  // never answers
  });
  LoopbackServer server(static_cast<std::uint16_t>(NORVO_DEV_PORT));
  ASSERT_TRUE(server.ok()) << "port " << NORVO_DEV_PORT << " is taken";
  server.page("/", page(logos.port()));

  const auto work =
      std::filesystem::temp_directory_path() / ("norvo-ending-e2e-" + std::to_string(::getpid()));
  std::filesystem::remove_all(work);
  {
    Client client(NORVO_CLIENT_BINARY, work);
    ASSERT_TRUE(wait_until([&] { return asked.load(); }, 60s))
        << "the page never asked for the logo\n"
        << client.step_log();
    ASSERT_EQ(::kill(client.pid(), SIGTERM), 0);
    // Logged by the signal watcher while the main thread still waits for the logo.
    EXPECT_TRUE(
        wait_until([&] { return client.logged("ending on SIGTERM (exit status 143)"); }, 3s))
        << client.step_log();
    const std::optional<int> status = client.wait_exit(20s);
    ASSERT_TRUE(status) << "the client did not end\n" << client.step_log();
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 143);
    EXPECT_TRUE(client.logged("still running 5000 ms after SIGTERM: ending now (exit status 143)"))
        << client.step_log();
    EXPECT_FALSE(report(server.requests(), "printed")) << "the print was not cut short";
    EXPECT_FALSE(std::filesystem::exists(client.crash_log_path()));
  }
  std::filesystem::remove_all(work);
}

#ifdef NORVO_E2E_UMOCKDEV
// A slow USB printer: it answers each status request only after 1.9 s, saying "nothing yet"
// meanwhile, so the four requests would hold the main thread past the 5 s limit. SIGTERM during
// the first one cuts the call short: the client ends by itself, and the interface is released and
// handed back to the kernel's printer driver (the client runs on the emulated bus).
TEST(EndingWhileBusy, SigtermDuringAUsbStatusCallEndsTheClientAtOnceAndGivesTheDriverBack) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
  ASSERT_TRUE(std::filesystem::exists(NORVO_CLIENT_BINARY)) << NORVO_CLIENT_BINARY;
  namespace usb = norvo::test::usb;
  usb::Testbed bus;
  usb::Behaviour& printer =
      bus.add(1, 2, usb::descriptors(0x04B8, 0x0202, 0, 7, {usb::kBulkOut, usb::kBulkIn}));
  {
    const std::lock_guard lock(printer.mu);
    printer.status_answers = {{1, 0x12}, {2, 0x12}, {3, 0x12}, {4, 0x12}};
    printer.answer_delay = 1900ms;
    printer.driver = "usblp";
    printer.driver_bound = true;
  }
  auto device_log = [&] {
    const std::lock_guard lock(printer.mu);
    return printer.log;
  };
  LoopbackServer server(static_cast<std::uint16_t>(NORVO_DEV_PORT));
  ASSERT_TRUE(server.ok()) << "port " << NORVO_DEV_PORT << " is taken";
  server.page("/", R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>busy</title></head><body><script>
window.__NORVO_IPC__.invoke('printer_status',
    { printerType: 'usb', address: '', port: 0, vendorId: 1208, productId: 514 });
</script></body></html>
)");

  const auto work = std::filesystem::temp_directory_path() /
                    ("norvo-ending-usb-e2e-" + std::to_string(::getpid()));
  std::filesystem::remove_all(work);
  {
    norvo::test::ClientEnv preloaded;
    preloaded.set = {{"LD_PRELOAD", "libumockdev-preload.so.0"}, {"UMOCKDEV_DIR", bus.root()}};
    Client client(NORVO_CLIENT_BINARY, work, preloaded);
    ASSERT_TRUE(wait_until(
        [&] {
          const auto log = device_log();
          return std::find(log.begin(), log.end(), "bulk 0x01 3") != log.end();
        },
        60s))
        << "the page never asked the printer\n"
        << client.step_log();
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(::kill(client.pid(), SIGTERM), 0);
    const std::optional<int> status = client.wait_exit(20s);
    ASSERT_TRUE(status) << "the client did not end\n" << client.step_log();
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 143);
    EXPECT_TRUE(client.logged("ending on SIGTERM (exit status 143)")) << client.step_log();
    EXPECT_FALSE(client.logged("still running 5000 ms after SIGTERM: ending now (exit status 143)"))
        << client.step_log();
    const auto log = device_log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()),
              (std::vector<std::string>{"release 0", "connect 0"}));
    const std::lock_guard lock(printer.mu);
    EXPECT_TRUE(printer.driver_bound);
  }
  std::filesystem::remove_all(work);
}
#endif

}  // namespace
}  // namespace norvo::faults::e2e
