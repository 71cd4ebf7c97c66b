#include "shell/builtin_path.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace norvo::shell {
namespace {

struct Case {
  std::string command;
  nlohmann::json args;
  bool ok;
  nlohmann::json value;  // checked for successful cases
};

TEST(PathBuiltin, Table) {
  setenv("HOME", "/home/cajero", 1);
  setenv("XDG_DATA_HOME", "/srv/data", 1);
  setenv("TMPDIR", "/var/tmp", 1);
  AppConfig config;
  config.product.identifier = "com.norvo.pos.app";
  using J = nlohmann::json;
  const std::vector<Case> cases{
      {"join", J{{"paths", {"a", "b/../c", "", "d.txt"}}}, true, "a/c/d.txt"},
      {"join", J{{"paths", {"/x", "y/"}}}, true, "/x/y"},
      {"join", J{{"paths", "a"}}, false, nullptr},
      {"join", J{{"paths", {"a", 1}}}, false, nullptr},
      {"normalize", J{{"path", "/a/./b/../c/"}}, true, "/a/c"},
      {"normalize", J{{"path", ""}}, true, "."},
      {"dirname", J{{"path", "/a/b/c.txt"}}, true, "/a/b"},
      {"dirname", J{{"path", "c.txt"}}, true, "."},
      {"dirname", J{{"path", "/"}}, false, nullptr},
      {"basename", J{{"path", "/a/b/c.txt"}}, true, "c.txt"},
      {"basename", J{{"path", "/a/b/c.txt"}, {"ext", ".txt"}}, true, "c"},
      {"basename", J{{"path", "/"}}, false, nullptr},
      {"extname", J{{"path", "/a/b/c.tar.gz"}}, true, "gz"},
      {"extname", J{{"path", "/a/b/c"}}, false, nullptr},
      {"is_absolute", J{{"path", "/a"}}, true, true},
      {"is_absolute", J{{"path", "a"}}, true, false},
      {"resolve", J{{"paths", {"/a", "b", "../c"}}}, true, "/a/c"},
      {"resolve_directory", J{{"directory", "appData"}}, true, "/srv/data/com.norvo.pos.app"},
      {"resolve_directory", J{{"directory", "home"}, {"path", "x/y"}}, true, "/home/cajero/x/y"},
      {"resolve_directory", J{{"directory", "temp"}}, true, "/var/tmp"},
      {"resolve_directory", J{{"directory", "nowhere"}}, false, nullptr},
      {"resolve_directory", J::object(), false, nullptr},
  };
  for (const auto& c : cases) {
    const auto reply = path_builtin(c.command, c.args, config);
    ASSERT_TRUE(reply.has_value()) << c.command;
    EXPECT_EQ(reply->ok, c.ok) << c.command << " " << c.args.dump();
    if (c.ok) {
      EXPECT_EQ(reply->value, c.value) << c.command << " " << c.args.dump();
    } else {
      EXPECT_TRUE(reply->value.is_string());
    }
  }
  EXPECT_FALSE(path_builtin("chmod", J::object(), config).has_value());
}

}  // namespace
}  // namespace norvo::shell
