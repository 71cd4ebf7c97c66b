#include "commands/gate.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace norvo::commands {
namespace {

const std::vector<std::string> kSchemes{"splash"};
constexpr std::string_view kFrontend = "https://pos.norvo.app/";

struct OriginCase {
  std::string url;
  CallOrigin expected;
};

TEST(ClassifyOrigin, Table) {
  const std::vector<OriginCase> cases{
      {"https://pos.norvo.app/", CallOrigin::Local},
      {"https://pos.norvo.app/venta?x=1#y", CallOrigin::Local},
      {"https://POS.Norvo.App:443/a", CallOrigin::Local},
      {"https://user@pos.norvo.app/", CallOrigin::Local},
      {"splash://index", CallOrigin::Local},
      {"SPLASH://index/other", CallOrigin::Local},
      {"http://pos.norvo.app/", CallOrigin::Remote},
      {"https://pos.norvo.app:8443/", CallOrigin::Remote},
      {"https://pos.norvo.app.evil.invalid/", CallOrigin::Remote},
      {"https://evil.invalid/?u=https://pos.norvo.app/", CallOrigin::Remote},
      {"http://localhost:8081/", CallOrigin::Remote},
      {"about:blank", CallOrigin::Remote},
      {"", CallOrigin::Remote},
      {"not a url", CallOrigin::Remote},
      {"https://pos.norvo.app:99999/", CallOrigin::Remote},
      // Forms where the URL parser's reading of the origin is the one the web view uses.
      {"https://pos%2Enorvo.app/", CallOrigin::Local},
      {" https://pos.norvo.app/", CallOrigin::Local},
      {"https:pos.norvo.app/venta", CallOrigin::Local},
      {"https:\\\\pos.norvo.app/", CallOrigin::Local},
      {"blob:https://pos.norvo.app/uuid", CallOrigin::Local},
      {"https://pos.norvo.app\\@evil.invalid/", CallOrigin::Local},
      {"https://\\@evil.invalid/", CallOrigin::Remote},
      {"https://user:pw@pos.norvo.app@evil.invalid/", CallOrigin::Remote},
      {"https://evil.invalid#@pos.norvo.app", CallOrigin::Remote},
      {"blob:https://evil.invalid/uuid", CallOrigin::Remote},
      {"splash://in dex", CallOrigin::Remote},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_origin(c.url, kFrontend, kSchemes), c.expected) << c.url;
  }
}

TEST(ClassifyOrigin, DevFrontendOnLocalhostPort) {
  EXPECT_EQ(classify_origin("http://localhost:8081/x", "http://localhost:8081/", kSchemes),
            CallOrigin::Local);
  EXPECT_EQ(classify_origin("http://localhost:8082/x", "http://localhost:8081/", kSchemes),
            CallOrigin::Remote);
  EXPECT_EQ(classify_origin("http://[::1]:8081/", "http://[::1]:8081/", kSchemes),
            CallOrigin::Local);
  EXPECT_EQ(classify_origin("http://[0:0::1]:8081/", "http://[::1]:8081/", kSchemes),
            CallOrigin::Local);
  EXPECT_EQ(classify_origin("http://0x7f.1:8081/", "http://127.0.0.1:8081/", kSchemes),
            CallOrigin::Local);
  EXPECT_EQ(classify_origin("https://B\xC3\xBC"
                            "cher.de/",
                            "https://xn--bcher-kva.de/", kSchemes),
            CallOrigin::Local);
}

TEST(RemotePattern, Table) {
  struct Case {
    std::string pattern, url;
    bool expected;
  };
  const std::vector<Case> cases{
      {"http://localhost:8081", "http://localhost:8081/", true},
      {"http://localhost:8081", "http://localhost:8081/app?q#f", true},
      {"http://localhost:8081", "http://LOCALHOST:8081/", true},
      {"http://localhost:8081", "http://localhost:8082/", false},
      {"http://localhost:8081", "http://localhost/", false},
      {"http://localhost:8081", "https://localhost:8081/", false},
      {"https://pos.norvo.app", "https://pos.norvo.app/", true},
      // The POS pattern stands for the default port only.
      {"https://pos.norvo.app", "https://pos.norvo.app:8443/", false},
      {"https://pos.norvo.app", "http://pos.norvo.app/", false},
      {"https://pos.norvo.app", "https://other.invalid/", false},
      {"not a pattern", "https://pos.norvo.app/", false},
      {"https://pos.norvo.app:443", "https://pos.norvo.app/", true},
      {"https://pos.norvo.app", "https://pos%2Enorvo.app/", true},
      {"http://[::1]:8081", "http://[0:0::1]:8081/", true},
      {"https://pos.norvo.app", "https://pos.norvo.app.evil.invalid/", false},
      {"about:blank", "about:blank", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remote_pattern_matches(c.pattern, c.url), c.expected) << c.pattern << " " << c.url;
  }
}

TEST(KeyMatches, OnlyExactNonEmptyKey) {
  EXPECT_TRUE(key_matches("00ff", "00ff"));
  EXPECT_FALSE(key_matches("00ff", "00fe"));
  EXPECT_FALSE(key_matches("00ff", "00ff0"));
  EXPECT_FALSE(key_matches("00ff", ""));
  EXPECT_FALSE(key_matches("", ""));
}

AppConfig test_config() {
  AppConfig c;
  c.frontend_location = std::string(kFrontend);
  c.pos_origin = "https://pos.norvo.app";
  const std::vector<AccessGrant> grants{
      {AccessGrant::Origin::Local, "", {"main"}, {}},
      {AccessGrant::Origin::Remote, "https://pos.norvo.app", {"main"}, {}},
      {AccessGrant::Origin::Remote, "http://localhost:8081", {"main"}, {}},
  };
  for (const char* name : {"shell:window.is_fullscreen", "shell:app.version", "shell:tray.new"}) {
    c.access.emplace(name, grants);
  }
  return c;
}

struct GateCase {
  std::string name;
  std::string command;
  std::string window;
  std::string url;
  bool ok;
  std::string value;  // reply value (a string) expected
};

TEST(GateCall, Decisions) {
  const AppConfig config = test_config();
  const std::string key = "0123456789abcdef0123456789abcdef";
  const GateContext gate{&config, key, kSchemes};
  const GateHandler program = [](const shell::InvokeCall& c) -> std::optional<shell::Reply> {
    if (c.command == "ping") return shell::Reply::success("pong");
    return std::nullopt;
  };
  const GateHandler builtin = [](const shell::InvokeCall& c) -> std::optional<shell::Reply> {
    if (c.command == "shell:window.is_fullscreen") return shell::Reply::success("builtin ran");
    return std::nullopt;
  };
  const std::vector<GateCase> cases{
      {"program from main", "ping", "main", "https://pos.norvo.app/", true, "pong"},
      {"program from splash", "ping", "splash", "splash://index", true, "pong"},
      {"program from any origin", "ping", "main", "https://evil.invalid/", true, "pong"},
      {"unknown program", "Ping", "main", "https://pos.norvo.app/", false,
       "Command Ping not found"},
      {"unknown program with spaces", " ping", "main", "https://pos.norvo.app/", false,
       "Command  ping not found"},
      {"granted local main", "shell:window.is_fullscreen", "main", "https://pos.norvo.app/x", true,
       "builtin ran"},
      {"granted from dev server", "shell:window.is_fullscreen", "main",
       "http://localhost:8081/index.html", true, "builtin ran"},
      {"refused from splash", "shell:window.is_fullscreen", "splash", "splash://index", false,
       "Command shell:window.is_fullscreen not allowed by ACL"},
      {"refused other localhost port", "shell:window.is_fullscreen", "main",
       "http://localhost:8082/", false, "Command shell:window.is_fullscreen not allowed by ACL"},
      {"refused plain http POS", "shell:window.is_fullscreen", "main", "http://pos.norvo.app/",
       false, "Command shell:window.is_fullscreen not allowed by ACL"},
      {"refused foreign origin", "shell:window.is_fullscreen", "main", "https://evil.invalid/",
       false, "Command shell:window.is_fullscreen not allowed by ACL"},
      {"ungranted built-in", "shell:window.set_fullscreen", "main", "https://pos.norvo.app/", false,
       "Command shell:window.set_fullscreen not allowed by ACL"},
      {"unknown built-in", "shell:nothing.here", "main", "https://pos.norvo.app/", false,
       "Command shell:nothing.here not allowed by ACL"},
      {"granted but not implemented", "shell:tray.new", "main", "https://pos.norvo.app/", false,
       "Command shell:tray.new not supported"},
  };
  for (const auto& c : cases) {
    shell::InvokeCall call{c.command, nlohmann::json::object(), c.window, c.window, c.url};
    std::ostringstream diag;
    const auto reply = gate_call(gate, call, key, program, builtin, diag);
    ASSERT_TRUE(reply.has_value()) << c.name;
    EXPECT_EQ(reply->ok, c.ok) << c.name;
    EXPECT_EQ(reply->value, c.value) << c.name;
    EXPECT_TRUE(diag.str().empty()) << c.name;
  }
}

TEST(GateCall, WebviewPatternGrantsToo) {
  AppConfig config = test_config();
  config.access["shell:app.version"] = {{AccessGrant::Origin::Local, "", {}, {"viewer"}}};
  const std::string key = "k1";
  shell::InvokeCall call{"shell:app.version", nlohmann::json(), "other", "viewer",
                         "https://pos.norvo.app/"};
  std::ostringstream diag;
  const auto builtin = [](const shell::InvokeCall&) -> std::optional<shell::Reply> {
    return shell::Reply::success(1);
  };
  auto reply = gate_call({&config, key, kSchemes}, call, key, nullptr, builtin, diag);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok);
  call.webview_label = "viewer2";
  reply = gate_call({&config, key, kSchemes}, call, key, nullptr, builtin, diag);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
}

TEST(GateCall, WrongKeyIsDroppedWithOneLineWithoutKeys) {
  const AppConfig config = test_config();
  const std::string key = "0123456789abcdef0123456789abcdef";
  const GateContext gate{&config, key, kSchemes};
  int ran = 0;
  const GateHandler handler = [&](const shell::InvokeCall&) -> std::optional<shell::Reply> {
    ++ran;
    return shell::Reply::success(nullptr);
  };
  for (const std::string bad : {"", "fedcba9876543210fedcba9876543210", "0123456789abcdef"}) {
    for (const std::string cmd : {"ping", "shell:window.is_fullscreen"}) {
      shell::InvokeCall call{cmd, nlohmann::json::object(), "main", "main",
                             "https://pos.norvo.app/"};
      std::ostringstream diag;
      EXPECT_FALSE(gate_call(gate, call, bad, handler, handler, diag).has_value());
      const std::string line = diag.str();
      EXPECT_NE(line.find("invocation key"), std::string::npos);
      EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
      EXPECT_EQ(line.find(key), std::string::npos);
      if (!bad.empty()) {
        EXPECT_EQ(line.find(bad), std::string::npos);
      }
    }
  }
  EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace norvo::commands
