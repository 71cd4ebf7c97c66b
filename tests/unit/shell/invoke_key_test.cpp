/*
 * Checks that an invoke key is 32 lowercase hex digits and differs between calls, and that of the
 * bridge's two scripts the transport one embeds the key while the page one defines the API without
 * it.
 */
#include "shell/invoke_key.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace norvo::shell {
namespace {

TEST(InvokeKey, Is128RandomBitsInHexAndDiffersEachTime) {
  auto a = make_invoke_key();
  auto b = make_invoke_key();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(*a, *b);
}

TEST(InvokeKey, TransportScriptHoldsTheKeyInsideItsClosureOnly) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  const std::string script = bridge_transport_script(key);
  EXPECT_EQ(script.find("@NORVO_INVOKE_KEY@"), std::string::npos);
  const auto at = script.find(key);
  ASSERT_NE(at, std::string::npos);
  // Searching on from one past the first hit makes a second copy of the key anywhere in the script
  // fail the test.
  EXPECT_EQ(script.find(key, at + 1), std::string::npos);
  EXPECT_LT(script.find("(function"), at);
  // The page's API is the other half's; this one defines no global.
  EXPECT_EQ(script.find("__NORVO_IPC__"), std::string::npos);
}

TEST(InvokeKey, PageScriptDefinesTheApiAndHoldsNoKey) {
  const std::string script = bridge_page_script();
  EXPECT_NE(script.find("__NORVO_IPC__"), std::string::npos);
  EXPECT_EQ(script.find("@NORVO_INVOKE_KEY@"), std::string::npos);
  EXPECT_EQ(script.find("messageHandlers"), std::string::npos);
}

}  // namespace
}  // namespace norvo::shell
