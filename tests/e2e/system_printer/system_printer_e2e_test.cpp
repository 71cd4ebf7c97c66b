// System printers from a page in the development client: a private cupsd with a raw queue that
// sends to the virtual printer. The queue prints what the network type prints, byte for byte
// and on the same receipt; with the virtual printer stopped the ticket waits in the queue and the
// reply says so; started again, the held ticket prints and the page sees its job completed. A
// stopped queue, an unknown queue, and a client with no printing service at all.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "client.hpp"
#include "loopback.hpp"
#include "loopback_http.hpp"
#include "private_cupsd.hpp"
#include "virtual_printer.hpp"

namespace norvo::system_printer::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using norvo::test::Client;
using norvo::test::LoopbackServer;
using norvo::test::read_file;
using norvo::test::report;
using norvo::test::Request;
namespace fs = std::filesystem;

// @PORT@ is the virtual printer's port. Each step reports {name, state, value}.
const char* const kPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>system printers</title></head><body><script>
const report = (r) => fetch('/report?' + r.name + '=' + encodeURIComponent(JSON.stringify(r)));
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
const call = (name, cmd, args) => window.__NORVO_IPC__.invoke(cmd, args).then(
    (value) => report({ name, state: 'ok', value }).then(() => value),
    (value) => report({ name, state: 'err', value }).then(() => null));
const until = async (path) => { while (!(await fetch(path)).ok) await sleep(50); };
const queue = { printerType: 'system', address: '', port: 0, printerName: 'Caja' };
const network = { printerType: 'network', address: '127.0.0.1', port: @PORT@ };
const job = { data: [27, 64, 72, 111, 108, 97, 10, 10, 10, 29, 86, 0],
              logoUrl: location.origin + '/logo.png', logoMaxWidthPx: 384 };
const lines = [{ text: 'Ticket retenido', align: 'center', bold: true }];
(async () => {
  for (let i = 0; i < 200 && !window.__NORVO_IPC__; i++) await sleep(50);
  await call('list', 'list_system_printers');
  await call('direct', 'print_raw', Object.assign({}, network, job));
  await call('queued', 'print_raw', Object.assign({}, queue, job));
  await call('test', 'test_printer', queue);
  await call('stopped', 'print_ticket', Object.assign({}, queue, { printerName: 'Parada', lines }));
  await call('unknown', 'print_ticket', Object.assign({}, queue, { printerName: 'Nadie', lines }));
  await fetch('/printer-off');
  await until('/go-off');
  const held = await call('held', 'print_raw', Object.assign({}, queue, job));
  await call('heldstatus', 'printer_status', queue);
  await fetch('/printer-on');
  await until('/go-on');
  const number = /^Trabajo (\d+) en cola /.exec(held || '');
  let state = null;
  for (let i = 0; number && i < 900; i++) {
    state = await window.__NORVO_IPC__.invoke('system_print_job', { jobId: Number(number[1]) });
    if (state.state === 'completed') break;
    await sleep(100);
  }
  await report({ name: 'followed', state: 'ok', value: state });
  await report({ name: 'done', state: 'ok', value: true });
})().catch((e) => report({ name: 'failed', state: 'err', value: String(e) }));
</script></body></html>
)";

// The page waits up to 200 x 50 ms = 10 s for the IPC object. If it never appears, the first call
// throws and the outer catch reports "failed". A command that is refused is still reported, with
// state "err", and the script carries on, so "done" arrives after both answers.
const char* const kNoServicePage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>no service</title></head><body><script>
const report = (r) => fetch('/report?' + r.name + '=' + encodeURIComponent(JSON.stringify(r)));
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
const call = (name, cmd, args) => window.__NORVO_IPC__.invoke(cmd, args).then(
    (value) => report({ name, state: 'ok', value }),
    (value) => report({ name, state: 'err', value }));
(async () => {
  for (let i = 0; i < 200 && !window.__NORVO_IPC__; i++) await sleep(50);
  await call('list', 'list_system_printers');
  await call('print', 'print_ticket', { printerType: 'system', address: '', port: 0,
      printerName: 'Caja', lines: [{ text: 'Hola' }] });
  await report({ name: 'done', state: 'ok', value: true });
})().catch((e) => report({ name: 'failed', state: 'err', value: String(e) }));
</script></body></html>
)";

// Either variable is enough. Only its presence is tested, so one set to an empty string also
// counts as a display.
bool has_display() {
  return std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
}

// A loopback port nothing listens on now, for a printer that must come back on the same port.
int free_port() {
  // Filled in by bound_not_listening through the reference; the socket stays in a local until the
  // number is returned.
  std::uint16_t port = 0;
  test::Fd fd = test::bound_not_listening(port);
  return port;
}

// Also true once the page has reported "failed", so a broken script ends the wait at once instead
// of using up the time limit. A true result therefore does not prove that the path was requested.
bool reached(const std::vector<Request>& requests, const std::string& path) {
  for (const auto& r : requests) {
    if (r.target == path) return true;
  }
  return report(requests, "failed").has_value();
}

// Each start gets its own output directory, so the jobs of one printer run are not mixed with
// those of another. The port is fixed by the caller because the queue's address names it.
std::unique_ptr<test::VirtualPrinter> start_printer(int port, const fs::path& out) {
  auto printer = std::make_unique<test::VirtualPrinter>(std::vector<std::string>{
      "--listen", "127.0.0.1:" + std::to_string(port), "--out", out.string()});
  // EXPECT rather than ASSERT: gtest's fatal assertions need a function that returns void.
  EXPECT_EQ(printer->port(), port);
  return printer;
}

// Page and test move in lockstep. The page requests /printer-off or /printer-on to say it has
// reached that point, then polls /go-off or /go-on every 50 ms until the test serves it. The test
// changes the printer between the two, so each print command meets a known printer state.
TEST(SystemPrinterE2e, PrintsHoldsAndReportsThroughTheQueue) {
  if (!has_display()) GTEST_SKIP() << "no display (run under xvfb-run)";
  test::PrivateCupsd cupsd;
  if (!cupsd.skip_reason().empty()) GTEST_SKIP() << cupsd.skip_reason();
  const int port = free_port();
  const fs::path work = fs::path(NORVO_TEST_OUTPUT_DIR) / "queue";
  // Job files left by an earlier run would otherwise be compared as if they came from this one.
  fs::remove_all(work);
  auto printer = start_printer(port, work / "before");
  ASSERT_TRUE(cupsd.add_raw_queue("Caja", "socket://127.0.0.1:" + std::to_string(port),
                                  "Caja principal", "Mostrador"));
  ASSERT_TRUE(cupsd.add_raw_queue("Parada", "socket://127.0.0.1:" + std::to_string(port)));
  // "Parada" points at the same working port as "Caja", so the error the page gets for it comes
  // from the stopped queue and not from an unreachable printer.
  ASSERT_TRUE(cupsd.admin("cupsdisable", {"Parada"}));

  LoopbackServer server(static_cast<std::uint16_t>(NORVO_DEV_PORT));
  ASSERT_TRUE(server.ok()) << "port " << NORVO_DEV_PORT << " is taken";
  std::string page = kPage;
  // 6 is the length of "@PORT@". The placeholder stands unquoted in the script, so the page sees
  // the port as a number.
  page.replace(page.find("@PORT@"), 6, std::to_string(port));
  server.page("/", page);
  server.page("/logo.png", read_file(NORVO_LOGO_PNG));

  Client client(NORVO_CLIENT_BINARY, work, {{{"CUPS_SERVER", cupsd.socket()}}, {}});
  // The page awaits each report before its next step, so a request for /printer-off means the
  // answers to its first six commands are already recorded.
  ASSERT_TRUE(server.wait_for([](const auto& rs) { return reached(rs, "/printer-off"); }, 90s))
      << read_file(work / "client.log");
  auto requests = server.requests();
  ASSERT_FALSE(report(requests, "failed")) << report(requests, "failed")->dump();
  // Captures requests by reference and so reads the latest snapshot. A missing report leaves only
  // this lambda; the test goes on.
  auto expect = [&](const std::string& name, const std::string& state, const json& value) {
    const auto r = report(requests, name);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ((*r)["state"], state) << name << ": " << r->dump();
    EXPECT_EQ((*r)["value"], value) << name << ": " << r->dump();
  };

  const auto list = report(requests, "list");
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)["state"], "ok") << list->dump();
  bool listed = false;
  for (const auto& q : (*list)["value"]) {
    if (q["name"] == "Caja") {
      listed = true;
      EXPECT_EQ(q["description"], "Caja principal");
      EXPECT_EQ(q["location"], "Mostrador");
      EXPECT_EQ(q["state"], "idle");
    }
    if (q["name"] == "Parada") {
      EXPECT_EQ(q["state"], "stopped");
    }
  }
  EXPECT_TRUE(listed) << list->dump();

  // The queue's receipt is the network type's receipt: the same bytes, the same picture.
  const auto queued = report(requests, "queued");
  ASSERT_TRUE(queued);
  const std::string queued_text = (*queued)["value"];
  // rfind with position 0 is a "starts with" test. The byte count and job number vary, so only the
  // text around them is compared.
  EXPECT_EQ(queued_text.rfind("Impreso (", 0), 0u) << queued_text;
  EXPECT_NE(queued_text.find(" bytes) en impresora del sistema 'Caja' (trabajo "),
            std::string::npos)
      << queued_text;
  const auto direct_bin = read_file(work / "before" / "job-1.bin");
  // The page sends 12 bytes of data plus a logo, so a longer file shows that the logo added
  // output.
  ASSERT_GT(direct_bin.size(), 12u);
  // job-1 is the network print and job-2 the queued one, because the page awaits "direct" before
  // it sends "queued".
  EXPECT_EQ(read_file(work / "before" / "job-2.bin"), direct_bin);
  const auto direct_png = read_file(work / "before" / "job-1.png");
  ASSERT_FALSE(direct_png.empty());
  EXPECT_EQ(read_file(work / "before" / "job-2.png"), direct_png);

  expect("test", "ok", "Impresora del sistema 'Caja' disponible (0 trabajo(s) en cola)");
  expect("stopped", "err", "La impresora del sistema 'Parada' esta detenida: Paused (paused)");
  expect("unknown", "err", "No existe la impresora del sistema 'Nadie'");

  // The printer has to be gone before /go-off is served; in the other order the held ticket could
  // still print.
  printer.reset();
  server.page("/go-off", "go");
  ASSERT_TRUE(server.wait_for([](const auto& rs) { return reached(rs, "/printer-on"); }, 60s));
  // A new snapshot is needed: the held reports arrived after the first one was taken.
  requests = server.requests();
  const auto held = report(requests, "held");
  ASSERT_TRUE(held);
  // A ticket left waiting counts as "ok", not as an error. The page takes the job number from this
  // text to follow the job later.
  EXPECT_EQ((*held)["state"], "ok") << held->dump();
  const std::string held_text = (*held)["value"];
  EXPECT_EQ(held_text.rfind("Trabajo ", 0), 0u) << held_text;
  EXPECT_NE(held_text.find(" en cola en la impresora del sistema 'Caja', sin imprimir tras 10000 "
                           "ms: "),
            std::string::npos)
      << held_text;
  const auto status = report(requests, "heldstatus");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["value"]["online"], false) << status->dump();
  EXPECT_EQ((*status)["value"]["paper"], "unknown") << status->dump();
  // Just the held ticket: the earlier job has printed, and the one for "Parada" was refused.
  EXPECT_EQ((*status)["value"]["queue"]["jobs_waiting"], 1) << status->dump();

  // The same port, since the queue still sends there, but a new directory, where the held ticket
  // becomes job-1.
  printer = start_printer(port, work / "after");
  server.page("/go-on", "go");
  // The page follows the job for 900 rounds with 100 ms pauses, at least 90 s, hence the longer
  // limit here.
  ASSERT_TRUE(server.wait_for(
      [](const auto& rs) { return report(rs, "done") || report(rs, "failed"); }, 100s));
  requests = server.requests();
  const auto followed = report(requests, "followed");
  ASSERT_TRUE(followed);
  EXPECT_EQ((*followed)["value"]["state"], "completed") << followed->dump();
  EXPECT_EQ((*followed)["value"]["printer"], "Caja") << followed->dump();
  EXPECT_EQ(read_file(work / "after" / "job-1.bin"), direct_bin);
  EXPECT_EQ(read_file(work / "after" / "job-1.png"), direct_png);
}

// With no service, listing succeeds with an empty array while printing is an error, so the page
// can tell the two apart.
TEST(NoPrintingService, ListsNothingAndRefusesToPrint) {
  if (!has_display()) GTEST_SKIP() << "no display (run under xvfb-run)";
  const fs::path work = fs::path(NORVO_TEST_OUTPUT_DIR) / "no-service";
  fs::remove_all(work);
  LoopbackServer server(static_cast<std::uint16_t>(NORVO_DEV_PORT));
  ASSERT_TRUE(server.ok()) << "port " << NORVO_DEV_PORT << " is taken";
  server.page("/", kNoServicePage);
  // The socket path lies in the directory just removed, so no service answers there, and the
  // setting keeps the client away from a cupsd the machine itself may run.
  Client client(NORVO_CLIENT_BINARY, work,
                {{{"CUPS_SERVER", (work / "no-cupsd.sock").string()}}, {}});
  ASSERT_TRUE(server.wait_for(
      [](const auto& rs) { return report(rs, "done") || report(rs, "failed"); }, 60s))
      << read_file(work / "client.log");
  const auto requests = server.requests();
  const auto list = report(requests, "list");
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["state"], "ok");
  EXPECT_EQ((*list)["value"], json::array());
  const auto print = report(requests, "print");
  ASSERT_TRUE(print);
  EXPECT_EQ((*print)["state"], "err");
  EXPECT_EQ((*print)["value"], "Servicio de impresion del sistema no disponible");
}

}  // namespace
}  // namespace norvo::system_printer::e2e
