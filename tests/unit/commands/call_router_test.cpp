// One page call from its message text to its reply text, without a display: the call router over
// the fake application, with the client's dispatcher and access check, and a loopback printer.

#include "shell/call_router.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "commands/gate.hpp"
#include "fake_app.hpp"
#include "loopback.hpp"

namespace norvo::commands {
namespace {

// The key a message must carry to be answered. The diagnostics are searched for this exact text at
// the end of the test, so a short or common string would make that check fail by chance.
const std::string kKey = "0123456789abcdef0123456789abcdef";
// The caller that most cases use. Its label and URL satisfy the grants below, so when such a case
// gets an error, the reason lies in the message or the command and not in who sent it.
const shell::CallSource kPos{"main", "main", "https://pos.norvo.app/venta"};

// Grants four built-ins, chosen so that they end in different places: two are answered without the
// backend, is_fullscreen is answered by the backend, and tray.new passes the access check but is
// then turned down by the backend.
AppConfig router_config() {
  AppConfig c;
  c.frontend_location = "https://pos.norvo.app/";
  c.pos_origin = "https://pos.norvo.app";
  c.product.name = "Norvo POS";
  c.product.version = "1.2.3";
  c.product.identifier = "com.norvo.pos.app";
  // Both grants name the window main alone. That is why the splash window is refused even though
  // its case uses the POS address, and why main is refused once its page comes from another
  // origin.
  const std::vector<AccessGrant> grants{
      {AccessGrant::Origin::Local, "", {"main"}, {}},
      {AccessGrant::Origin::Remote, "https://pos.norvo.app", {"main"}, {}}};
  for (const char* name :
       {"shell:app.version", "shell:window.list", "shell:window.is_fullscreen", "shell:tray.new"}) {
    c.access.emplace(name, grants);
  }
  return c;
}

// Pastes args in as raw JSON, so it has to be an object or another JSON value already written out.
// Nothing is escaped: a quote or backslash in key or cmd would break the message.
std::string message(const std::string& key, const std::string& cmd, const std::string& args) {
  return "{\"key\":\"" + key + "\",\"cmd\":\"" + cmd + "\",\"payload\":{\"json\":" + args + "}}";
}

struct RouteCase {
  std::string name;
  std::string text;
  shell::CallSource source;
  std::string reply;  // "" when the call is dropped
};

TEST(CallRouter, EveryCallFromMessageTextToReplyText) {
  test::LoopbackPrinter printer;
  const std::string port = std::to_string(printer.port());
  test::FakeApp app(router_config());
  // Both labels have to exist before the window.list case runs, since its expected reply names
  // main and splash in this order.
  for (const char* label : {"main", "splash"}) {
    shell::WindowSettings settings;
    settings.window.label = label;
    ASSERT_TRUE(app.build_window(settings));
  }
  shell::Builder builder;
  builder.register_uri_scheme("splash", nullptr)
      .invoke_handler(
          [](shell::AppHandle& a, const shell::InvokeCall& call) { return dispatch(a, call); })
      .access(&call_granted);
  std::vector<std::string> native_calls;
  std::ostringstream diagnostics;
  // The router keeps using the backend function, which writes to native_calls by reference.
  // native_calls and diagnostics are declared before the router and so are destroyed after it.
  shell::CallRouter router(
      builder, app, kKey,
      [&](const shell::InvokeCall& call) -> std::optional<shell::Reply> {
        // Recorded before the answer is chosen, so that a call the backend turns down is listed
        // too.
        native_calls.push_back(call.command + " from " + call.window_label);
        if (call.command == "shell:window.is_fullscreen") return shell::Reply::success(true);
        // An empty result means that the backend has no such built-in. The router turns it into
        // the "not supported" reply that the tray.new case expects.
        return std::nullopt;
      },
      diagnostics);
  const std::string print_args =
      "{\"printerType\":\"network\",\"address\":\"127.0.0.1\",\"port\":" + port +
      ",\"data\":[27,64,72,105]}";
  // The cases share one router, and the checks after the loop add up over the whole table. A new
  // row that prints, is dropped or reaches the backend changes those totals as well.
  const std::vector<RouteCase> cases{
      {"wrong key", message("fedcba9876543210fedcba9876543210", "ping", "{}"), kPos, ""},
      {"no key", "{\"cmd\":\"ping\"}", kPos, ""},
      {"program command", message(kKey, "ping", "{}"), kPos, "{\"ok\":\"pong\"}"},
      {"unknown command", message(kKey, "Ping", "{}"), kPos,
       "{\"err\":\"Command Ping not found\"}"},
      {"binding error", message(kKey, "print_raw", "{\"printerType\":\"network\"}"), kPos,
       "{\"err\":\"invalid args `address` for command `print_raw`: command print_raw missing "
       "required key address\"}"},
      {"print to a loopback printer", message(kKey, "print_raw", print_args), kPos,
       "{\"ok\":\"Impreso (4 bytes) en 127.0.0.1:" + port + "\"}"},
      {"access refused: another origin",
       message(kKey, "shell:app.version", "{}"),
       {"main", "main", "https://evil.invalid/"},
       "{\"err\":\"Command shell:app.version not allowed by ACL\"}"},
      {"access refused: another window",
       message(kKey, "shell:app.version", "{}"),
       {"splash", "splash", "https://pos.norvo.app/"},
       "{\"err\":\"Command shell:app.version not allowed by ACL\"}"},
      {"portable built-in", message(kKey, "shell:app.version", "{}"), kPos, "{\"ok\":\"1.2.3\"}"},
      {"window list through the application", message(kKey, "shell:window.list", "{}"), kPos,
       "{\"ok\":[\"main\",\"splash\"]}"},
      {"backend built-in", message(kKey, "shell:window.is_fullscreen", "{}"), kPos,
       "{\"ok\":true}"},
      {"granted, no built-in has it", message(kKey, "shell:tray.new", "{}"), kPos,
       "{\"err\":\"Command shell:tray.new not supported\"}"},
      {"unreadable message", "{\"key\":\"" + kKey + "\",\"cmd\":", kPos,
       "{\"err\":\"invalid bridge message: not valid JSON\"}"},
  };
  std::size_t dropped = 0;
  for (const auto& c : cases) {
    const auto reply = router.route(c.text, c.source);
    EXPECT_EQ(reply.value_or(""), c.reply) << c.name;
    // value_or("") makes a dropped call look like an empty reply, so real drops are counted apart.
    if (!reply) ++dropped;
  }
  // The print reached the printer, byte for byte.
  const auto jobs = printer.wait_for(1);
  // Stops the test here if no job came, because the next line reads jobs[0].
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0], (std::vector<std::uint8_t>{27, 64, 72, 105}));
  // The backend saw only the granted built-ins the shell does not carry out itself.
  EXPECT_EQ(native_calls, (std::vector<std::string>{"shell:window.is_fullscreen from main",
                                                    "shell:tray.new from main"}));
  // One line for the first drop (the second falls within the same second), never the key.
  const std::string lines = diagnostics.str();
  // The two drops are the wrong key and the missing key. The unreadable message is cut off after
  // its key, yet it gets an error reply and does not count.
  EXPECT_EQ(dropped, 2u);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  EXPECT_NE(lines.find("call dropped"), std::string::npos);
  EXPECT_EQ(lines.find(kKey), std::string::npos);
}

}  // namespace
}  // namespace norvo::commands
