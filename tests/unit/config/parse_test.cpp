// parse_app_config on small inputs: what it accepts and the errors it names.

#include <gtest/gtest.h>

#include "lib/app_config.hpp"

namespace norvo {
namespace {

// Passes parse_app_config a configuration record, an access table and raw icon bytes, then checks
// either the parsed fields or the exact error text. record(), kAccess and kIcon together form a
// valid input. Each failing case spoils one of the three and keeps the other two valid, so the
// error has a single cause.
const std::string kIcon(4096, '\x7f');

// shell:app.name stands in both sets, with two grants in the first and one in the second, so it
// ends up with three while shell:window.title has two. Each grant gives either windows or
// webviews, which is enough to be accepted.
const char* kAccess = R"({"sets": [{"commands": ["shell:app.name", "shell:window.title"],
  "grants": [{"origin": "local", "windows": ["main"]},
             {"origin": "remote", "pattern": "https://a.test", "windows": ["main", "other"]}]},
  {"commands": ["shell:app.name"], "grants": [{"origin": "remote", "pattern": "http://b.test",
   "webviews": ["w"]}]}]})";

// window_extra is pasted inside the window object after inner_size, so it has to start with a
// comma. origin is pasted unescaped into both pos_origin and frontend_location, so a quote or
// backslash in it would break the JSON.
std::string record(const std::string& window_extra = "",
                   const std::string& origin = "https://shop.example:8443") {
  return R"({"product": {"name": "N", "version": "1", "identifier": "i", "package_name": "p",
    "authors": "a", "description": "d"}, "pos_origin": ")" +
         origin + R"(", "frontend_location": ")" + origin +
         R"(/", "windows": [{"label": "main", "inner_size": {"width": 10, "height": 20})" +
         window_extra + R"(}], "csp": [["default-src", "'self'"], ["object-src", "'none'"]]})";
}

TEST(ParseAppConfig, MinimalRecordTakesDefaultsForOmittedSettings) {
  auto r = parse_app_config(record(), kAccess, kIcon);
  ASSERT_TRUE(r.ok()) << r.error();
  // The default origin carries port 8443 to show that the host is stored without it.
  EXPECT_EQ(r->pos_host, "shop.example");
  // Each pair is joined by a space and the directives by "; ", with nothing after the last.
  EXPECT_EQ(r->csp, "default-src 'self'; object-src 'none'");
  const WindowConfig& w = r->windows.at(0);
  EXPECT_EQ(w.inner_size.width, 10);
  EXPECT_EQ(w.inner_size.height, 20);
  // These two default to on, so a window that wants them off has to say so in its record.
  EXPECT_TRUE(w.create);
  EXPECT_TRUE(w.decorations);
  EXPECT_FALSE(w.user_agent);
}

TEST(ParseAppConfig, AccessSetsAccumulateGrantsPerName) {
  auto r = parse_app_config(record(), kAccess, kIcon);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->access.size(), 2u);
  const auto& name = r->access.at("shell:app.name");
  ASSERT_EQ(name.size(), 3u);
  // Grants keep the order of the sets: indexes 0 and 1 come from the first set, index 2 from the
  // second.
  EXPECT_EQ(name[1].windows, (std::vector<std::string>{"main", "other"}));
  EXPECT_EQ(name[2].remote_pattern, "http://b.test");
  EXPECT_EQ(name[2].webviews, std::vector<std::string>{"w"});
  EXPECT_EQ(r->access.at("shell:window.title").size(), 2u);
}

TEST(ParseAppConfig, ErrorsNameWhatIsWrong) {
  struct Case {
    std::string config;
    std::string access;
    std::string icon;
    std::string error;
  };
  // Fields are config, access, icon and expected error. The errors give the path to the faulty
  // value with zero-based indexes, and the near misses are small: a misspelt key, an origin
  // without a scheme, an icon one byte short.
  const Case cases[] = {
      {"{", kAccess, kIcon, "norvo-pos.conf.json: not valid JSON"},
      {record(R"(, "fulscreen": true)"), kAccess, kIcon,
       "config.windows[0].fulscreen: unknown setting"},
      {record(R"(, "fullscreen": "yes")"), kAccess, kIcon,
       "config.windows[0].fullscreen: expected true or false"},
      {record(R"(, "user_agent": 5)"), kAccess, kIcon,
       "config.windows[0].user_agent: expected a string or null"},
      {record(R"(, "position": {"x": 1})"), kAccess, kIcon,
       "config.windows[0].position: expected {\"x\": number, \"y\": number} or null"},
      {record("", "pos.example"), kAccess, kIcon, "pos_origin: not an origin: pos.example"},
      {record("", "https://pos.example/app"), kAccess, kIcon,
       "pos_origin: not an origin (no path, query or user info allowed): "
       "https://pos.example/app"},
      {record(), kAccess, std::string(4095, 'x'),
       "default icon: expected 4096 bytes of 32x32 RGBA, got 4095"},
      {record(), "[]", kIcon, "access: expected an object"},
      {record(),
       R"({"sets": [{"commands": ["x"], "grants": [{"origin": "lan", "windows": ["m"]}]}]})", kIcon,
       "access.sets[0].grants[0].origin: expected \"local\" or \"remote\""},
      {record(),
       R"({"sets": [{"commands": ["x"], "grants": [{"origin": "remote", "windows": ["m"]}]}]})",
       kIcon, "access.sets[0].grants[0].pattern: missing"},
      {record(), R"({"sets": [{"commands": ["x"], "grants": [{"origin": "local"}]}]})", kIcon,
       "access.sets[0].grants[0]: a grant names at least one window or web view"},
  };
  for (const Case& c : cases) {
    auto r = parse_app_config(c.config, c.access, c.icon);
    // Input that is wrongly accepted ends the test, as there is no error to read. A wrong text
    // only fails its own case and the loop goes on.
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace norvo
