// SIGTERM while a page command holds the main thread (a logo download from a server that never
// answers): the client logs the ending at once, and when the command does not end within the
// limit the client ends itself, with the signal's status and no crash log.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "client.hpp"
#include "http_server.hpp"
#include "loopback_http.hpp"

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

}  // namespace
}  // namespace norvo::faults::e2e
