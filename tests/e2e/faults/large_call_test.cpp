// A 60 MiB page call while the client's address space is limited to a little above its size:
// with room for less than the call, the page gets the failure reply at once (or the answer, when
// the client's size shrank meanwhile); with room for the call, it is answered. Either way the
// client goes on answering `ping` and writes no crash log.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client.hpp"
#include "loopback_http.hpp"

namespace norvo::faults::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using norvo::test::Client;
using norvo::test::LoopbackServer;
using norvo::test::report;

// The page builds the call's text first, says so, and sends it once /go is served.
const char* const kPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>large call</title></head><body><script>
const report = (name, value) =>
    fetch('/report?' + name + '=' + encodeURIComponent(JSON.stringify(value)));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
(async () => {
  for (let i = 0; i < 200 && !window.__NORVO_IPC__; i++) await sleep(50);
  const ipc = window.__NORVO_IPC__;
  await ipc.invoke('ping');
  const data = 'x'.repeat(60 * 1024 * 1024);
  await report('ready', true);
  while ((await fetch('/go')).status !== 200) await sleep(100);
  const t0 = performance.now();
  const call = await ipc.invoke('ping', { data }).then(
      (value) => ({ ok: true, value }), (error) => ({ ok: false, value: error }));
  call.ms = Math.round(performance.now() - t0);
  await report('call', call);
  await report('after', await ipc.invoke('ping'));
})().catch((e) => report('failed', String(e)));
</script></body></html>
)";

long vm_size_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::atol(line.c_str() + 7) * 1024;
  }
  return 0;
}

TEST(LargeCall, A60MiBCallUnderAnAddressSpaceLimitIsAnsweredAndTheClientGoesOn) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
  ASSERT_TRUE(std::filesystem::exists(NORVO_CLIENT_BINARY)) << NORVO_CLIENT_BINARY;
  const json refused = {{"ok", false},
                        {"value", "invalid bridge message: not enough memory to read it"}};
  const json answered_pong = {{"ok", true}, {"value", "pong"}};
  struct Case {
    const char* name;
    long headroom;              // address space above the client's size when the call is made
    std::vector<json> replies;  // the replies the case accepts
  };
  const Case cases[] = {
      // The client's size moves by tens of MiB between its measure and the call (the engine's
      // threads come and go with their stacks and heaps), so the call may find room after all;
      // what may never happen is no reply, or a client that goes down.
      {"room for less than the call", 40'000'000, {refused, answered_pong}},
      // The engine's copies of the parts stay in its heap until it collects them: about twice
      // the call's size at worst, beside the client's one copy and the parsed message.
      {"room for the call", 400'000'000, {answered_pong}},
  };
  for (const Case& c : cases) {
    LoopbackServer server(static_cast<std::uint16_t>(NORVO_DEV_PORT));
    ASSERT_TRUE(server.ok()) << "port " << NORVO_DEV_PORT << " is taken";
    server.page("/", kPage);
    const auto work = std::filesystem::temp_directory_path() /
                      ("norvo-large-call-e2e-" + std::to_string(::getpid()));
    std::filesystem::remove_all(work);
    {
      Client client(NORVO_CLIENT_BINARY, work);
      ASSERT_TRUE(
          server.wait_for([](const auto& r) { return report(r, "ready").has_value(); }, 60s))
          << c.name << ": the page did not load";
      const long limit = vm_size_bytes(client.pid()) + c.headroom;
      const rlimit cap{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
      ASSERT_EQ(::prlimit(client.pid(), RLIMIT_AS, &cap, nullptr), 0) << c.name;
      server.page("/go", "go");
      // The call used to get no reply at all, and every later call none either.
      const bool answered = server.wait_for(
          [](const auto& r) { return report(r, "after") || report(r, "failed"); }, 60s);
      const auto requests = server.requests();
      ASSERT_FALSE(report(requests, "failed"))
          << c.name << ": " << report(requests, "failed")->dump();
      ASSERT_TRUE(answered) << c.name << ": no reply within 60 s; wait status "
                            << client.wait_exit(0ms).value_or(-1) << " (-1: running); client log:\n"
                            << client.output().substr(0, 4000);
      json call = *report(requests, "call");
      std::cout << "[figures] " << c.name << ": " << call.dump() << "\n";
      call.erase("ms");
      EXPECT_NE(std::find(c.replies.begin(), c.replies.end(), call), c.replies.end())
          << c.name << ": " << call.dump();
      EXPECT_EQ(*report(requests, "after"), "pong") << c.name;
      EXPECT_TRUE(client.running()) << c.name;
      EXPECT_FALSE(std::filesystem::exists(client.crash_log_path())) << c.name;
    }
    std::filesystem::remove_all(work);
  }
}

}  // namespace
}  // namespace norvo::faults::e2e
