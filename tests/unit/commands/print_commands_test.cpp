// The print commands through dispatch, against a loopback TCP printer and a loopback HTTP server.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "fake_app.hpp"
#include "services/printing/logo.hpp"
#include "services/printing/network.hpp"
#include "test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace norvo::commands {
namespace {

using test::FakeApp;
using testing::LoopbackHttp;
using testing::LoopbackPrinter;
using testing::StderrCapture;
using Bytes = std::vector<std::uint8_t>;

// Drives print_ticket, print_raw and test_printer through dispatch, with a new FakeApp for each
// call, and compares the reply and the bytes a loopback printer received. The options cap
// connecting, sending and the logo download at 2000 ms, so a peer that hangs ends its test soon.
// Where the wording belongs to the transport or the logo code, the expected text comes from
// calling that code directly. Tests that look at the logo warning start a StderrCapture before the
// command and finish it before they assert on the text.
printing::PrintOptions fast_options() {
  printing::PrintOptions options;
  options.network.print_connect = std::chrono::milliseconds(2000);
  options.network.send = std::chrono::milliseconds(2000);
  options.network.test_connect = std::chrono::milliseconds(2000);
  options.logo.download_limit = std::chrono::milliseconds(2000);
  return options;
}

// What the tests compare of a reply. An unhandled command becomes ok = false with the text "not
// handled", so it fails as a mismatch instead of through an empty optional.
struct Outcome {
  bool ok;
  nlohmann::ordered_json value;
};

Outcome call(const std::string& command, const nlohmann::json& payload) {
  FakeApp app;
  shell::InvokeCall c;
  c.command = command;
  c.payload = payload;
  auto reply = dispatch(app, c, fast_options());
  if (!reply) return {false, "not handled"};
  return {reply->ok, reply->value};
}

// Keys in `extra` replace the three basic ones. Passing `{}` gives a null value, which is skipped
// because update() throws for anything but an object.
nlohmann::json network(std::uint16_t port, nlohmann::json extra) {
  nlohmann::json payload = {{"printerType", "network"}, {"address", "127.0.0.1"}, {"port", port}};
  if (!extra.is_null()) payload.update(extra);
  return payload;
}

std::string target(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

// A 600 x 4 black grey-map: wide enough that the maximum width decides the logo's size.
std::string black_pgm() {
  // The header gives width 600, height 4 and a maximum grey of 255, so one byte per pixel follows:
  // 600 * 4 = 2400 zero bytes. The count constructor is needed because a zero byte inside a
  // literal would end the string there.
  return "P5\n600 4\n255\n" + std::string(600 * 4, '\0');
}

Bytes bytes_of(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

TEST(PrintCommands, TicketGoesToTheNetworkPrinterEncoded) {
  LoopbackPrinter printer;
  // The vendorId comes without a productId: a network printer needs neither, so the ticket still
  // goes out.
  auto out = call("print_ticket",
                  network(printer.port(), {{"vendorId", 1}, {"lines", {{{"text", "Hola"}}}}}));
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.value, "Ticket enviado a " + target(printer.port()));
  auto jobs = printer.wait_for(1);
  // The assertion has to stop the test here, since indexing an empty list of jobs would be
  // undefined.
  ASSERT_EQ(jobs.size(), 1u);
  // The whole job is compared, not just the text. The three zero-valued sequences sent before
  // "Hola" come again after its line feed in another order, and then the fixed tail, so a setting
  // that is not put back fails too.
  const Bytes expected = {0x1B, 0x40, 0x1B, 0x61, 0x00, 0x1B, 0x45, 0x00, 0x1D, 0x21, 0x00,
                          'H',  'o',  'l',  'a',  0x0A, 0x1B, 0x45, 0x00, 0x1D, 0x21, 0x00,
                          0x1B, 0x61, 0x00, 0x0A, 0x0A, 0x0A, 0x1D, 0x56, 0x00};
  EXPECT_EQ(jobs[0], expected);
}

TEST(PrintCommands, RawBytesAreSentUnchangedAndCounted) {
  LoopbackPrinter printer;
  auto out = call("print_raw", network(printer.port(), {{"data", {27, 64, 65, 10}}}));
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.value, "Impreso (4 bytes) en " + target(printer.port()));
  // Empty data is a valid job: the printer is still connected to, and the reply counts 0 bytes.
  auto empty = call("print_raw", network(printer.port(), {{"data", nlohmann::json::array()}}));
  EXPECT_EQ(empty.value, "Impreso (0 bytes) en " + target(printer.port()));
  // The first call has returned before the second starts, so the jobs stand in call order.
  auto jobs = printer.wait_for(2);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0], (Bytes{27, 64, 65, 10}));
  EXPECT_TRUE(jobs[1].empty());
}

TEST(PrintCommands, TestPrinterConnectsAndSendsNothing) {
  LoopbackPrinter printer;
  auto out = call("test_printer", network(printer.port(), {}));
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.value, "Impresora alcanzable en " + target(printer.port()));
  // The connection itself shows up as a job with no bytes, which proves both halves: the printer
  // was reached and nothing was written to it.
  auto jobs = printer.wait_for(1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(jobs[0].empty());
}

TEST(PrintCommands, TransportErrorsPassUnchanged) {
  std::uint16_t port = testing::closed_port();
  auto options = fast_options();
  Bytes ticket = printing::build_escpos_bytes({{"x", {}, {}, {}}});
  // The reason for a failed connection comes from below the commands, so the expected texts are
  // taken from the transport for the same port. What the test pins is that the commands add
  // nothing to them and report them as failures.
  auto direct_print = printing::print_to_network("127.0.0.1", port, ticket, options.network);
  auto direct_test = printing::test_network_printer("127.0.0.1", port, options.network);
  ASSERT_FALSE(direct_print.ok());
  ASSERT_FALSE(direct_test.ok());

  auto ticket_out = call("print_ticket", network(port, {{"lines", {{{"text", "x"}}}}}));
  EXPECT_FALSE(ticket_out.ok);
  EXPECT_EQ(ticket_out.value, direct_print.error());
  auto raw_out = call("print_raw", network(port, {{"data", {1}}}));
  EXPECT_FALSE(raw_out.ok);
  EXPECT_EQ(raw_out.value, direct_print.error());
  auto test_out = call("test_printer", network(port, {}));
  EXPECT_FALSE(test_out.ok);
  EXPECT_EQ(test_out.value, direct_test.error());
}

// The vendor id is checked first, then the product id, then the device is looked up. A productId
// alone therefore still reports the missing vendor_id, and vendorId 0 counts as given, so that row
// goes on to ask for product_id. The ids appear as four lower-case hex digits: 1208 and 514 give
// 04b8:0202, and 10 gives 000a.
TEST(PrintCommands, UsbIdsAndTypesAreCheckedInOrder) {
  struct Row {
    const char* command;
    nlohmann::json extra;
    const char* error;
  };
  // An array with one line object. With one pair of braces fewer it would become the object
  // {"text":"x"} itself.
  const nlohmann::json lines = {{{"text", "x"}}};
  const Row rows[] = {
      {"print_ticket", {{"lines", lines}}, "vendor_id requerido para impresion USB"},
      {"print_ticket",
       {{"lines", lines}, {"productId", 514}},
       "vendor_id requerido para impresion USB"},
      {"print_ticket",
       {{"lines", lines}, {"vendorId", 1208}},
       "product_id requerido para impresion USB"},
      {"print_ticket",
       {{"lines", lines}, {"vendorId", 1208}, {"productId", 514}},
       "Dispositivo USB 04b8:0202 no encontrado"},
      {"print_raw", {{"data", {1}}}, "vendor_id requerido para impresion USB"},
      {"print_raw", {{"data", {1}}, {"vendorId", 0}}, "product_id requerido para impresion USB"},
      {"print_raw",
       {{"data", {1}}, {"vendorId", 10}, {"productId", 0xBEEF}},
       "Dispositivo USB 000a:beef no encontrado"},
      {"test_printer", {}, "No se encontraron impresoras USB conectadas"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command + row.extra.dump());
    nlohmann::json payload = {{"printerType", "usb"}, {"address", ""}, {"port", 0}};
    if (!row.extra.is_null()) payload.update(row.extra);
    auto out = call(row.command, payload);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.value, row.error);
  }
  // The type must match exactly: another case, a leading space or an empty string is unknown.
  for (const char* type : {"USB", "Network", "serial", "", " usb"}) {
    SCOPED_TRACE(type);
    nlohmann::json payload = {{"printerType", type}, {"address", "127.0.0.1"}, {"port", 9100}};
    EXPECT_EQ(call("test_printer", payload).value, "Tipo desconocido: '" + std::string(type) + "'");
    // The payload grows from command to command so that the required arguments of each are present
    // and the printer type is what fails. Empty arrays are enough for that. The text of
    // test_printer lacks the hint that the two print commands add.
    payload["data"] = nlohmann::json::array();
    EXPECT_EQ(call("print_raw", payload).value,
              "Tipo desconocido: '" + std::string(type) + "'. Usa 'network' o 'usb'");
    payload["lines"] = nlohmann::json::array();
    EXPECT_EQ(call("print_ticket", payload).value,
              "Tipo desconocido: '" + std::string(type) + "'. Usa 'network' o 'usb'");
  }
}

// The server has no routes, so the download fails. The job must still succeed, and its byte count
// covers the raw data alone.
TEST(PrintCommands, FailedLogoWarnsOnceAndPrintsTheRawBytesAlone) {
  LoopbackHttp http({});
  LoopbackPrinter printer;
  StderrCapture capture;
  auto out = call("print_raw", network(printer.port(), {{"data", {27, 64, 66}},
                                                        {"logoUrl", http.url("/missing.png")}}));
  std::string warning = capture.finish();
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.value, "Impreso (3 bytes) en " + target(printer.port()));
  // Fetched a second time, after the capture has ended, to learn the logo code's own error text.
  // The width plays no part because no image arrives.
  auto direct = printing::logo_to_escpos_bytes(http.url("/missing.png"), 384);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(warning, "Warning: logo omitido: " + direct.error() + "\n");
  // Together with the equality above this shows that the error text holds no line break of its
  // own, so the warning stays on one line.
  EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1);
  auto jobs = printer.wait_for(1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0], (Bytes{27, 64, 66}));
}

// Both rows fail for their printer, yet the logo warning is there, so the logo was tried first.
// The second row also shows that a logoUrl of blanks does not count as absent: it is tried and
// fails like any other bad address.
TEST(PrintCommands, LogoIsTriedBeforeThePrinterTypeIsExamined) {
  LoopbackHttp http({});
  struct Row {
    nlohmann::json payload;
    const char* error;
  };
  const Row rows[] = {
      {{{"printerType", "USB"},
        {"address", ""},
        {"port", 0},
        {"data", {1}},
        {"logoUrl", http.url("/nope")}},
       "Tipo desconocido: 'USB'. Usa 'network' o 'usb'"},
      {{{"printerType", "usb"}, {"address", ""}, {"port", 0}, {"data", {1}}, {"logoUrl", "   "}},
       "vendor_id requerido para impresion USB"},
  };
  for (const Row& row : rows) {
    StderrCapture capture;
    auto out = call("print_raw", row.payload);
    std::string warning = capture.finish();
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.value, row.error);
    // rfind with position 0 can match at the start alone, so this is a prefix test. The rest of
    // the warning depends on how the logo failed.
    EXPECT_EQ(warning.rfind("Warning: logo omitido: ", 0), 0u) << warning;
  }
}

// The kernel completes the handshake for a listening socket even if accept is never called, so the
// download connects, sends its request and then waits. Nothing but the time limit can end it.
TEST(PrintCommands, LogoDownloadUsesTheGivenTimeLimit) {
  // A server that takes connections into its backlog and never answers.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  // The address was bound with port 0, which lets the kernel choose a free port. This call writes
  // the chosen one back into addr.
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/logo.png";

  LoopbackPrinter printer;
  StderrCapture capture;
  // The test limit is 2 s; the production 30 s would outlast the wait below.
  auto pending = std::async(std::launch::async, [&] {
    return call("print_raw", network(printer.port(), {{"data", {65}}, {"logoUrl", url}}));
  });
  // The wait lies between the two limits: with 2 s in force the call is ready long before 20 s,
  // with 30 s it is not.
  bool finished = pending.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(finished);
  // get() blocks until the call ends even if the wait above ran out, so the capture is finished
  // and the silent socket closed when nothing uses them any more.
  auto out = pending.get();
  std::string warning = capture.finish();
  ::close(silent);
  EXPECT_EQ(out.value, "Impreso (1 bytes) en " + target(printer.port()));
  EXPECT_EQ(warning.rfind("Warning: logo omitido: Error descargando logo desde '" + url, 0), 0u)
      << warning;
}

// The raw data starts with 0x1B 0x40, and the logo must go right behind these two bytes, ahead of
// 'A'. Without logoMaxWidthPx the width is 384.
TEST(PrintCommands, LogoIsSplicedAfterInitAndCounted) {
  const std::string image = black_pgm();
  LoopbackHttp http({{"/logo.pgm", image}});
  LoopbackPrinter printer;
  const Bytes raw = {0x1B, 0x40, 'A', '\n'};
  auto logo384 = printing::logo_bytes_from_image(bytes_of(image), 384);
  auto logo576 = printing::logo_bytes_from_image(bytes_of(image), 576);
  ASSERT_TRUE(logo384.ok()) << logo384.error();
  ASSERT_TRUE(logo576.ok()) << logo576.error();
  // If both widths gave the same bytes, the test could not tell which width a call had used.
  ASSERT_NE(*logo384, *logo576);

  StderrCapture capture;
  auto by_default = call(
      "print_raw", network(printer.port(), {{"data", raw}, {"logoUrl", http.url("/logo.pgm")}}));
  auto wide =
      call("print_raw",
           network(printer.port(),
                   {{"data", raw}, {"logoUrl", http.url("/logo.pgm")}, {"logoMaxWidthPx", 576}}));
  // An empty standard error shows that neither logo was left out with a warning.
  EXPECT_EQ(capture.finish(), "");
  // The reply counts what was really sent: the 4 raw bytes plus the logo.
  EXPECT_EQ(by_default.value, "Impreso (" + std::to_string(raw.size() + logo384->size()) +
                                  " bytes) en " + target(printer.port()));
  EXPECT_EQ(wide.value, "Impreso (" + std::to_string(raw.size() + logo576->size()) + " bytes) en " +
                            target(printer.port()));

  auto jobs = printer.wait_for(2);
  ASSERT_EQ(jobs.size(), 2u);
  // The first job used the default width and the second 576. Each must read 0x1B 0x40, the logo,
  // 'A', line feed.
  for (auto [job, logo] : {std::pair{jobs[0], *logo384}, std::pair{jobs[1], *logo576}}) {
    Bytes expected = {0x1B, 0x40};
    expected.insert(expected.end(), logo.begin(), logo.end());
    expected.insert(expected.end(), {'A', '\n'});
    EXPECT_EQ(job, expected);
  }
}

}  // namespace
}  // namespace norvo::commands
