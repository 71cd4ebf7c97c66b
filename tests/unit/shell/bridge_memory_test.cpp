// Reading page messages needs memory in proportion to what they hold, and a message that cannot
// get its memory gets a failure reply while the process goes on. This binary counts every
// allocation through its own operator new, which can also refuse past an armed budget.

#include <gtest/gtest.h>
#include <malloc.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "shell/bridge.hpp"
#include "shell/message_parts.hpp"

namespace {

std::atomic<std::size_t> g_in_use{0};
std::atomic<std::size_t> g_peak{0};
std::atomic<std::size_t> g_budget{0};  // 0: no budget

void* counted_alloc(std::size_t size) {
  const std::size_t budget = g_budget.load();
  if (budget != 0 && g_in_use.load() + size > budget) throw std::bad_alloc();
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = g_in_use += malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  g_in_use -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
  return counted_alloc(size);
}
void* operator new[](std::size_t size) {
  return counted_alloc(size);
}
void operator delete(void* p) noexcept {
  counted_free(p);
}
void operator delete[](void* p) noexcept {
  counted_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  counted_free(p);
}

namespace norvo::shell {
namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";
const CallSource kSource{"main", "main", "https://pos.example/"};

/// Answers every call with the number of bytes or the size of the payload's text.
CallTarget sizing_gate() {
  return {[](std::string_view k) { return k == kKey; },
          [](const InvokeCall& call) -> Reply {
            if (call.payload.is_bytes()) return Reply::success(call.payload.bytes().size());
            return Reply::success(call.payload.json().text().size());
          }};
}

std::string message(const std::string& payload) {
  return "{\"key\":\"" + kKey + "\",\"cmd\":\"ping\",\"payload\":" + payload + "}";
}

/// `{"json":[{},{},...]}` of about `size` bytes: the message that once built a tree of 29 bytes
/// per byte.
std::string empty_objects(std::size_t size) {
  std::string array = "[{}";
  array.reserve(size + 16);
  while (array.size() < size) array += ",{}";
  return message("{\"json\":" + array + "]}");
}

/// `{"bytes":[255,255,...]}` with `count` values.
std::string byte_values(std::size_t count) {
  std::string array = "[255";
  array.reserve(4 * count + 16);
  for (std::size_t i = 1; i < count; ++i) array += ",255";
  return message("{\"bytes\":" + array + "]}");
}

/// Peak of allocated bytes while `text` is handled, above what was in use before.
std::size_t peak_while_handling(const std::string& text, std::optional<std::string>& reply) {
  const std::size_t before = g_in_use.load();
  g_peak = before;
  reply = handle_message(text, kSource, sizing_gate());
  return g_peak.load() - before;
}

TEST(BridgeMemory, ReadingNeedsMemoryInProportionToTheMessage) {
  constexpr std::size_t kSize = std::size_t{16} << 20;
  struct Case {
    const char* name;
    std::string text;
    std::string reply;
    double most_per_byte;  // allocated bytes per message byte, at most
  };
  const std::string objects = empty_objects(kSize);
  const std::string bytes = byte_values(kSize / 4);
  const std::size_t objects_payload = objects.size() - message("{\"json\":}").size();
  // The JSON payload is read where it is in the message; bytes are one byte each (a quarter of
  // their text).
  const Case cases[] = {
      {"16 MiB of empty objects", objects, "{\"ok\":" + std::to_string(objects_payload) + "}",
       0.05},
      {"16 MiB of byte values", bytes, "{\"ok\":" + std::to_string(kSize / 4) + "}", 0.55},
  };
  for (const Case& c : cases) {
    std::optional<std::string> reply;
    const std::size_t peak = peak_while_handling(c.text, reply);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(*reply, c.reply) << c.name;
    EXPECT_LE(static_cast<double>(peak), c.most_per_byte * static_cast<double>(c.text.size()))
        << c.name << ": " << peak << " bytes for " << c.text.size();
  }
}

/// `text` in 1 MiB parts, as a large call reaches the client.
std::vector<std::string> parts_of(const std::string& text) {
  constexpr std::size_t kPart = std::size_t{1} << 20;
  std::vector<std::string> out;
  for (std::size_t at = 0, index = 0; at < text.size(); at += kPart, ++index) {
    const bool last = at + kPart >= text.size();
    out.push_back("{\"key\":\"" + kKey + "\",\"part\":\"1\",\"bytes\":" +
                  std::to_string(text.size()) + ",\"index\":" + std::to_string(index) +
                  ",\"last\":" + (last ? "true" : "false") + "}\n" + text.substr(at, kPart));
  }
  return out;
}

/// The replies to `parts` in turn, up to the first that is not a request for the next.
std::vector<std::string> send(MessageParts& joiner, const std::vector<std::string>& parts) {
  std::vector<std::string> replies;
  replies.reserve(parts.size());
  for (const auto& sent : parts) {
    replies.push_back(
        joiner.take(read_part(sent).value(), kSource, sizing_gate(), {}).value_or("dropped"));
    if (replies.back() != kNextPart) break;
  }
  return replies;
}

TEST(BridgeMemory, AMessageThatCannotGetItsMemoryGetsAFailureAndTheNextCallIsAnswered) {
  const std::string big = empty_objects(std::size_t{4} << 20);
  const std::string bytes = byte_values(std::size_t{1} << 20);
  const std::string refused = "{\"err\":\"invalid bridge message: not enough memory to read it\"}";
  // Room for a little, not for the bytes or for the joined parts.
  const auto tight = [] { g_budget = g_in_use.load() + (std::size_t{256} << 10); };
  tight();
  const auto reply = handle_message(bytes, kSource, sizing_gate());
  g_budget = 0;
  EXPECT_EQ(reply, refused);
  EXPECT_EQ(handle_message(message("{}"), kSource, sizing_gate()), "{\"ok\":2}");
  EXPECT_TRUE(handle_message(bytes, kSource, sizing_gate()).value_or("").starts_with("{\"ok\":"));

  MessageParts joiner;
  const auto parts = parts_of(big);
  tight();
  const auto replies = send(joiner, parts);
  g_budget = 0;
  EXPECT_EQ(replies, std::vector<std::string>{refused});
  EXPECT_TRUE(send(joiner, parts).back().starts_with("{\"ok\":"));
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

std::size_t address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(BridgeMemory, A64MiBMessageUnderAnAddressSpaceLimitIsAnsweredWithoutEndingTheProcess) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's shadow memory ignores RLIMIT_AS";
  const std::string text = empty_objects((std::size_t{64} << 20) - 200);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Less room than one copy of the message: reading it in place works; joining it from parts
    // must fail alone.
    const auto parts = parts_of(text);
    const rlimit cap{address_space_in_use() + (std::size_t{32} << 20), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(3);
    MessageParts joiner;
    std::string out = handle_message(text, kSource, sizing_gate()).value_or("dropped");
    out += "\n" + send(joiner, parts).back();
    out += "\n" + handle_message(message("{}"), kSource, sizing_gate()).value_or("dropped");
    if (::write(fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) ::_exit(4);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << out;
  EXPECT_EQ(out, "{\"ok\":" + std::to_string(text.size() - message("{\"json\":}").size()) +
                     "}\n{\"err\":\"invalid bridge message: not enough memory to read it\"}\n"
                     "{\"ok\":2}");
}

}  // namespace
}  // namespace norvo::shell
