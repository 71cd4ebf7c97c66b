/*
 * Checks who may call a built-in command, in three layers. classify_origin sorts a page address
 * into local or remote by comparing it with the frontend address and the program's own schemes,
 * and remote_pattern_matches compares an address with the origin written in a grant. call_granted
 * is then tested on a whole call, where command, window or webview label, and page address must
 * fit one grant together. Most checks are table rows whose failure message names the address or
 * the case, so a new rule usually needs just a new row.
 */
#include "commands/gate.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace norvo::commands {
namespace {

// Schemes whose pages count as local although they do not share the frontend's origin.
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
  // The port is part of the origin, so 8081 and 8082 on the same host are different callers.
  EXPECT_EQ(classify_origin("http://localhost:8081/x", "http://localhost:8081/", kSchemes),
            CallOrigin::Local);
  EXPECT_EQ(classify_origin("http://localhost:8082/x", "http://localhost:8081/", kSchemes),
            CallOrigin::Remote);
  EXPECT_EQ(classify_origin("http://[::1]:8081/", "http://[::1]:8081/", kSchemes),
            CallOrigin::Local);
  // Hosts are compared after parsing, not as text: 0:0::1 and ::1 are the same IPv6 address.
  EXPECT_EQ(classify_origin("http://[0:0::1]:8081/", "http://[::1]:8081/", kSchemes),
            CallOrigin::Local);
  // In 0x7f.1 the first part is hexadecimal 127 and the last part fills the remaining three bytes,
  // which gives 127.0.0.1.
  EXPECT_EQ(classify_origin("http://0x7f.1:8081/", "http://127.0.0.1:8081/", kSchemes),
            CallOrigin::Local);
  // The page address has an upper-case B and a UTF-8 u with umlaut, and the frontend has the
  // Punycode form of the same host. The literal is split after \xBC because the c that follows is
  // a hexadecimal digit and would be read as part of the escape.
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
  // A pattern is an origin, so path, query and fragment of the address are ignored. Patterns
  // without a usable origin match nothing: about:blank does not even match itself, since its
  // origin is opaque.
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

AppConfig test_config() {
  AppConfig c;
  c.frontend_location = std::string(kFrontend);
  c.pos_origin = "https://pos.norvo.app";
  // A local grant needs no address pattern, while a remote one carries the origin it stands for.
  // The third grant lets the development server through on port 8081 alone.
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

struct GrantCase {
  std::string name;
  std::string command;
  std::string window;
  std::string url;
  bool granted;
};

TEST(CallGranted, Table) {
  const AppConfig config = test_config();
  const shell::AccessContext context{&config, kSchemes};
  // The splash row has a local origin and is still refused, because its label is not main.
  // set_fullscreen is refused from a good window and origin because the configuration has no entry
  // for it.
  const std::vector<GrantCase> cases{
      {"granted local main", "shell:window.is_fullscreen", "main", "https://pos.norvo.app/x", true},
      {"granted from dev server", "shell:window.is_fullscreen", "main",
       "http://localhost:8081/index.html", true},
      {"refused from splash", "shell:window.is_fullscreen", "splash", "splash://index", false},
      {"refused other localhost port", "shell:window.is_fullscreen", "main",
       "http://localhost:8082/", false},
      {"refused plain http POS", "shell:window.is_fullscreen", "main", "http://pos.norvo.app/",
       false},
      {"refused foreign origin", "shell:window.is_fullscreen", "main", "https://evil.invalid/",
       false},
      {"ungranted built-in", "shell:window.set_fullscreen", "main", "https://pos.norvo.app/",
       false},
      {"unknown built-in", "shell:nothing.here", "main", "https://pos.norvo.app/", false},
  };
  for (const auto& c : cases) {
    // The table has one label per case, used here for both the window and the webview. The next
    // test tells the two apart.
    const shell::InvokeCall call{c.command, {}, c.window, c.window, c.url};
    EXPECT_EQ(call_granted(context, call), c.granted) << c.name;
  }
  // This call would be granted with the configuration above, so the refusal comes from the null
  // configuration alone.
  EXPECT_FALSE(call_granted({nullptr, kSchemes},
                            {"shell:app.version", {}, "main", "main", "https://pos.norvo.app/"}));
}

TEST(CallGranted, WebviewPatternGrantsToo) {
  AppConfig config = test_config();
  // Replaces the three grants of this command with a single one that lists no window and one
  // webview, so the window label other cannot be what grants the call.
  config.access["shell:app.version"] = {{AccessGrant::Origin::Local, "", {}, {"viewer"}}};
  shell::InvokeCall call{"shell:app.version", {}, "other", "viewer", "https://pos.norvo.app/"};
  EXPECT_TRUE(call_granted({&config, kSchemes}, call));
  // The pattern has to match the whole label: viewer does not cover viewer2.
  call.webview_label = "viewer2";
  EXPECT_FALSE(call_granted({&config, kSchemes}, call));
}

}  // namespace
}  // namespace norvo::commands
