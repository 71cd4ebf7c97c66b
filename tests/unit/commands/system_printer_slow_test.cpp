// The real 10-second limit a print to a system printer waits for its queue to finish the job.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "commands/dispatcher.hpp"
#include "fake_app.hpp"
#include "private_cupsd.hpp"
#include "test_support.hpp"

namespace norvo::commands {
namespace {

// Sends a raw job to a queue whose printer port is bound but not listening, and expects dispatch
// to answer ok, with a text saying the job still waits, once the default limit has run out.
TEST(SystemPrinterSlow, AJobThePrinterCannotTakeIsReportedWaitingAfterTenSeconds) {
  test::PrivateCupsd cupsd;
  if (!cupsd.skip_reason().empty()) GTEST_SKIP() << cupsd.skip_reason();
  std::uint16_t port = 0;
  test::Fd away = test::bound_not_listening(port);
  ASSERT_TRUE(cupsd.add_raw_queue("Lenta", "socket://127.0.0.1:" + std::to_string(port)));
  printing::PrintOptions options;  // the production limits
  // Only the server is redirected to the private cupsd; changing a time limit here would defeat
  // the test.
  options.system.service.server = cupsd.socket();
  test::FakeApp app;
  shell::InvokeCall call;
  call.command = "print_raw";
  call.payload = nlohmann::json{{"printerType", "system"},
                                {"address", ""},
                                {"port", 0},
                                {"printerName", "Lenta"},
                                {"data", {1, 2}}};
  const auto start = std::chrono::steady_clock::now();
  auto reply = dispatch(app, call, options);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(reply && reply->ok);
  const std::string text = reply->value.get<std::string>();
  EXPECT_NE(text.find(" en cola en la impresora del sistema 'Lenta', sin imprimir tras 10000 ms: "),
            std::string::npos)
      << text;
  // The lower bound shows the wait was not cut short; the upper one leaves four seconds for
  // submitting the job and querying the queue.
  EXPECT_GE(took, std::chrono::seconds(10));
  EXPECT_LT(took, std::chrono::seconds(14));
}

}  // namespace
}  // namespace norvo::commands
