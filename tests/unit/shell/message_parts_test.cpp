// A large call in parts: joined, the parts give the reply of the whole message; a part that does
// not follow, a call over the size limit and a call whose memory cannot be had each end the call
// at once with a failure, and the window's next call is answered.
#include "shell/message_parts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace norvo::shell {
namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";
const CallSource kSource{"main", "main", "https://pos.example/"};

/// Answers with the size of the payload's text.
const CallTarget kSizing{
    [](std::string_view k) { return k == kKey; },
    [](const InvokeCall& call) { return Reply::success(call.payload.json().text().size()); }};

std::string message(const std::string& data) {
  return "{\"key\":\"" + kKey + "\",\"cmd\":\"ping\",\"payload\":{\"json\":{\"data\":\"" + data +
         "\"}}}";
}

/// `text` in parts of `size` bytes, written as the transport half writes them.
std::vector<std::string> parts(const std::string& text, std::size_t size,
                               const std::string& id = "1") {
  std::vector<std::string> out;
  for (std::size_t at = 0, index = 0; at < text.size(); at += size, ++index) {
    const bool last = at + size >= text.size();
    out.push_back("{\"key\":\"" + kKey + "\",\"part\":\"" + id + "\",\"bytes\":" +
                  std::to_string(text.size()) + ",\"index\":" + std::to_string(index) +
                  ",\"last\":" + (last ? "true" : "false") + "}\n" + text.substr(at, size));
  }
  return out;
}

/// The replies to `texts` in turn, each read as a part.
std::vector<std::string> send(MessageParts& joiner, const std::vector<std::string>& texts,
                              const BridgeLimits& limits = {}) {
  std::vector<std::string> replies;
  for (const auto& text : texts) {
    const auto part = read_part(text);
    if (!part) {
      replies.push_back("<not a part>");
      continue;
    }
    replies.push_back(joiner.take(*part, kSource, kSizing, limits).value_or("<dropped>"));
  }
  return replies;
}

TEST(MessageParts, JoinedPartsGetTheReplyOfTheWholeMessage) {
  const std::string ascii = message(std::string(10000, 'x'));
  const std::string utf8 = message("\xC3\xB1\xE2\x82\xAC\xF0\x9F\x98\x80" + std::string(300, 'y'));
  for (const auto& [text, size] : {std::pair{ascii, std::size_t{4096}},
                                   {ascii, ascii.size()},
                                   {utf8, std::size_t{7}},
                                   {utf8, std::size_t{1}}}) {
    MessageParts joiner;
    const auto replies = send(joiner, parts(text, size));
    const auto whole = handle_message(text, kSource, kSizing);
    ASSERT_TRUE(whole);
    std::vector<std::string> expected(replies.size() - 1, std::string(kNextPart));
    expected.push_back(*whole);
    EXPECT_EQ(replies, expected) << "parts of " << size;
  }
}

TEST(MessageParts, APartThatCannotBeTakenEndsItsCallAtOnceAndTheNextCallIsAnswered) {
  const std::string text = message(std::string(1000, 'x'));
  const auto good = parts(text, 300);
  const std::string refused = "{\"err\":\"invalid bridge message: ";
  struct Case {
    const char* name;
    std::vector<std::string> sent;
    std::size_t max_bytes;
    std::size_t room;
    std::string last_reply;
  };
  std::string understated = good[0];
  understated.replace(understated.find(",\"bytes\":") + 9, 4, "10");
  auto skipped = good;
  skipped.erase(skipped.begin() + 1);
  auto other_call = good;
  other_call[1] = parts(text, 300, "2")[1];
  const Case cases[] = {
      {"declared larger than the limit", {good[0]}, 999, 0, refused + "larger than 999 bytes\"}"},
      {"more text than declared, past the limit",
       {understated, good[1], good[2], good[3]},
       1000,
       0,
       refused + "larger than 1000 bytes\"}"},
      {"a part skipped", {skipped[0], skipped[1]}, 64 << 20, 0, refused + "a part out of order\"}"},
      {"a part of another call",
       {other_call[0], other_call[1]},
       64 << 20,
       0,
       refused + "a part out of order\"}"},
      {"a first part missing", {good[1]}, 64 << 20, 0, refused + "a part out of order\"}"},
      {"no address space for the parts to come",
       {good[0]},
       64 << 20,
       std::size_t{1} << 62,
       refused + "not enough memory to read it\"}"},
      {"no memory for the whole message",
       {parts(text, 300)[0].replace(parts(text, 300)[0].find(",\"bytes\":") + 9, 4,
                                    std::to_string(std::size_t{1} << 60))},
       std::size_t{1} << 61,
       0,
       refused + "not enough memory to read it\"}"},
  };
  for (const Case& c : cases) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer's allocator ends the process on an impossible size instead of throwing.
    if (std::string_view(c.name) == "no memory for the whole message") continue;
#endif
    MessageParts joiner(c.room);
    const auto replies = send(joiner, c.sent, BridgeLimits{c.max_bytes, 128});
    EXPECT_EQ(replies.back(), c.last_reply) << c.name;
    if (c.room != 0) continue;  // this joiner never has the room
    const auto again = send(joiner, good);
    EXPECT_EQ(again.back(), handle_message(text, kSource, kSizing).value()) << c.name;
  }
}

TEST(MessageParts, AWholeMessageOrAnUnreadableHeaderIsNoPart) {
  const std::string header = "{\"key\":\"" + kKey + "\",\"part\":\"1\",\"bytes\":4,\"index\":0,";
  for (const std::string& text : std::vector<std::string>{
           message("a\\nb"), header + "\"last\":true}", header + "\"last\":1}\nabcd",
           header + "\"last\":true\nabcd",
           "{\"part\":\"1\",\"bytes\":4,\"index\":0,\"last\":true}\nab",
           header + "\"last\":true," + std::string(600, ' ') + "\"x\":1}\nabcd"}) {
    EXPECT_FALSE(read_part(text)) << text;
  }
  // The part views the message: the message outlives it.
  const std::string whole = header + "\"last\":true}\nab\ncd";
  const auto part = read_part(whole);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->key, kKey);
  EXPECT_EQ(part->text, "ab\ncd");
  EXPECT_TRUE(part->last);
}

}  // namespace
}  // namespace norvo::shell
