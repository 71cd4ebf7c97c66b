// Every bridge command called from a page in the development client: replies, refusals, the
// bytes a loopback printer receives, the storage file, no handler for forged calls, and exit_app.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client.hpp"
#include "loopback.hpp"
#include "loopback_http.hpp"

namespace norvo::bridge::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using norvo::test::Client;
using norvo::test::LoopbackPrinter;
using norvo::test::LoopbackServer;
using norvo::test::read_file;
using norvo::test::report;
using norvo::test::Request;
using Bytes = std::vector<std::uint8_t>;

// @PORT@ is the loopback printer's port. Each step reports {name, state, value}.
const char* const kPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>bridge</title></head><body><script>
const report = (r) => fetch('/report?' + r.name + '=' + encodeURIComponent(JSON.stringify(r)));
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
const call = (name, cmd, args) => window.__NORVO_IPC__.invoke(cmd, args).then(
    (value) => report({ name, state: 'ok', value }),
    (value) => report({ name, state: 'err', value }));
const printer = { printerType: 'network', address: '127.0.0.1', port: @PORT@ };
(async () => {
  for (let i = 0; i < 200 && !window.__NORVO_IPC__; i++) await sleep(50);
  const ipc = window.__NORVO_IPC__;
  await call('ping', 'ping');
  await call('ticket', 'print_ticket', Object.assign({}, printer,
      { lines: [{ text: 'Hola', align: 'center', bold: true, double_height: true }] }));
  await call('raw', 'print_raw', Object.assign({}, printer, { data: [27, 64, 65, 10],
      logoUrl: location.origin + '/logo.png', logoMaxWidthPx: 384 }));
  await call('backup', 'backup_webview_storage', { data: '{"k":"v"}' });
  await call('get1', 'get_webview_storage_backup');
  // The test looks at the backup file, then serves /go.
  await fetch('/checkpoint');
  for (let i = 0; i < 200 && !(await fetch('/go')).ok; i++) await sleep(50);
  await call('clear', 'clear_webview_storage_backup');
  await call('get2', 'get_webview_storage_backup');
  // A lone surrogate is stored as U+FFFD, not dropped.
  await call('lone', 'backup_webview_storage', { data: 'a\ud800b' });
  await call('loneback', 'get_webview_storage_backup');
  await call('badport', 'print_ticket', Object.assign({}, printer, { port: 70000, lines: [] }));
  await call('usb', 'list_usb_printers_cmd');
  await call('serial', 'test_printer', { printerType: 'serial', address: '', port: 0 });
  let full;
  for (let i = 0; i < 100; i++) {
    full = await ipc.invoke('shell:window.is_fullscreen').then((v) => v, (e) => 'err: ' + e);
    if (full === true) break;
    await sleep(100);
  }
  await report({ name: 'fullscreen', state: 'ok', value: full });
  await call('setfull', 'shell:window.set_fullscreen', { fullscreen: false });
  await call('unknown', 'Ping');
  // The message handler exists in the shell's own script world only: no call can be forged.
  const handlers = window.webkit && window.webkit.messageHandlers;
  await report({ name: 'forged', state: 'ok', value: { handler: !!(handlers && handlers.norvo) } });
  await report({ name: 'globals', state: 'ok', value: Object.keys(window).join(',') });
  await report({ name: 'done', state: 'ok', value: true });
  // A URL browsers accept though it is not a strict URI: a bare '%'.
  location.href = '/next?q=100%';
})().catch((e) => report({ name: 'failed', state: 'err', value: String(e) }));
</script></body></html>
)";

// Calls exit_app only once its report has been answered, since the client's exit could otherwise
// cut the request off.
const char* const kNextPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>next</title></head><body><script>
fetch('/report?next=' + encodeURIComponent(JSON.stringify({ name: 'next', state: 'ok', value: location.href })))
  .then(() => window.__NORVO_IPC__.invoke('exit_app'));
</script></body></html>
)";

// Copies up to n bytes and cuts the range at the end of the data, so a job that is too short gives
// a failed comparison and not a read out of bounds. From a 5-byte job, a slice at 3 of length 7
// holds 2 bytes; a start at or past the end gives none.
Bytes slice(const Bytes& b, std::size_t from, std::size_t n) {
  if (from >= b.size()) return {};
  return Bytes(b.begin() + static_cast<long>(from),
               b.begin() + static_cast<long>(std::min(b.size(), from + n)));
}

// Runs the client binary against a loopback web server and a loopback printer. The page calls the
// commands one after another and sends each reply back as a request to /report, so the test reads
// results from the server's request list. /checkpoint and /go make the page wait while the backup
// file is looked at. Replies are compared once "done" has arrived; the page then moves on to
// /next, which ends the client.
TEST(BridgeCommands, EveryCommandFromThePageThroughTheRealClient) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    GTEST_SKIP() << "no display (run under xvfb-run, or with WAYLAND_DISPLAY)";
  }
  ASSERT_TRUE(std::filesystem::exists(NORVO_CLIENT_BINARY)) << NORVO_CLIENT_BINARY;
  LoopbackPrinter printer;
  ASSERT_GT(printer.port(), 0);
  LoopbackServer server(static_cast<std::uint16_t>(NORVO_DEV_PORT));
  ASSERT_TRUE(server.ok()) << "port " << NORVO_DEV_PORT << " is taken";
  std::string page = kPage;
  // The placeholder is 6 characters long and occurs once in the page. It must be filled in before
  // the page is served, because the script uses the port in every network print call.
  page.replace(page.find("@PORT@"), 6, std::to_string(printer.port()));
  server.page("/", page);
  server.page("/next", kNextPage);
  const std::string logo = read_file(NORVO_LOGO_PNG);
  ASSERT_FALSE(logo.empty());
  server.page("/logo.png", logo);

  const auto work =
      std::filesystem::temp_directory_path() / ("norvo-bridge-e2e-" + std::to_string(::getpid()));
  // A directory left by an earlier run with the same PID could already hold a backup file and make
  // the existence check pass for nothing.
  std::filesystem::remove_all(work);
  const auto backup_file = work / "data" / "com.norvo.pos.app" / "webview_storage_backup.json";
  {
    // The client lives in this inner block so that it is destroyed before the work directory is
    // removed.
    Client client(NORVO_CLIENT_BINARY, work);
    // The backup file is checked between the first read and the clear.
    bool backup_existed = false;
    ASSERT_TRUE(server.wait_for(
        [](const auto& rs) {
          for (const auto& r : rs)
            if (r.target.rfind("/checkpoint", 0) == 0) return true;
          // A script error ends the wait at once and does not use up the 60 s; the later check on
          // "failed" prints its message.
          return report(rs, "failed").has_value();
        },
        60s))
        << read_file(work / "client.log");
    // The page is held at /go here, so its clear command cannot have run yet. Serving /go first
    // would let the clear race this check.
    backup_existed = std::filesystem::exists(backup_file);
    // The page asks for /go up to 200 times with 50 ms pauses, then carries on without it, so this
    // has to follow within about 10 s.
    server.page("/go", "go");
    const bool done = server.wait_for(
        [](const auto& rs) { return report(rs, "done") || report(rs, "failed"); }, 60s);
    const auto requests = server.requests();
    // Checked before done, so that a script error is shown by its own text and not as a missing
    // "done".
    ASSERT_FALSE(report(requests, "failed")) << report(requests, "failed")->dump();
    ASSERT_TRUE(done) << read_file(work / "client.log");
    // Taken while the client still runs, because its children can no longer be found through it
    // once it has ended.
    const auto tree = norvo::test::process_tree(client.pid());

    // An ASSERT inside a lambda leaves only the lambda: a missing report is recorded as a failure
    // and the remaining replies are still compared.
    auto expect = [&](const std::string& name, const std::string& state, const json& value) {
      const auto r = report(requests, name);
      ASSERT_TRUE(r) << name;
      EXPECT_EQ((*r)["state"], state) << name << ": " << r->dump();
      EXPECT_EQ((*r)["value"], value) << name << ": " << r->dump();
    };
    const std::string at = "127.0.0.1:" + std::to_string(printer.port());
    expect("ping", "ok", "pong");
    expect("ticket", "ok", "Ticket enviado a " + at);
    expect("backup", "ok", nullptr);
    expect("get1", "ok", "{\"k\":\"v\"}");
    expect("clear", "ok", nullptr);
    // JSON null is the reply when there is no backup, which shows that the clear took effect after
    // get1 had returned the text.
    expect("get2", "ok", nullptr);
    expect("lone", "ok", nullptr);
    // The three bytes are U+FFFD in UTF-8. The literal is split because a "b" directly after \xBD
    // would be read as another hex digit of the escape.
    expect("loneback", "ok",
           "a\xEF\xBF\xBD"
           "b");
    // 70000 is above 65535, the largest u16, so the call fails while its arguments are read.
    expect("badport", "err",
           "invalid args `port` for command `print_ticket`: invalid value: integer `70000`, "
           "expected u16");
    expect("usb", "ok", json::array());
    expect("serial", "err", "Tipo desconocido: 'serial'");
    // The page polls up to 100 times with 100 ms pauses, as the window may reach full screen only
    // after the script has started.
    expect("fullscreen", "ok", true);
    // The page may read the full-screen state, as the check above shows, but not change it.
    expect("setfull", "err", "Command shell:window.set_fullscreen not allowed by ACL");
    // Command names are case-sensitive: "ping" answered above, "Ping" does not exist.
    expect("unknown", "err", "Command Ping not found");
    expect("forged", "ok", json{{"handler", false}});
    EXPECT_TRUE(backup_existed) << backup_file;

    // Printer: the ticket, then the raw job with the logo between its two halves.
    const auto jobs = printer.connections();
    // Exactly two: the calls with the bad port and the unknown printer type must not have opened a
    // connection.
    ASSERT_EQ(jobs.size(), 2u);
    const Bytes ticket{0x1B, 0x40, 0x1B, 0x61, 0x01, 0x1B, 0x45, 0x01, 0x1D, 0x21, 0x10,
                       0x48, 0x6F, 0x6C, 0x61, 0x0A, 0x1B, 0x45, 0x00, 0x1D, 0x21, 0x00,
                       0x1B, 0x61, 0x00, 0x0A, 0x0A, 0x0A, 0x1D, 0x56, 0x00};
    // The whole job is compared, so an extra, missing or reordered byte fails as well.
    EXPECT_EQ(jobs[0], ticket);
    const Bytes& raw = jobs[1];
    const auto raw_reply = report(requests, "raw");
    ASSERT_TRUE(raw_reply);
    EXPECT_EQ((*raw_reply)["state"], "ok") << raw_reply->dump();
    // The size in the reply must equal the number of bytes that reached the printer.
    EXPECT_EQ((*raw_reply)["value"], "Impreso (" + std::to_string(raw.size()) + " bytes) en " + at);
    // 4 bytes are the page's own data and 7 the start of the logo block checked below, so a longer
    // job has logo content too. It also keeps raw.size() - 2 from wrapping around.
    ASSERT_GT(raw.size(), 4u + 7u);
    // The page sent 27, 64, 65, 10. The first two (0x1B, 0x40) must come before the logo and the
    // last two (0x41, 0x0A) after it.
    EXPECT_EQ(slice(raw, 0, 2), (Bytes{0x1B, 0x40}));
    EXPECT_EQ(slice(raw, 2, 7), (Bytes{0x1B, 0x61, 0x01, 0x1D, 0x76, 0x30, 0x00}));
    EXPECT_EQ(slice(raw, raw.size() - 2, 2), (Bytes{0x41, 0x0A}));

    // No keyless call reached the client, and the real key is shown nowhere.
    const std::string errors = read_file(work / "client.log");
    std::size_t key_lines = 0;
    // Each search starts one character after the last match, so every occurrence is counted until
    // npos ends the loop.
    for (std::size_t p = 0; (p = errors.find("invocation key", p)) != std::string::npos; ++p)
      ++key_lines;
    EXPECT_EQ(key_lines, 0u) << errors;
    // The test does not know the key's value, so any run of 32 hex digits in the logs or the
    // page's global names counts as a leak.
    const std::regex hex32("[0-9a-fA-F]{32}");
    EXPECT_FALSE(std::regex_search(errors, hex32)) << errors;
    EXPECT_FALSE(std::regex_search(client.step_log(), hex32));
    const auto globals = report(requests, "globals");
    ASSERT_TRUE(globals);
    EXPECT_FALSE(std::regex_search((*globals)["value"].get<std::string>(), hex32));

    // The navigation to '/next?q=100%' reached the hook, was logged and allowed.
    const std::string next_url =
        "http://localhost:" + std::to_string(NORVO_DEV_PORT) + "/next?q=100%";
    // This report comes after "done", so it needs a wait of its own, and the list has to be
    // fetched again because requests was taken earlier.
    ASSERT_TRUE(server.wait_for([](const auto& rs) { return report(rs, "next").has_value(); }, 30s))
        << client.step_log();
    const auto next = report(server.requests(), "next");
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)["value"], next_url);
    // The newline in the search text pins the end of the address, so a log line with a longer or
    // re-encoded URL does not match.
    EXPECT_NE(client.step_log().find("on_navigation -> " + next_url + "\n"), std::string::npos)
        << client.step_log();

    // exit_app: the client ends by itself with status 0.
    const auto status = client.wait_exit(10s);
    ASSERT_TRUE(status) << "the client did not end within 10 s of exit_app";
    // The raw wait status also covers death by a signal, so WIFEXITED has to hold before the exit
    // code means anything.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    std::this_thread::sleep_for(300ms);
    // Web processes normally leave with the client; any left is ended by its own PID.
    for (std::size_t i = 1; i < tree.size(); ++i) {
      // The command line is read again just before the kill, since the PID may have passed to an
      // unrelated process by now.
      if (read_file("/proc/" + std::to_string(tree[i]) + "/cmdline").find("WebKit") !=
          std::string::npos)
        ::kill(tree[i], SIGKILL);
    }
  }
  // A failed ASSERT in the test body returns before this line and leaves the directory with
  // client.log in place.
  std::filesystem::remove_all(work);
}

}  // namespace
}  // namespace norvo::bridge::e2e
