// printer_status through dispatch: the answers decoded, the virtual printer with each of its
// faults, and scripted loopback printers that stay silent, answer some requests only, answer
// garbage, close, or answer too slowly.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.hpp"
#include "fake_app.hpp"
#include "loopback.hpp"
#include "services/printing/printer_status.hpp"
#include "virtual_printer.hpp"

namespace norvo::commands {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Tests the status query at three depths: the decoder alone on four answer bytes, the command
// against a virtual printer started with one fault option, and the command against a socket server
// that follows a script on its own thread. The limits are 2000 ms to connect, 300 ms per answer
// and 3000 ms in total; the scripted cases lower the total to 600 ms. Most records are compared as
// dumped JSON, so the order of the keys counts as well. The list of requests a scripted printer
// read is handed out after its thread has been joined.
printing::PrintOptions fast_options() {
  printing::PrintOptions options;
  options.status.connect = 2000ms;
  options.status.answer = 300ms;
  options.status.total = 3000ms;
  return options;
}

// The part of a reply that the tests compare; a command nobody handled shows as ok = false and
// "not handled".
struct Outcome {
  bool ok;
  nlohmann::ordered_json value;
};

// The default options are built anew for each call, so a test that changes its own copy does not
// affect the others.
Outcome status_of(nlohmann::json payload, const printing::PrintOptions& options = fast_options()) {
  test::FakeApp app;
  shell::InvokeCall c;
  c.command = "printer_status";
  c.payload = std::move(payload);
  auto reply = dispatch(app, c, options);
  if (!reply) return {false, "not handled"};
  return {reply->ok, reply->value};
}

nlohmann::json network(int port) {
  return {{"printerType", "network"}, {"address", "127.0.0.1"}, {"port", port}};
}

std::string target(int port) {
  return "127.0.0.1:" + std::to_string(port);
}

// ---- decoding ----

struct DecodeCase {
  const char* name;
  // In request order: answers[0] belongs to request 1, as the "bad N" numbers do.
  std::array<std::uint8_t, 4> answers;
  const char* json;  // the record, or the number of the bad answer as "bad N"
};

TEST(PrinterStatus, DecodesTheFourAnswers) {
  // 0x12 is binary 0001 0010: bits 1 and 4 set, bits 0 and 7 clear, which is the frame of a
  // readable answer. The "bad" rows break one of these bits each: 0x92 sets bit 7, 0x10 clears bit
  // 1, 0x02 clears bit 4, 0x13 sets bit 0. The other rows add bits in between: 0x1A as the first
  // answer sets bit 3 and reads as offline, 0x16 there sets bit 2 and reads as an open drawer.
  // 0x7E as the third answer carries all the error bits at once, and "unrecoverable" is reported.
  const DecodeCase cases[] = {
      {"ready",
       {0x12, 0x12, 0x12, 0x12},
       R"({"online":true,"paper":"ok","cover_open":false,"drawer_open":false,"error":null})"},
      {"offline paper end",
       {0x1A, 0x32, 0x12, 0x7E},
       R"({"online":false,"paper":"out","cover_open":false,"drawer_open":false,"error":null})"},
      {"paper end cause only",
       {0x1A, 0x32, 0x12, 0x12},
       R"({"online":false,"paper":"out","cover_open":false,"drawer_open":false,"error":null})"},
      {"near end",
       {0x12, 0x12, 0x12, 0x1E},
       R"({"online":true,"paper":"near_end","cover_open":false,"drawer_open":false,"error":null})"},
      {"cover open",
       {0x1A, 0x16, 0x12, 0x12},
       R"({"online":false,"paper":"ok","cover_open":true,"drawer_open":false,"error":null})"},
      {"drawer pin high",
       {0x16, 0x12, 0x12, 0x12},
       R"({"online":true,"paper":"ok","cover_open":false,"drawer_open":true,"error":null})"},
      {"autocutter",
       {0x1A, 0x52, 0x1A, 0x12},
       R"({"online":false,"paper":"ok","cover_open":false,"drawer_open":false,"error":"autocutter"})"},
      {"mechanical",
       {0x1A, 0x52, 0x16, 0x12},
       R"({"online":false,"paper":"ok","cover_open":false,"drawer_open":false,"error":"mechanical"})"},
      {"unrecoverable wins",
       {0x1A, 0x52, 0x7E, 0x12},
       R"({"online":false,"paper":"ok","cover_open":false,"drawer_open":false,"error":"unrecoverable"})"},
      {"recoverable",
       {0x1A, 0x52, 0x52, 0x12},
       R"({"online":false,"paper":"ok","cover_open":false,"drawer_open":false,"error":"recoverable"})"},
      {"bit 7 set", {0x92, 0x12, 0x12, 0x12}, "bad 1"},
      {"bit 1 clear", {0x12, 0x12, 0x10, 0x12}, "bad 3"},
      {"bit 4 clear", {0x12, 0x12, 0x12, 0x02}, "bad 4"},
      {"bit 0 set", {0x12, 0x13, 0x12, 0x12}, "bad 2"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    int bad = 0;
    auto status = printing::decode_status(c.answers, bad);
    // The expectation starts with "bad " when decoding has to fail. Skipping these four characters
    // leaves the number, so "bad 3" expects 3.
    if (std::string(c.json).rfind("bad ", 0) == 0) {
      EXPECT_FALSE(status);
      EXPECT_EQ(bad, std::stoi(c.json + 4));
    } else {
      ASSERT_TRUE(status);
      EXPECT_EQ(printing::to_json(*status).dump(), c.json);
    }
  }
}

// ---- the virtual printer ----

struct FaultCase {
  const char* option;  // nullptr: no fault
  const char* json;
};

TEST(PrinterStatus, VirtualPrinterReportsEachFault) {
  const FaultCase cases[] = {
      {nullptr,
       R"({"online":true,"paper":"ok","cover_open":false,"drawer_open":false,"error":null})"},
      {"--paper-near-end",
       R"({"online":true,"paper":"near_end","cover_open":false,"drawer_open":false,"error":null})"},
      {"--paper-out",
       R"({"online":false,"paper":"out","cover_open":false,"drawer_open":false,"error":null})"},
      {"--cover-open",
       R"({"online":false,"paper":"ok","cover_open":true,"drawer_open":false,"error":null})"},
      {"--offline",
       R"({"online":false,"paper":"ok","cover_open":false,"drawer_open":false,"error":null})"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.option ? c.option : "no fault");
    // A new directory per case makes job-1.bin mean this case's job. It is declared before the
    // printer and so outlives it, since locals are destroyed in reverse order.
    test::TempDir dir;
    // Port 0 leaves the choice to the system; printer.port() gives the real number.
    std::vector<std::string> args{"--listen", "127.0.0.1:0", "--out", dir.path().string()};
    if (c.option) args.emplace_back(c.option);
    test::VirtualPrinter printer(args);
    const int port = printer.port();
    ASSERT_GT(port, 0);
    auto out = status_of(network(port));
    EXPECT_TRUE(out.ok) << out.value.dump();
    EXPECT_EQ(out.value.dump(), c.json);
    // A status query prints nothing and is no job.
    const auto said = printer.line();
    // The printer's own report shows that all four requests were sent and answered, which the
    // reply alone does not prove.
    ASSERT_TRUE(said.has_value());
    EXPECT_NE(said->find("status query (4 requests answered), no job"), std::string::npos) << *said;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "job-1.bin"));
  }
}

// ---- scripted loopback printers ----

// What a scripted printer does when request n (1 to 4) arrives.
struct Answer {
  Bytes bytes;                        // sent back; empty: no answer
  std::chrono::milliseconds delay{};  // before answering
  bool close = false;                 // then closes the connection
};

// A TCP printer on 127.0.0.1 that serves one connection by a script.
class ScriptedPrinter {
 public:
  // The thread starts in the constructor's body, when all members exist. If the listener cannot be
  // opened no thread starts and port() returns 0, which the test checks before it connects.
  explicit ScriptedPrinter(std::function<Answer(int)> script)
      : listener_(test::Listener::open(AF_INET)), script_(std::move(script)) {
    if (listener_) thread_ = std::thread([this] { serve(); });
  }
  // Destroying a std::thread that is still joinable ends the program, so a test that stops early
  // needs this join. It may take up to the 10 s of accept if no client came.
  ~ScriptedPrinter() {
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return listener_ ? listener_->port() : 0; }
  /// Waits for the connection to end; the requests it read (-1 for anything else).
  std::vector<int> finish() {
    // The join is what makes requests_ readable without a lock: the serving thread is its sole
    // writer and has ended. A second call finds nothing to join and returns the same list.
    if (thread_.joinable()) thread_.join();
    return requests_;
  }

 private:
  void serve() {
    test::Fd connection = listener_->accept(10s);
    if (!connection.valid()) return;
    Bytes received;
    std::uint8_t buf[64];
    for (;;) {
      const ssize_t n = ::recv(connection.get(), buf, sizeof buf, 0);
      // 0 means the client closed the connection, a negative value an error; both end the script.
      if (n <= 0) return;
      received.insert(received.end(), buf, buf + n);
      // TCP keeps no message borders, so a request may arrive in pieces or together with the next.
      // Bytes are gathered and cut into units of three: 0x10 0x04 n is request n, any other three
      // are recorded as -1.
      while (received.size() >= 3) {
        const int request = received[0] == 0x10 && received[1] == 0x04 ? received[2] : -1;
        received.erase(received.begin(), received.begin() + 3);
        requests_.push_back(request);
        const Answer answer = script_(request);
        std::this_thread::sleep_for(answer.delay);
        // The client may have given up and closed while the script slept. MSG_NOSIGNAL turns that
        // into a failed send, where SIGPIPE would end the whole test process.
        if (!answer.bytes.empty()) {
          ::send(connection.get(), answer.bytes.data(), answer.bytes.size(), MSG_NOSIGNAL);
        }
        if (answer.close) return;
      }
    }
  }

  std::optional<test::Listener> listener_;
  std::function<Answer(int)> script_;
  std::vector<int> requests_;
  std::thread thread_;
};

struct ScriptCase {
  const char* name;
  std::function<Answer(int)> script;
  const char* error;  // after "127.0.0.1:PORT"; nullptr: success
  // The requests that must have been read, in order. The list also shows that the client stops
  // asking after the first failure.
  std::vector<int> requests;
};

TEST(PrinterStatus, ScriptedPrintersGetClearAnswersOrTexts) {
  // The scripts hold this by reference and run on the printer's thread. That is sound because each
  // printer is joined within its turn of the loop, before `ready` goes out of scope.
  const Answer ready{{0x12}};
  const ScriptCase cases[] = {
      {"answers all four", [&](int) { return ready; }, nullptr, {1, 2, 3, 4}},
      {"all four answers at once after the first request",
       [&](int n) {
         // Answers that come early must be kept: the client still sends requests 2, 3 and 4 and
         // takes their answers from what it already has.
         return n == 1 ? Answer{{0x12, 0x12, 0x12, 0x12}} : Answer{};
       },
       nullptr,
       {1, 2, 3, 4}},
      {"silent",
       [](int) { return Answer{}; },
       " no respondio a la consulta de estado 1 en 300 ms",
       {1}},
      {"answers 1 and 2 only",
       [&](int n) { return n <= 2 ? ready : Answer{}; },
       " no respondio a la consulta de estado 3 en 300 ms",
       {1, 2, 3}},
      {"garbage to request 2",
       [&](int n) { return n == 2 ? Answer{{0xFF}} : ready; },
       "Respuesta ilegible",
       {1, 2}},
      {"closes after request 2",
       [&](int n) {
         return n == 2 ? Answer{{}, {}, true} : ready;
       },
       " cerro la conexion sin responder a la consulta de estado 2",
       {1, 2}},
      {"answers too slowly for the whole call",
       [](int) {
         // 250 ms stays below the 300 ms allowed per answer, so the total has to stop this one:
         // answers come at about 250 and 500 ms, and the third, due at 750 ms, falls beyond 600
         // ms.
         return Answer{{0x12}, 250ms};
       },
       " no completo la consulta de estado en 600 ms",
       {1, 2, 3}},
  };
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPrinter printer(c.script);
    ASSERT_GT(printer.port(), 0);
    auto options = fast_options();
    // Twice the limit for one answer, so the silent cases still run into the 300 ms first.
    options.status.total = 600ms;
    const auto start = std::chrono::steady_clock::now();
    auto out = status_of(network(printer.port()), options);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "bounded by the limits";
    if (c.error == nullptr) {
      EXPECT_TRUE(out.ok) << out.value.dump();
      EXPECT_EQ(out.value["paper"], "ok");
    } else if (std::string(c.error) == "Respuesta ilegible") {
      EXPECT_FALSE(out.ok);
      EXPECT_EQ(out.value, "Respuesta ilegible de la impresora " + target(printer.port()) +
                               " a la consulta de estado 2: 0xFF");
    } else {
      EXPECT_FALSE(out.ok);
      EXPECT_EQ(out.value, "La impresora " + target(printer.port()) + c.error);
    }
    // finish() can return because the client has closed its connection by now, or the script did.
    EXPECT_EQ(printer.finish(), c.requests);
  }
}

TEST(PrinterStatus, UnreachableAndInvalidAddressesUseTheConnectionTexts) {
  std::uint16_t port = 0;
  // The socket keeps the port taken but does not listen, so connecting is refused and no other
  // process can claim the port meanwhile.
  test::Fd bound = test::bound_not_listening(port);
  auto refused = status_of(network(port));
  EXPECT_FALSE(refused.ok);
  // The comparison stops at the colon, as the system's reason follows it.
  EXPECT_EQ(
      refused.value.get<std::string>().rfind("No se pudo conectar a " + target(port) + ": ", 0), 0u)
      << refused.value.dump();
  // A host name is not resolved; it is refused as an address that cannot be parsed.
  auto named = status_of({{"printerType", "network"}, {"address", "localhost"}, {"port", 9100}});
  EXPECT_EQ(named.value, "Direccion invalida 'localhost:9100': invalid socket address syntax");
}

}  // namespace
}  // namespace norvo::commands
