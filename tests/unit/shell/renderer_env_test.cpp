// The variable that keeps WebKit from probing GL for its DMA-BUF channel: set when absent, a
// value the user set is kept as it is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "lib/env.hpp"
#include "shell/gtk/compat.hpp"

namespace norvo::shell::gtk {
namespace {

constexpr const char* kVariable = "WEBKIT_DISABLE_DMABUF_RENDERER";

TEST(DmabufRendererVariable, SetWhenAbsentAndTheUsersValueKept) {
  const std::optional<std::string> before = get_env(kVariable);
  struct Case {
    std::optional<std::string> user;
    std::string want;
  };
  const Case cases[] = {{std::nullopt, "1"}, {"0", "0"}, {"", ""}, {"1", "1"}};
  for (const Case& c : cases) {
    if (c.user) {
      ASSERT_TRUE(set_env(kVariable, *c.user).ok());
    } else {
      ::unsetenv(kVariable);
    }
    ASSERT_TRUE(compat::skip_dmabuf_renderer().ok()) << c.user.value_or("<absent>");
    EXPECT_EQ(get_env(kVariable), c.want) << c.user.value_or("<absent>");
  }
  if (before) {
    ASSERT_TRUE(set_env(kVariable, *before).ok());
  } else {
    ::unsetenv(kVariable);
  }
}

}  // namespace
}  // namespace norvo::shell::gtk
