// 1,000 bridge calls with malformed arguments fired at once from the page: every call is
// answered, no print binds, the client keeps answering afterwards and writes no crash log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "client.hpp"
#include "loopback_http.hpp"

namespace norvo::faults::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using norvo::test::Client;
using norvo::test::LoopbackServer;
using norvo::test::read_file;
using norvo::test::report;
using norvo::test::Request;

// The page's loop spells its own "1000" inside the script text, so the two must change together;
// otherwise `answered` no longer equals this constant.
constexpr int kCalls = 1000;

// Every command but exit_app, plus one that does not exist. Each print and printer test gets a
// port that can never bind, so no argument set reaches a transport.
const char* const kPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>burst</title></head><body><script>
const report = (name, value) =>
    fetch('/report?' + name + '=' + encodeURIComponent(JSON.stringify(value)));
const commands = ['ping', 'backup_webview_storage', 'get_webview_storage_backup',
  'clear_webview_storage_backup', 'print_ticket', 'print_raw', 'list_usb_printers_cmd',
  'test_printer', 'no_such_command'];
const deep = (n) => { let v = 1; for (let i = 0; i < n; i++) v = [v]; return v; };
const badPorts = [-1, 65536, 'x', null, 1.5, [], {}, true, 1e300];
const shapes = [
  (i) => null, (i) => 42, (i) => 'text', (i) => [1, 2, 3], (i) => deep(600), (i) => deep(20000),
  (i) => new Uint8Array([27, 64, i & 255]),
  (i) => ({ data: i, printerType: 7, address: {}, port: badPorts[i % badPorts.length] }),
  (i) => ({ printerType: 'network', address: '127.0.0.1', port: badPorts[i % badPorts.length],
            lines: [{ text: 5 }], data: [256, -1] }),
  (i) => ({ printerType: 'network', address: '127.0.0.1', port: badPorts[i % badPorts.length],
            lines: 'x'.repeat(100000), data: 'x', logoUrl: 5, vendorId: 70000 }),
  (i) => ({ __proto__: { port: 9100 }, printerType: 'usb', port: badPorts[i % badPorts.length],
            data: { length: 3 } }),
  (i) => ({ port: badPorts[i % badPorts.length], data: 'x'.repeat(1 << 20).length }),
];
(async () => {
  await report('loaded', true);
  const ipc = window.__NORVO_IPC__;
  const start = performance.now();
  const calls = [];
  for (let i = 0; i < )"
                          "1000"
                          R"(; i++) {
    const cmd = commands[i % commands.length];
    const args = shapes[Math.floor(i / commands.length) % shapes.length](i);
    calls.push(ipc.invoke(cmd, args).then(
        (value) => ({ cmd, ok: true, value }),
        (error) => ({ cmd, ok: false, value: error })));
  }
  const results = await Promise.all(calls);
  const ms = performance.now() - start;
  const summary = { answered: results.length, ok: 0, err: 0, nonString: 0, printed: 0,
                    texts: [] };
  for (const r of results) {
    if (r.ok) summary.ok++; else summary.err++;
    if (!r.ok && typeof r.value !== 'string') summary.nonString++;
    if (r.ok && /^print|^test_printer/.test(r.cmd)) summary.printed++;
    if (!r.ok && summary.texts.length < 12 && !summary.texts.includes(r.value))
      summary.texts.push(String(r.value).slice(0, 160));
  }
  summary.ms = Math.round(ms);
  await report('burst', summary);
  const after = performance.now();
  const pong = await ipc.invoke('ping');
  await ipc.invoke('backup_webview_storage', { data: 'despues' });
  const back = await ipc.invoke('get_webview_storage_backup');
  await report('after', { pong, back, ms: Math.round(performance.now() - after) });
})().catch((e) => report('failed', String(e)));
</script></body></html>
)";

// The page drives the test and this body only reads its reports. Call i takes command i % 9 and
// shape (i / 9) % 12, so each pairing comes round every 108 calls: 1000 calls make nine full
// rounds plus 28 more.
TEST(BridgeBurst, ThousandMalformedCallsAreAllAnsweredAndTheClientStaysResponsive) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
  ASSERT_TRUE(std::filesystem::exists(NORVO_CLIENT_BINARY)) << NORVO_CLIENT_BINARY;
  LoopbackServer server(static_cast<std::uint16_t>(NORVO_DEV_PORT));
  ASSERT_TRUE(server.ok()) << "port " << NORVO_DEV_PORT << " is taken";
  // Registered before the client starts, so its first load already finds the page.
  server.page("/", kPage);

  // The process id keeps simultaneous runs apart; the removal below clears what an earlier process
  // with the same id may have left.
  const auto work =
      std::filesystem::temp_directory_path() / ("norvo-faults-e2e-" + std::to_string(::getpid()));
  std::filesystem::remove_all(work);
  {
    Client client(NORVO_CLIENT_BINARY, work);
    // Either report ends the wait: the script's catch sends `failed`, so a script error shows at
    // once instead of after 90 s.
    const bool done = server.wait_for(
        [](const auto& r) { return report(r, "after") || report(r, "failed"); }, 90s);
    const auto requests = server.requests();
    // Checked before `done`, which is also true after a `failed` report; past both checks, `after`
    // must have arrived.
    ASSERT_FALSE(report(requests, "failed")) << report(requests, "failed")->dump();
    ASSERT_TRUE(done) << "no answer to the burst within 90 s";

    // The page awaits the `burst` report before it begins the calls behind `after`, so this
    // optional holds a value here.
    const json burst = *report(requests, "burst");
    std::cout << "[figures] burst: " << burst.dump() << "\n";
    // A call that never got a reply would leave Promise.all pending and fail the wait above, not
    // this count.
    EXPECT_EQ(burst["answered"], kCalls);
    EXPECT_EQ(burst["ok"].get<int>() + burst["err"].get<int>(), kCalls);
    EXPECT_EQ(burst["nonString"], 0);
    EXPECT_EQ(burst["printed"], 0);
    // The three printing commands take 111 calls each and the unknown command another 111, 444
    // together, so passing 500 needs refusals from the other commands too.
    EXPECT_GT(burst["err"].get<int>(), 500);

    // `ms` spans three calls in sequence: a ping, a storage write and its read-back. The write
    // replaces whatever the burst's own backup and clear calls left, so `back` must be exactly
    // this text.
    const json after = *report(requests, "after");
    std::cout << "[figures] after the burst: " << after.dump() << "\n";
    EXPECT_EQ(after["pong"], "pong");
    EXPECT_EQ(after["back"], "despues");
    EXPECT_LT(after["ms"].get<int>(), 2000);
    EXPECT_TRUE(client.running());
    EXPECT_FALSE(std::filesystem::exists(work / "tmp" / "norvo-pos-crash.log"));
  }
  // The inner scope has destroyed the client by now. A failed ASSERT returns earlier and leaves
  // the directory in place; a failed EXPECT still gets here.
  std::filesystem::remove_all(work);
}

}  // namespace
}  // namespace norvo::faults::e2e
