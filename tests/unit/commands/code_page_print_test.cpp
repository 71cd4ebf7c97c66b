// print_ticket with a code table, read back by the virtual printer on its factory table (PC437):
// what the paper says, from its transcript.

#include <gtest/gtest.h>

#include <string>

#include "commands/dispatcher.hpp"
#include "fake_app.hpp"
#include "virtual_printer.hpp"

namespace norvo::commands {
namespace {

struct TableCase {
  nlohmann::json codepage;  // null: the argument left out
  const char* paper;        // the line as the printer prints it
};

TEST(CodePagePrint, FactoryPrinterPrintsAccentsAndEuroRightInTheChosenTable) {
  const TableCase cases[] = {
      {"PC858", "Café 3,50 €"},
      {"WPC1252", "Café 3,50 €"},
      {"PC850", "Café 3,50 ?"},     // PC850 has no euro: the printer gets '?'
      {nullptr, "Caf├⌐ 3,50 Γé¼"},  // no table: UTF-8 bytes read as PC437, as today
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.codepage.dump());
    test::TempDir dir;
    test::VirtualPrinter printer({"--listen", "127.0.0.1:0", "--out", dir.path().string()});
    const int port = printer.port();
    ASSERT_GT(port, 0);
    nlohmann::json args = {{"printerType", "network"},
                           {"address", "127.0.0.1"},
                           {"port", port},
                           {"lines", {{{"text", "Café 3,50 €"}}}}};
    if (!c.codepage.is_null()) args["codepage"] = c.codepage;
    test::FakeApp app;
    shell::InvokeCall call;
    call.command = "print_ticket";
    call.payload = args;
    auto reply = dispatch(app, call);
    ASSERT_TRUE(reply && reply->ok) << (reply ? reply->value.dump() : "not handled");
    const auto said = printer.line();
    ASSERT_TRUE(said.has_value());
    EXPECT_EQ(said->rfind("job 1: ", 0), 0u) << *said;
    const std::vector<std::uint8_t> transcript = test::read_bytes(dir.path() / "job-1.txt");
    const std::string text(transcript.begin(), transcript.end());
    EXPECT_EQ(text.substr(0, text.find('\n')), c.paper) << text;
  }
}

}  // namespace
}  // namespace norvo::commands
