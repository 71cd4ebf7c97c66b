/*
 * Sends a table of command names and JSON arguments through path_builtin and compares each reply
 * with the expected value or failure text. The environment and the product identifier are fixed
 * before the table runs, because the directory rows expect paths built from them. After the table
 * come the calls that don't fit its shape: a bytes payload, which has to fail with its own text,
 * and two command names that have to get no reply at all.
 */
#include "shell/builtin_path.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace norvo::shell {
namespace {

// `command` is just the last part of the name; the loop puts "shell:path." in front, so "join" is
// sent as "shell:path.join".
struct Case {
  std::string command;
  nlohmann::json args;
  bool ok;
  nlohmann::json value;  // the value of a success; the text of a failure when not null
};

TEST(PathBuiltin, Table) {
  // The last argument 1 overwrites a value inherited from the session. Without it the directory
  // rows would depend on the machine that runs them.
  setenv("HOME", "/home/cajero", 1);
  setenv("XDG_DATA_HOME", "/srv/data", 1);
  setenv("TMPDIR", "/var/tmp", 1);
  AppConfig config;
  // Becomes the last part of the appData row: /srv/data plus this gives
  // /srv/data/com.norvo.pos.app.
  config.product.identifier = "com.norvo.pos.app";
  using J = nlohmann::json;
  const std::vector<Case> cases{
      {"join", J{{"paths", {"a", "b/../c", "", "d.txt"}}}, true, "a/c/d.txt"},
      {"join", J{{"paths", {"/x", "y/"}}}, true, "/x/y"},
      {"join", J{{"paths", "a"}}, false,
       "invalid args `paths` for command `shell:path.join`: invalid type: string \"a\", "
       "expected a sequence"},
      {"join", J{{"paths", {"a", 1}}}, false,
       "invalid args `paths` for command `shell:path.join`: invalid type: integer `1`, "
       "expected a string"},
      {"join", J::object(), false,
       "invalid args `paths` for command `shell:path.join`: command shell:path.join missing "
       "required key paths"},
      {"normalize", J{{"path", nullptr}}, false,
       "invalid args `path` for command `shell:path.normalize`: invalid type: null, expected a "
       "string"},
      {"normalize", J{{"path", "/a/./b/../c/"}}, true, "/a/c"},
      {"normalize", J{{"path", ""}}, true, "."},
      {"dirname", J{{"path", "/a/b/c.txt"}}, true, "/a/b"},
      {"dirname", J{{"path", "c.txt"}}, true, "."},
      {"dirname", J{{"path", "/"}}, false, nullptr},
      {"basename", J{{"path", "/a/b/c.txt"}}, true, "c.txt"},
      {"basename", J{{"path", "/a/b/c.txt"}, {"ext", ".txt"}}, true, "c"},
      {"basename", J{{"path", "/a/b/c.txt"}, {"ext", nullptr}}, true, "c.txt"},
      {"basename", J{{"path", "/a/b/c.txt"}, {"ext", 3}}, false,
       "invalid args `ext` for command `shell:path.basename`: invalid type: integer `3`, "
       "expected a string"},
      {"basename", J{{"path", "/"}}, false, nullptr},
      {"extname", J{{"path", "/a/b/c.tar.gz"}}, true, "gz"},
      {"extname", J{{"path", "/a/b/c"}}, false, nullptr},
      {"is_absolute", J{{"path", "/a"}}, true, true},
      {"is_absolute", J{{"path", "a"}}, true, false},
      {"resolve", J{{"paths", {"/a", "b", "../c"}}}, true, "/a/c"},
      {"resolve_directory", J{{"directory", "appData"}}, true, "/srv/data/com.norvo.pos.app"},
      {"resolve_directory", J{{"directory", "home"}, {"path", "x/y"}}, true, "/home/cajero/x/y"},
      {"resolve_directory", J{{"directory", "temp"}}, true, "/var/tmp"},
      {"resolve_directory", J{{"directory", "home"}, {"path", false}}, false,
       "invalid args `path` for command `shell:path.resolve_directory`: invalid type: boolean "
       "`false`, expected a string"},
      {"resolve_directory", J{{"directory", "nowhere"}}, false, nullptr},
      {"resolve_directory", J::object(), false, nullptr},
  };
  for (const auto& c : cases) {
    const auto reply = path_builtin("shell:path." + c.command, c.args, config);
    // The lines below dereference the reply, so an empty one has to end the test here. The EXPECT
    // checks let the remaining rows run after a mismatch.
    ASSERT_TRUE(reply.has_value()) << c.command;
    EXPECT_EQ(reply->ok, c.ok) << c.command << " " << c.args.dump();
    if (c.ok || !c.value.is_null()) {
      EXPECT_EQ(reply->value, c.value) << c.command << " " << c.args.dump();
    } else {
      // A failing row with a null value, such as dirname of "/", leaves the wording open and asks
      // just for a string.
      EXPECT_TRUE(reply->value.is_string());
    }
  }
  // A bytes payload carries no named arguments.
  const auto bytes = path_builtin("shell:path.normalize", std::vector<std::uint8_t>{1}, config);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->value,
            "invalid args `path` for command `shell:path.normalize`: command shell:path.normalize "
            "expected a value for key path but the IPC call used a bytes payload");
  // An empty optional is not the same as a failed reply: it is expected for an unlisted name under
  // the right prefix, and for `join` under another prefix.
  EXPECT_FALSE(path_builtin("shell:path.chmod", J::object(), config).has_value());
  EXPECT_FALSE(path_builtin("shell:window.join", J{{"paths", {"a"}}}, config).has_value());
}

}  // namespace
}  // namespace norvo::shell
