// The real size bound of a page message: 64 MiB is read, one byte more is refused.
#include <gtest/gtest.h>

#include <string>

#include "shell/bridge.hpp"

namespace norvo::shell {
namespace {

TEST(BridgeMessageSlow, MessageOf64MiBIsReadOneByteMoreIsRefused) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  int calls = 0;
  const CallTarget gate{[&](std::string_view k) { return k == key; },
                        [&](const InvokeCall&) -> Reply {
                          ++calls;
                          return Reply::success("done");
                        }};
  const std::string head = "{\"key\":\"" + key + "\",\"cmd\":\"backup\",\"payload\":{\"json\":\"";
  const std::size_t limit = std::size_t{64} << 20;
  // The filler leaves room for the closing quote and two braces.
  std::string text = head + std::string(limit - head.size() - 3, 'x') + "\"}}";
  ASSERT_EQ(text.size(), limit);
  const CallSource source{"main", "main", "https://pos.example/"};
  EXPECT_EQ(handle_message(text, source, gate), "{\"ok\":\"done\"}");
  text.insert(head.size(), "x");
  EXPECT_EQ(handle_message(text, source, gate),
            "{\"err\":\"invalid bridge message: larger than 67108864 bytes\"}");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace norvo::shell
