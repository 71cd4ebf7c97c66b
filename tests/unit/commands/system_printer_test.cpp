// System printers through dispatch, against a private cupsd whose raw queues send to loopback
// printers: listing, printing (the same bytes as the network type), a job held while its printer
// is away and printed when it is back, the refusals, the status and a job's state.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.hpp"
#include "fake_app.hpp"
#include "private_cupsd.hpp"
#include "test_support.hpp"
#include "virtual_printer.hpp"

namespace norvo::commands {
namespace {

using namespace std::chrono_literals;
using test::FakeApp;
using test::PrivateCupsd;
using testing::LoopbackHttp;
using testing::LoopbackPrinter;
using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::json;

// Commands go through dispatch with options that point at one cupsd shared by the SystemPrinters
// suite, or at a socket path that is silent or missing. Tests add queues whose device is a
// loopback port, then compare the reply with what the printer received or with the job's state
// read back by system_print_job. Since the server outlives a single test, each test uses queue
// names of its own. This constant is how long a print waits for its job, and the 3000 ms in the
// expected texts comes from it.
constexpr auto kFinish = 3000ms;

struct Outcome {
  bool ok;
  nlohmann::ordered_json value;
};

// Builds a new app and new options for each command, so only the cupsd behind the server path
// carries state between calls. The limits are short to keep failures quick, and request can be
// lowered further for a service that does not answer.
Outcome call(const std::string& server, const std::string& command, const Json& payload,
             std::chrono::milliseconds request = 5000ms) {
  printing::PrintOptions options;
  options.system.service.server = server;
  options.system.service.request = request;
  options.system.finish = kFinish;
  options.status.connect = 1000ms;
  options.status.answer = 1000ms;
  options.logo.download_limit = 2000ms;
  FakeApp app;
  shell::InvokeCall c;
  c.command = command;
  c.payload = payload;
  auto reply = dispatch(app, c, options);
  if (!reply) return {false, "not handled"};
  return {reply->ok, reply->value};
}

// The keys of extra are merged over the base at the top level, so a key present in both takes the
// value from extra. A null extra leaves the base as it is.
Json system_printer(const std::string& name, Json extra = nullptr) {
  Json payload = {{"printerType", "system"}, {"address", ""}, {"port", 0}, {"printerName", name}};
  if (!extra.is_null()) payload.update(extra);
  return payload;
}

std::string device(std::uint16_t port) {
  return "socket://127.0.0.1:" + std::to_string(port);
}

// The job number in a reply "... (trabajo N)" or "Trabajo N en cola ...", or 0.
int job_number(const std::string& text) {
  // atoi stops at the first character that is not a digit, so "(trabajo 12)" gives 12. The keys
  // differ in case and bracket, so neither matches the other's form of reply.
  for (const std::string key : {"(trabajo ", "Trabajo "}) {
    if (const auto at = text.find(key); at != std::string::npos) {
      return std::atoi(text.c_str() + at + key.size());
    }
  }
  return 0;
}

class SystemPrinters : public ::testing::Test {
 protected:
  // Starting a cupsd for each test would be slow, so the suite shares one. Queues and jobs left by
  // one test are still there for the next.
  static void SetUpTestSuite() { cupsd_ = new PrivateCupsd(); }
  static void TearDownTestSuite() {
    delete cupsd_;
    cupsd_ = nullptr;
  }
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running when the private cupsd cannot be used.
    if (!cupsd_->skip_reason().empty()) GTEST_SKIP() << cupsd_->skip_reason();
  }
  static Outcome run(const std::string& command, const Json& payload) {
    return call(cupsd_->socket(), command, payload);
  }
  // The state of job `id` once it is `state`, or its last state after `limit`.
  static std::string wait_job_state(int id, const std::string& state, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
      auto out = run("system_print_job", {{"jobId", id}});
      // A refused query leaves its error text in last, so the failed comparison in the caller
      // shows why the state was not reached.
      last = out.ok ? out.value["state"].get<std::string>() : out.value.get<std::string>();
      if (last == state) break;
      std::this_thread::sleep_for(100ms);
    }
    return last;
  }
  static PrivateCupsd* cupsd_;
};
PrivateCupsd* SystemPrinters::cupsd_ = nullptr;

TEST_F(SystemPrinters, ListShowsEveryQueueAsTheAdminDescribedIt) {
  ASSERT_TRUE(cupsd_->add_raw_queue("Lista1", device(9), "Caja principal", "Mostrador"));
  ASSERT_TRUE(cupsd_->add_raw_queue("Lista2", device(9)));
  // Lista2 gets the two settings that differ from Lista1: it is the default queue and it refuses
  // jobs.
  ASSERT_TRUE(cupsd_->admin("lpadmin", {"-d", "Lista2"}));
  ASSERT_TRUE(cupsd_->admin("cupsreject", {"Lista2"}));
  auto out = run("list_system_printers", Json::object());
  ASSERT_TRUE(out.ok) << out.value;
  // Indexed by name because the shared server may also list queues of other tests, and the order
  // of the reply is not under test.
  std::map<std::string, nlohmann::ordered_json> by_name;
  for (const auto& q : out.value) by_name[q["name"]] = q;
  ASSERT_TRUE(by_name.count("Lista1") && by_name.count("Lista2")) << out.value;
  const auto& first = by_name["Lista1"];
  // Comparing the dumps also fixes the order of the keys, which ordered_json preserves.
  // make_and_model is copied from the reply itself, so its text is left open.
  EXPECT_EQ(first.dump(), nlohmann::ordered_json({{"kind", "system"},
                                                  {"name", "Lista1"},
                                                  {"description", "Caja principal"},
                                                  {"location", "Mostrador"},
                                                  {"make_and_model", first["make_and_model"]},
                                                  {"is_default", false},
                                                  {"accepting_jobs", true},
                                                  {"state", "idle"},
                                                  {"state_reasons", Json::array()}})
                              .dump());
  EXPECT_EQ(by_name["Lista2"]["is_default"], true);
  EXPECT_EQ(by_name["Lista2"]["accepting_jobs"], false);
  // Removes the queue so that the shared server does not keep it as default for the tests that
  // follow.
  ASSERT_TRUE(cupsd_->admin("lpadmin", {"-x", "Lista2"}));
}

// A service that takes the connection and never answers is given up after the request limit.
TEST(SystemPrinterService, SilentServiceIsGivenUpWithinTheRequestLimit) {
  test::TempDir dir;
  const std::string path = (dir.path() / "silent.sock").string();
  test::Fd silent(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure starts zeroed and the copy stops one byte short, so the path stays terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes connections from the backlog without an accept, so the client connects
  // and then waits for an answer that does not come.
  ASSERT_EQ(::listen(silent.get(), 8), 0);
  const auto start = std::chrono::steady_clock::now();
  // Listing treats the timeout as having no printers, while the print below reports it as an
  // error.
  auto list = call(path, "list_system_printers", Json::object(), 300ms);
  EXPECT_TRUE(list.ok);
  EXPECT_EQ(list.value.dump(), "[]");
  auto print =
      call(path, "print_ticket", system_printer("Caja", {{"lines", Json::array()}}), 300ms);
  EXPECT_FALSE(print.ok);
  EXPECT_EQ(print.value, "El servicio de impresion del sistema no respondio a tiempo");
  // Two calls at 300 ms each fit easily, whereas a single call that fell back to the default of
  // 5000 ms would not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(SystemPrinters, NoServiceListsNothingAndRefusesEveryPrinterCall) {
  // The folder exists but holds no socket of this name, so connecting fails at once instead of
  // timing out.
  const std::string nowhere = (cupsd_->folder() / "no-such.sock").string();
  auto list = call(nowhere, "list_system_printers", Json::object());
  EXPECT_TRUE(list.ok);
  EXPECT_EQ(list.value.dump(), "[]");
  // One payload carries both lines and data, so it serves all four commands and the only reason
  // left to refuse is the absent service.
  for (const char* command : {"print_ticket", "print_raw", "test_printer", "printer_status"}) {
    SCOPED_TRACE(command);
    auto out =
        call(nowhere, command, system_printer("Caja", {{"lines", Json::array()}, {"data", {1}}}));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.value, "Servicio de impresion del sistema no disponible");
  }
  auto job = call(nowhere, "system_print_job", {{"jobId", 1}});
  EXPECT_EQ(job.value, "Servicio de impresion del sistema no disponible");
}

// The same ticket and the same raw job with a logo reach the printer byte for byte as they reach
// a network printer.
TEST_F(SystemPrinters, QueuePrintsTheBytesTheNetworkTypeSends) {
  // A binary gray image of 600 by 4 pixels, one byte each, all black. It is wider than the 384
  // allowed below, so the comparison also covers how an oversized logo is handled.
  LoopbackHttp http({{"/logo.pgm", "P5\n600 4\n255\n" + std::string(600 * 4, '\0')}});
  LoopbackPrinter direct;
  LoopbackPrinter queued;
  ASSERT_TRUE(cupsd_->add_raw_queue("Bytes", device(queued.port())));
  const Json lines = {{{"text", "NORVO"}, {"bold", true}, {"align", "center"}},
                      {{"text", "Cafe con leche  1,80"}}};
  const Json raw = {{"data", {27, 64, 72, 111, 108, 97, 10}},
                    {"logoUrl", http.url("/logo.pgm")},
                    {"logoMaxWidthPx", 384}};
  struct Row {
    const char* command;
    Json args;
    std::string success;
  };
  const Row rows[] = {{"print_ticket", {{"lines", lines}}, "Ticket enviado a "},
                      {"print_raw", raw, "Impreso ("}};
  // The number of jobs each printer should have received so far: 1 after the ticket, 2 after the
  // raw job. With it, back() is the job of the current row on both sides.
  std::size_t count = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    Json network = {{"printerType", "network"}, {"address", "127.0.0.1"}, {"port", direct.port()}};
    network.update(row.args);
    // The network print goes straight to its own printer and sets the bytes the queued print has
    // to match.
    ASSERT_TRUE(call(cupsd_->socket(), row.command, network).ok);
    auto out = run(row.command, system_printer("Bytes", row.args));
    ++count;
    ASSERT_TRUE(out.ok) << out.value;
    const std::string text = out.value;
    // rfind with position 0 can match only at the start, so this checks a prefix.
    EXPECT_EQ(text.rfind(row.success, 0), 0u) << text;
    EXPECT_NE(text.find(" impresora del sistema 'Bytes' (trabajo "), std::string::npos) << text;
    auto sent = direct.wait_for(count);
    auto printed = queued.wait_for(count);
    ASSERT_EQ(printed.size(), count);
    EXPECT_EQ(printed.back(), sent.back());
    // Keeps two equal but nearly empty jobs from passing as a match.
    EXPECT_GT(printed.back().size(), 20u);
    EXPECT_EQ(wait_job_state(job_number(text), "completed", 5s), "completed");
  }
}

// The printer is away: the job stays in the queue and the reply says so with the job number and
// the queue's reason; when the printer listens again the queue prints it and the job is completed.
TEST_F(SystemPrinters, HeldJobIsReportedWaitingThenPrintsWhenThePrinterIsBack) {
  std::uint16_t port = 0;
  // The bound socket reserves the port while connections to it are refused. The same descriptor
  // starts listening later, so the queue finds its printer at an unchanged address.
  test::Fd away = test::bound_not_listening(port);
  ASSERT_TRUE(away.valid());
  ASSERT_TRUE(cupsd_->add_raw_queue("Vuelve", device(port)));
  const auto start = std::chrono::steady_clock::now();
  auto out = run("print_raw", system_printer("Vuelve", {{"data", {1, 2, 3}}}));
  // Dispatch must use up the whole finish limit before it calls the job waiting.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kFinish);
  ASSERT_TRUE(out.ok) << out.value;
  const std::string text = out.value;
  const int id = job_number(text);
  ASSERT_GT(id, 0) << text;
  const std::string head = "Trabajo " + std::to_string(id) +
                           " en cola en la impresora del sistema 'Vuelve', sin imprimir tras 3000 "
                           "ms: ";
  EXPECT_EQ(text.rfind(head, 0), 0u) << text;
  // The head ends with a colon and a space, so a longer text means that a reason follows.
  EXPECT_GT(text.size(), head.size()) << "the queue's reason is given";
  // The reply is ok although nothing was printed, so its wording must not claim that the job was
  // sent or printed.
  EXPECT_EQ(text.find("enviado"), std::string::npos);
  EXPECT_EQ(text.find("Impreso"), std::string::npos);
  EXPECT_EQ(run("system_print_job", {{"jobId", id}}).value["state"], "processing");

  auto status = run("printer_status", system_printer("Vuelve"));
  ASSERT_TRUE(status.ok) << status.value;
  EXPECT_EQ(status.value["online"], false);
  EXPECT_EQ(status.value["paper"], "unknown");
  // The job being processed counts as waiting.
  EXPECT_EQ(status.value["queue"]["jobs_waiting"], 1);

  ASSERT_EQ(::listen(away.get(), 4), 0);
  pollfd waiter{away.get(), POLLIN, 0};
  // The queue chooses when to try again, so the test allows it up to 60 seconds to connect.
  ASSERT_EQ(::poll(&waiter, 1, 60000), 1) << "the queue never tried again";
  {
    // Closed after the job, as a printer does: the queue waits for that before it is done.
    test::Fd link(::accept(away.get(), nullptr, nullptr));
    EXPECT_EQ(test::read_to_end(link.get()), (Bytes{1, 2, 3}));
  }
  EXPECT_EQ(wait_job_state(id, "completed", 10s), "completed");
}

// A job canceled in the queue while the print waits for it is a failure, not a waiting job.
TEST_F(SystemPrinters, JobCanceledWhileWaitingIsReportedNotPrinted) {
  std::uint16_t port = 0;
  test::Fd away = test::bound_not_listening(port);
  ASSERT_TRUE(cupsd_->add_raw_queue("Cancela", device(port)));
  // The cancel lands after about one second, well inside the three seconds the print waits, so the
  // print call itself must notice it. The lambda needs no capture because cupsd_ is static.
  std::thread admin([] {
    std::this_thread::sleep_for(1s);
    test::run_quietly({"/usr/bin/cancel", "-h", cupsd_->socket(), "-a", "Cancela"});
  });
  auto out = run("print_raw", system_printer("Cancela", {{"data", {1}}}));
  // Joined before the checks, so the cancel command has ended when the job's state is read.
  admin.join();
  EXPECT_FALSE(out.ok);
  const std::string text = out.value;
  const int id = job_number(text);
  // The number is taken from the reply being checked, so this line fixes only the wording; the
  // state query below shows that the number names the canceled job.
  EXPECT_EQ(text, "Trabajo " + std::to_string(id) +
                      " cancelado en la impresora del sistema 'Cancela' sin imprimir");
  EXPECT_EQ(run("system_print_job", {{"jobId", id}}).value["state"], "canceled");
}

TEST_F(SystemPrinters, RefusalsNameTheQueueAndItsReason) {
  ASSERT_TRUE(cupsd_->add_raw_queue("Parada", device(9)));
  // A disabled queue and a rejecting queue are different cases: cupsdisable stops the printing,
  // cupsreject stops new jobs from being accepted. Each has its own message, carrying the reason
  // the administrator gave.
  ASSERT_TRUE(cupsd_->admin("cupsdisable", {"-r", "Sin papel en caja", "Parada"}));
  ASSERT_TRUE(cupsd_->add_raw_queue("Cerrada", device(9)));
  ASSERT_TRUE(cupsd_->admin("cupsreject", {"-r", "Mantenimiento", "Cerrada"}));
  struct Row {
    std::string name;
    std::string error;
  };
  // The name "../jobs/1" must be treated as a plain, unknown printer name and not lead to another
  // resource of the service. The empty name is refused as missing and not as unknown.
  const Row rows[] = {
      {"Parada", "La impresora del sistema 'Parada' esta detenida: Sin papel en caja (paused)"},
      {"Cerrada", "La impresora del sistema 'Cerrada' no acepta trabajos: Mantenimiento"},
      {"Ninguna", "No existe la impresora del sistema 'Ninguna'"},
      {"../jobs/1", "No existe la impresora del sistema '../jobs/1'"},
      {"", "printerName requerido para impresora del sistema"},
  };
  for (const Row& row : rows) {
    // The three commands must give the same text for a queue, whether they would print or only
    // test it.
    for (const char* command : {"print_ticket", "print_raw", "test_printer"}) {
      SCOPED_TRACE(row.name + " " + command);
      auto out = run(command, system_printer(row.name, {{"lines", Json::array()}, {"data", {1}}}));
      EXPECT_FALSE(out.ok);
      EXPECT_EQ(out.value, row.error);
    }
  }
  auto absent = run("printer_status", system_printer("Ninguna"));
  EXPECT_EQ(absent.value, "No existe la impresora del sistema 'Ninguna'");
  EXPECT_EQ(run("print_raw", system_printer("Cerrada", {{"data", {1}}})).value,
            "La impresora del sistema 'Cerrada' no acepta trabajos: Mantenimiento");
}

TEST_F(SystemPrinters, TestPrinterCountsTheWaitingJobsAndSendsNothing) {
  LoopbackPrinter printer;
  ASSERT_TRUE(cupsd_->add_raw_queue("Prueba", device(printer.port())));
  auto out = run("test_printer", system_printer("Prueba"));
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.value, "Impresora del sistema 'Prueba' disponible (0 trabajo(s) en cola)");
  // Gives a connection made by mistake time to arrive before the list is checked for being empty.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(printer.connections().empty());
}

// The status of a raw queue comes from its printer when the device is a TCP printer, and is
// unknown (never all clear) otherwise.
TEST_F(SystemPrinters, StatusAsksTheDeviceOrSaysItIsUnknown) {
  // Port 0 lets the system choose a free port, which is read back before the queue is added.
  test::VirtualPrinter printer(
      {"--listen", "127.0.0.1:0", "--paper-out", "--out", (cupsd_->folder() / "vp").string()});
  const int port = printer.port();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(cupsd_->add_raw_queue("SinPapel", device(static_cast<std::uint16_t>(port))));
  // An lpd device is not asked for its status, so the reply has paper unknown and null for the
  // cover and the drawer, while online is still true.
  ASSERT_TRUE(cupsd_->add_raw_queue("Remota", "lpd://127.0.0.1:9/cola"));
  struct Row {
    std::string name;
    std::string status;
  };
  const Row rows[] = {
      {"SinPapel",
       R"({"online":false,"paper":"out","cover_open":false,"drawer_open":false,"error":null,)"
       R"("queue":{"state":"idle","accepting_jobs":true,"reasons":[],"message":"","jobs_waiting":0}})"},
      {"Remota",
       R"({"online":true,"paper":"unknown","cover_open":null,"drawer_open":null,"error":null,)"
       R"("queue":{"state":"idle","accepting_jobs":true,"reasons":[],"message":"","jobs_waiting":0}})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto out = run("printer_status", system_printer(row.name));
    ASSERT_TRUE(out.ok) << out.value;
    // The whole dump is compared, so a missing, extra or reordered field fails as well.
    EXPECT_EQ(out.value.dump(), row.status);
  }
}

TEST_F(SystemPrinters, UnknownJobNumbersAreRefused) {
  // Zero, a number far above those in use, and the largest 32-bit value. The last would read as -1
  // in a signed int, so the message also shows that the number is not narrowed.
  for (std::uint32_t id : {0u, 999999u, 4294967295u}) {
    auto out = run("system_print_job", {{"jobId", id}});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.value, "No existe el trabajo " + std::to_string(id) + " en el sistema");
  }
}

}  // namespace
}  // namespace norvo::commands
