// The bridge's native half without a display: key first, every right-key message answered once,
// bounds on size and nesting, lone surrogates, the reply envelope and the dropped-call line.
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include <random>
#include <variant>

#include <sstream>
#include <string>
#include <vector>

#include "shell/json_reader.hpp"

namespace norvo::shell {
namespace {

using nlohmann::json;

// Feeds raw page messages to handle_message and checks both results: the reply text and the calls
// that reach a RecordingGate. A message without the right key gives no reply, and one with it
// gives either the gate's reply or a failure with the reason. One test mutates messages at random
// and compares each answer with a slower reading made here, in which copy_and_parse repairs and
// parses the whole text and tree_call then picks out command and payload. The last tests exercise
// reply_envelope and DropLog on their own.
const std::string kKey = "0123456789abcdef0123456789abcdef";

/// A gate that accepts kKey and records every call that reaches it.
struct RecordingGate {
  std::vector<InvokeCall> calls;
  // The second function holds this, so the RecordingGate must outlive the CallTarget and must not
  // be moved while it is in use. Calls accumulate over all messages sent through the same object,
  // which is why the loops below make a new one for each case.
  CallTarget gate() {
    return {[](std::string_view k) { return k == kKey; },
            [this](const InvokeCall& c) -> Reply {
              calls.push_back(c);
              return Reply::success("done");
            }};
  }
};

// All three parts are pasted in without escaping. cmd is raw JSON and brings its own quotes, so a
// test can pass 7 to send a number as the command, or put escapes into the name.
std::string message(const std::string& key, const std::string& payload,
                    const std::string& cmd = "\"ping\"") {
  return "{\"key\":\"" + key + "\",\"cmd\":" + cmd + ",\"payload\":" + payload + "}";
}

// Depth 3 gives [[[]]], which is valid JSON, so a refusal can only come from the depth.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

const CallSource kSource{"main", "main", "https://pos.example/"};

std::string printable(const std::string& text) {
  std::string out;
  // The bytes are taken as unsigned char: where char is signed, 0xFF would otherwise be negative
  // and print as more than two hex digits.
  for (const unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

TEST(BridgeMessage, DroppedOnlyForAMissingOrWrongKeyWithoutReachingTheGate) {
  // The key counts only as a string member of the outermost object. Two cases nest 100,000 arrays,
  // one after the empty key and one before it: even then the result must be a silent drop and not
  // the nesting failure that a right key would earn.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"wrong key", message("00000000000000000000000000000000", "{\"json\":{}}")},
      {"empty key", message("", "{\"json\":{}}")},
      {"no key member", "{\"cmd\":\"ping\",\"payload\":{\"json\":{}}}"},
      {"key only inside the payload",
       "{\"cmd\":\"ping\",\"payload\":{\"json\":{\"key\":\"" + kKey + "\"}}}"},
      {"key not a string", "{\"key\":1,\"cmd\":\"ping\"}"},
      {"key one character longer", message(kKey + "0", "{}")},
      {"key far too long", message(std::string(100000, 'a'), "{}")},
      {"not an object", "[\"" + kKey + "\"]"},
      {"empty text", ""},
      {"attack: 100,000 nested arrays, empty key",
       message("", "{\"json\":" + nested(100000) + "}")},
      {"attack before the key", "{\"payload\":{\"json\":" + nested(100000) + "},\"key\":\"\"}"},
  };
  for (const auto& [name, text] : cases) {
    RecordingGate g;
    EXPECT_EQ(handle_message(text, kSource, g.gate()), std::nullopt) << name;
    EXPECT_TRUE(g.calls.empty()) << name;
  }
}

TEST(BridgeMessage, KeyIsFoundWhereverItStandsAndHoweverItIsWritten) {
  // The duplicate case puts the wrong key first, so stopping at the first match would drop it. In
  // the last case the bytes after the NUL are not JSON and must not spoil the message before it.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"first", message(kKey, "{\"json\":{}}")},
      {"last",
       "{\"cmd\":\"ping\",\"payload\":{\"json\":[{\"key\":\"x\"}]},\"key\":\"" + kKey + "\"}"},
      {"escaped member name", "{\"k\\u0065y\":\"" + kKey + "\",\"cmd\":\"ping\"}"},
      {"spaces around", " {\n \"key\" : \"" + kKey + "\" , \"cmd\" : \"ping\" } "},
      {"last duplicate wins", "{\"key\":\"bad\",\"cmd\":\"ping\",\"key\":\"" + kKey + "\"}"},
      {"a NUL byte after the message ends it",
       message(kKey, "{}") + std::string(1, '\0') + "[[\xFF not JSON"},
  };
  for (const auto& [name, text] : cases) {
    RecordingGate g;
    EXPECT_EQ(handle_message(text, kSource, g.gate()), "{\"ok\":\"done\"}") << name;
    ASSERT_EQ(g.calls.size(), 1u) << name;
    EXPECT_EQ(g.calls[0].command, "ping") << name;
  }
}

TEST(BridgeMessage, RightKeyMessageThatCannotBeReadGetsAFailureSayingWhy) {
  BridgeLimits small;
  small.max_bytes = 200;
  // Each row holds a name, the message, the limits and the reason expected after the common
  // prefix. Empty braces mean the default limits, which the 128-level reasons rely on. Where a
  // text is both malformed and too deep, the nesting is the reason given, even if the syntax error
  // comes first or the brackets stand after a NUL.
  const std::vector<std::tuple<std::string, std::string, BridgeLimits, std::string>> cases{
      {"attack with the right key",
       message(kKey, "{\"json\":" + nested(100000) + "}"),
       {},
       "nested deeper than 128 levels"},
      {"objects nested too deep",
       message(
           kKey, "{\"json\":" +
                     [] {
                       std::string s;
                       // Builds 200 objects inside one another, each the value of the member a, so
                       // that braces are shown to count like square brackets.
                       for (int i = 0; i < 200; ++i) s += "{\"a\":";
                       return s + "1" + std::string(200, '}');
                     }() +
                     "}"),
       {},
       "nested deeper than 128 levels"},
      {"too large", message(kKey, "{\"json\":\"" + std::string(300, 'x') + "\"}"), small,
       "larger than 200 bytes"},
      {"not JSON early, too deep later: the nesting is reported",
       message(kKey, "{\"json\":[1,,2," + nested(200) + "]}"),
       {},
       "nested deeper than 128 levels"},
      {"too deep after a NUL byte that ends the JSON text",
       message(kKey, "{}") + std::string(1, '\0') + nested(200),
       {},
       "nested deeper than 128 levels"},
      {"a repaired byte does not make JSON of a bad escape",
       message(kKey, "{\"json\":\"\\\xFF\"}"),
       {},
       "not valid JSON"},
      {"cut short after the key",
       "{\"key\":\"" + kKey + "\",\"cmd\":\"ping\",\"payl",
       {},
       "not valid JSON"},
      {"no command", "{\"key\":\"" + kKey + "\",\"payload\":{}}", {}, "no command name"},
      {"command not a string", message(kKey, "{}", "7"), {}, "no command name"},
      {"byte out of range",
       message(kKey, "{\"bytes\":[1,256]}"),
       {},
       "a bytes payload holds a value that is not an integer from 0 to 255"},
      {"byte negative",
       message(kKey, "{\"bytes\":[-1]}"),
       {},
       "a bytes payload holds a value that is not an integer from 0 to 255"},
  };
  for (const auto& [name, text, limits, why] : cases) {
    RecordingGate g;
    const auto reply = handle_message(text, kSource, g.gate(), limits);
    ASSERT_TRUE(reply) << name;
    // The reply is parsed before comparing, so the check covers its content and not its spacing or
    // escaping.
    EXPECT_EQ(json::parse(*reply), (json{{"err", "invalid bridge message: " + why}})) << name;
    EXPECT_TRUE(g.calls.empty()) << name;
  }
}

TEST(BridgeMessage, NestingUpToTheLimitPassesOneMoreFails) {
  BridgeLimits limits;
  limits.max_depth = 10;
  // The envelope and the payload object hold two levels.
  RecordingGate g;
  // 2 + 8 = 10 levels is exactly the limit; the next message has 2 + 9 = 11 and must fail.
  EXPECT_EQ(
      handle_message(message(kKey, "{\"json\":" + nested(8) + "}"), kSource, g.gate(), limits),
      "{\"ok\":\"done\"}");
  EXPECT_EQ(
      handle_message(message(kKey, "{\"json\":" + nested(9) + "}"), kSource, g.gate(), limits),
      "{\"err\":\"invalid bridge message: nested deeper than 10 levels\"}");
  // Brackets inside strings do not count.
  EXPECT_EQ(handle_message(message(kKey, "{\"json\":\"" + std::string(50, '[') + "\"}"), kSource,
                           g.gate(), limits),
            "{\"ok\":\"done\"}");
}

TEST(BridgeMessage, CallCarriesCommandPayloadAndSource) {
  RecordingGate g;
  // Four payload forms go through one gate and are checked by index below: JSON, bytes, an empty
  // payload object and no payload member. The last two must both arrive as an empty JSON object,
  // so a command need not tell them apart.
  ASSERT_TRUE(handle_message(message(kKey, "{\"json\":{\"port\":9100,\"b\":[1]}}", "\"print\""),
                             kSource, g.gate()));
  ASSERT_TRUE(handle_message(message(kKey, "{\"bytes\":[0,27,255]}"), kSource, g.gate()));
  ASSERT_TRUE(handle_message(message(kKey, "{}"), kSource, g.gate()));
  ASSERT_TRUE(handle_message("{\"key\":\"" + kKey + "\",\"cmd\":\"x\"}", kSource, g.gate()));
  ASSERT_EQ(g.calls.size(), 4u);
  EXPECT_EQ(g.calls[0].command, "print");
  EXPECT_EQ(g.calls[0].payload.json().tree(), (json{{"port", 9100}, {"b", {1}}}));
  EXPECT_EQ(g.calls[0].window_label, "main");
  EXPECT_EQ(g.calls[0].page_url, "https://pos.example/");
  EXPECT_EQ(g.calls[1].payload.bytes(), (std::vector<std::uint8_t>{0, 27, 255}));
  EXPECT_EQ(g.calls[2].payload.json().tree(), json::object());
  EXPECT_EQ(g.calls[3].payload.json().tree(), json::object());
}

TEST(BridgeMessage, LoneSurrogatesBecomeTheReplacementCharacterForEveryCommand) {
  const std::string fffd = "\xEF\xBF\xBD";
  // {text as the page's JSON writer or engine sends it, text the command receives}
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      {"escaped lone high", "\"a\\ud800b\"", "a" + fffd + "b"},
      {"escaped lone low", "\"\\uDC00\"", fffd},
      {"high then a non-surrogate", "\"\\ud800\\u0041\"", fffd + "A"},
      {"two highs", "\"\\ud800\\ud800\\udc00\"", fffd + "\xF0\x90\x80\x80"},
      {"valid pair kept", "\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"high at the end", "\"x\\ud800\"", "x" + fffd},
      {"escaped backslash is not an escape", "\"\\\\ud800\"", "\\ud800"},
      {"surrogate written as UTF-8", "\"a\xED\xA0\x80z\"", "a" + fffd + "z"},
      {"other ill-formed byte", "\"a\xFFz\"", "a" + fffd + "z"},
      {"well-formed UTF-8 kept", "\"\xC3\xB1\xE2\x82\xAC\"", "\xC3\xB1\xE2\x82\xAC"},
      {"several repairs between kept runs",
       "\"\\udc00ab\xFF\xED\xBF\xBF"
       "c\xC3\xB1\\ud800\"",
       fffd + "ab" + fffd + fffd + "c\xC3\xB1" + fffd},
  };
  for (const auto& [name, sent, received] : cases) {
    // The same text is sent under three command names, since the repair must not depend on which
    // command receives it.
    for (const std::string cmd : {"backup_webview_storage", "print_ticket", "shell:path.join"}) {
      RecordingGate g;
      const auto reply =
          handle_message(message(kKey, "{\"json\":{\"data\":" + sent + "}}", "\"" + cmd + "\""),
                         kSource, g.gate());
      EXPECT_EQ(reply, "{\"ok\":\"done\"}") << name << " " << cmd;
      ASSERT_EQ(g.calls.size(), 1u) << name;
      EXPECT_EQ(g.calls[0].payload.json().tree()["data"], received) << name << " " << cmd;
    }
  }
  RecordingGate g;
  // The command name goes through the same repair as the payload.
  ASSERT_TRUE(handle_message(message(kKey, "{}", "\"ping\\udfff\""), kSource, g.gate()));
  ASSERT_EQ(g.calls.size(), 1u);
  EXPECT_EQ(g.calls[0].command, "ping" + fffd);
}

/// How the bridge read a message before reading became one pass: every byte copied with lone
/// surrogates (escaped or as UTF-8) and ill-formed bytes replaced and nesting checked, then
/// nlohmann's parse. The JSON tree, or the reason the reply gives.
std::variant<json, std::string> copy_and_parse(std::string_view text, std::size_t max_depth) {
  // Value of the four hex digits at the given position, or -1 if the text ends first or one of
  // them is not a hex digit. For d800 it gives 0xD800. No four digits can yield -1, so the
  // callers' range tests also rule out failure.
  const auto hex4 = [&](std::size_t at) -> long {
    if (at + 4 > text.size()) return -1;
    long v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char c = text[i];
      const int h = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  };
  std::string out;
  std::size_t depth = 0;
  // Brackets count towards the depth only outside strings, and escapes are recognized only inside
  // them.
  bool in_string = false;
  // The loop has no increment of its own because each branch advances by what it consumed, from 1
  // to 12 bytes.
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const std::size_t n = utf8_sequence_length(text, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        // ED followed by A0 to BF and a continuation byte is a surrogate encoded as UTF-8. Its
        // three bytes become one replacement character, so ED A0 80 gives one, whereas any other
        // ill-formed byte, such as FF, is replaced singly.
        const bool surrogate = i + 2 < text.size() && static_cast<unsigned char>(c) == 0xED &&
                               (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0xA0 &&
                               (static_cast<unsigned char>(text[i + 2]) & 0xC0) == 0x80;
        i += surrogate ? 3 : 1;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    if (in_string && c == '\\' && i + 1 < text.size()) {
      const long v = text[i + 1] == 'u' ? hex4(i + 2) : -1;
      // The first escape fills i to i + 5, so its partner's backslash must be at i + 6, the u at i
      // + 7 and the digits from i + 8.
      const long low = v >= 0xD800 && v <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' &&
                               text[i + 7] == 'u'
                           ? hex4(i + 8)
                           : -1;
      const std::size_t n = low >= 0xDC00 && low <= 0xDFFF ? 12
                            : v >= 0xD800 && v <= 0xDFFF   ? 6
                                                           : 2;
      out += n == 6 ? std::string("\\ufffd") : std::string(text.substr(i, n));
      i += n;
      continue;
    }
    if (c == '"') {
      // Inside a string only an unescaped quote gets here, since the escape branch above has
      // already taken the others.
      in_string = !in_string;
    } else if (!in_string && (c == '[' || c == '{') && ++depth > max_depth) {
      // Returning before any parse is what gives nesting priority over a syntax error anywhere in
      // the text.
      return "nested deeper than " + std::to_string(max_depth) + " levels";
    } else if (!in_string && (c == ']' || c == '}') && depth > 0) {
      // Reached only with depth above 0; without that test a stray closing bracket would wrap the
      // unsigned counter and make the next opening one miscount.
      --depth;
    }
    out.push_back(c);
    ++i;
  }
  // With exceptions switched off, a parse error comes back as a discarded value. nlohmann's parser
  // takes a NUL byte as the end of input, so whatever follows one affects only the depth count
  // above.
  auto msg = json::parse(out, nullptr, false);
  // Written as std::string so that the variant takes its reason alternative; a bare literal
  // converts to json just as well and would be ambiguous.
  if (msg.is_discarded()) return std::string("not valid JSON");
  return msg;
}

/// The call as the bridge took it from the message's tree before payloads were read from the
/// text: the command, and the payload's tree or bytes; or the reason the reply gives.
struct TreeCall {
  std::string command;
  // Starts as an empty object, which is the result when the payload is missing, is not an object,
  // or has neither a bytes array nor a json member.
  nlohmann::json json = nlohmann::json::object();
  std::optional<std::vector<std::uint8_t>> bytes;
};
// Follows the order in which the reasons apply: object, then command name, then byte values. A
// message without a command and with a bad byte is therefore reported for its command.
std::variant<TreeCall, std::string> tree_call(const json& msg) {
  if (!msg.is_object()) return std::string("not a JSON object");
  const auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) return std::string("no command name");
  TreeCall call;
  call.command = cmd->get<std::string>();
  const auto payload = msg.find("payload");
  if (payload == msg.end() || !payload->is_object()) return call;
  // A bytes array wins over json when both are present; bytes of any other type is ignored and
  // json is used.
  if (const auto bytes = payload->find("bytes"); bytes != payload->end() && bytes->is_array()) {
    // Done before the loop so that an empty array still counts as a bytes payload of length 0.
    call.bytes.emplace();
    for (const auto& b : *bytes) {
      // The type is tested first because get would throw on a string or an array. Negative numbers
      // and fractions such as 1.0 fail that test, and 256 fails the range.
      if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
        return std::string("a bytes payload holds a value that is not an integer from 0 to 255");
      }
      call.bytes->push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
    }
  } else if (const auto j = payload->find("json"); j != payload->end()) {
    call.json = *j;
  }
  return call;
}

TEST(BridgeMessage, ReadsEveryMessageAsTheCopyAndParseItReplacedDid) {
  // Mutations after the key of a message with repairs, brackets and numbers in its payload.
  const std::string head = "{\"key\":\"" + kKey + "\",";
  const std::vector<std::string> tails{
      "\"cmd\":\"print\",\"payload\":{\"json\":{\"lines\":[{\"text\":\"a\\ud800b\",\"n\":1.5},"
      "{\"text\":\"\\udc00\\ud83d\\ude00\xC3\xB1\",\"n\":-0}],\"deep\":[[[]]],\"e\":\"\\\\u\"}}}",
      "\"payload\":{\"json\":[\"\xED\xA0\x80\",\"\xFF\",{\"a\":{\"b\":[1,2,{}]}},\"x\"]},"
      "\"cmd\":\"p\"}",
      "\"cmd\":\"raw\",\"payload\":{\"bytes\":[0,27,255,1],\"json\":{\"a\":1}},\"cmd\":\"r\"}",
      "\"cmd\":\"p\\u0072int\",\"payload\":{\"json\":{\"port\":9100,\"p\\u006frt\":\"x\","
      "\"lines\":[[\"a\",null,true,false]],\"port\":-1}}}"};
  // Fragments that each touch a rule of the reader: paired and lone surrogates, ill-formed UTF-8,
  // brackets, quotes, backslashes, a NUL, a byte order mark, and numbers that are too large or
  // invalid as bytes.
  const std::vector<std::string> pieces{"\\ud800",
                                        "\\udc00",
                                        "\\udbff\\udfff",
                                        "\\ud800\\u0041",
                                        "\xED\xA0\x80",
                                        "\xED\xBF\xBF",
                                        "\xFF",
                                        "\xC3",
                                        "\xF4\x90\x80\x80",
                                        "[",
                                        "{",
                                        "]",
                                        "}",
                                        "[[[[",
                                        "\"",
                                        "\\",
                                        "\\\\",
                                        ",",
                                        ":",
                                        std::string(1, '\0'),
                                        "\xEF\xBB\xBF",
                                        "1e999",
                                        "-0.0",
                                        "256",
                                        "-1",
                                        "1.0",
                                        "null",
                                        " "};
  BridgeLimits limits;
  // The first tail already reaches 6 levels: envelope, payload, json and the three arrays of deep.
  // A single bracket inserted there is enough to pass the limit.
  limits.max_depth = 6;
  // A fixed seed repeats the same mutations on each run with a given standard library.
  std::mt19937 rng(16);
  // Uniform from 0 to n - 1. n must be at least 1, since n - 1 would wrap for 0.
  const auto below = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  int compared = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string tail = tails[below(tails.size())];
    for (std::size_t e = 1 + below(3); e > 0; --e) {
      // The position may equal the length: insert then appends, and erase removes nothing. Erase
      // also stops at the end of the text if fewer characters remain than asked for.
      const std::size_t at = below(tail.size() + 1);
      if (below(3) == 0) {
        tail.erase(at, 1 + below(3));
      } else {
        tail.insert(at, pieces[below(pieces.size())]);
      }
    }
    const std::string text = head + tail;
    RecordingGate g;
    const auto reply = handle_message(text, kSource, g.gate(), limits);
    if (!reply) continue;  // the mutation hid the key: nothing is read
    ++compared;
    const auto expected = copy_and_parse(text, limits.max_depth);
    // When the text cannot be read, the same reason must come back and the gate must stay
    // untouched; the check after tree_call asks the same for messages that parse but hold no valid
    // call.
    if (const auto* why = std::get_if<std::string>(&expected)) {
      EXPECT_EQ(*reply, reply_envelope(Reply::failure("invalid bridge message: " + *why)))
          << printable(text);
      EXPECT_TRUE(g.calls.empty());
      continue;
    }
    const auto call = tree_call(std::get<json>(expected));
    if (const auto* why = std::get_if<std::string>(&call)) {
      EXPECT_EQ(*reply, reply_envelope(Reply::failure("invalid bridge message: " + *why)))
          << printable(text);
      EXPECT_TRUE(g.calls.empty());
      continue;
    }
    EXPECT_EQ(*reply, "{\"ok\":\"done\"}") << printable(text);
    ASSERT_EQ(g.calls.size(), 1u) << printable(text);
    const TreeCall& want = std::get<TreeCall>(call);
    EXPECT_EQ(g.calls[0].command, want.command) << printable(text);
    // Stops the test on a mismatch, so that neither branch below reads a payload of the wrong
    // kind.
    ASSERT_EQ(g.calls[0].payload.is_bytes(), want.bytes.has_value()) << printable(text);
    if (want.bytes) {
      EXPECT_EQ(g.calls[0].payload.bytes(), *want.bytes) << printable(text);
      continue;
    }
    // Comparing the written form is stricter than comparing trees, because nlohmann treats 1 and
    // 1.0 as equal. Strict mode throws on ill-formed UTF-8, so a byte left unrepaired fails the
    // test too.
    const auto dump = [](const json& v) {
      return v.dump(-1, ' ', false, json::error_handler_t::strict);
    };
    EXPECT_EQ(dump(g.calls[0].payload.json().tree()), dump(want.json)) << printable(text);
    // Every argument a binder may ask for is the member the tree holds under that name.
    if (want.json.is_object()) {
      for (const auto& [name, value] : want.json.items()) {
        // member() must agree with the tree on duplicates and escaped names as well, where the
        // last member of that name counts.
        const auto member = g.calls[0].payload.member(name);
        ASSERT_TRUE(member) << name << " in " << printable(text);
        EXPECT_EQ(dump(member->tree()), dump(value)) << name << " in " << printable(text);
      }
    }
  }
  // Most mutations keep the key readable; the comparison must have run on them.
  EXPECT_GT(compared, 10000);
}

TEST(BridgeMessage, GateFailuresAndUnknownNamesAreRepliesToo) {
  // The failure text includes the command as received, so the reply also shows that Ping was not
  // folded to lower case.
  CallTarget gate{[](std::string_view k) { return k == kKey; },
                  [](const InvokeCall& c) -> Reply {
                    return Reply::failure("Command " + c.command + " not found");
                  }};
  EXPECT_EQ(handle_message(message(kKey, "{}", "\"Ping\""), kSource, gate),
            "{\"err\":\"Command Ping not found\"}");
}

TEST(BridgeEnvelope, IsOneJsonTextKeepingMemberOrder) {
  // ordered_json keeps insertion order, while plain json would sort the names and put height
  // before width.
  nlohmann::ordered_json size;
  size["width"] = 1920;
  size["height"] = 1080;
  nlohmann::ordered_json printer;
  for (const char* k : {"kind", "address", "port", "vendor_id", "product_id", "description"}) {
    printer[k] = k;
  }
  // The text cases fix what is left alone and what is not: the slash and U+2028 go out unescaped,
  // while an ill-formed byte in a result is replaced so that the reply can still be written.
  const std::vector<std::pair<Reply, std::string>> cases{
      {Reply::success(size), "{\"ok\":{\"width\":1920,\"height\":1080}}"},
      {Reply::success(nlohmann::ordered_json::array({printer})),
       "{\"ok\":[{\"kind\":\"kind\",\"address\":\"address\",\"port\":\"port\",\"vendor_id\":"
       "\"vendor_id\",\"product_id\":\"product_id\",\"description\":\"description\"}]}"},
      {Reply::failure("Direccion invalida"), "{\"err\":\"Direccion invalida\"}"},
      {Reply::success(nullptr), "{\"ok\":null}"},
      {Reply::success("</script>\u2028"), "{\"ok\":\"</script>\u2028\"}"},
      {Reply::success("bad \xFF byte"), "{\"ok\":\"bad \xEF\xBF\xBD byte\"}"},
  };
  for (const auto& [reply, text] : cases) EXPECT_EQ(reply_envelope(reply), text);
}

TEST(DropLog, FirstLineAtOnceThenOnePerIntervalCountingTheRest) {
  using namespace std::chrono_literals;
  DropLog log(1000ms);
  std::ostringstream out;
  // The times are passed in, so the test does not have to wait for the interval.
  const auto t0 = DropLog::Clock::time_point{} + 1h;
  log.dropped(out, t0);
  // These 500 drops lie 0 to 499 ms after the first line, within the interval, and are only
  // counted.
  for (int i = 0; i < 500; ++i) log.dropped(out, t0 + std::chrono::milliseconds(i));
  log.dropped(out, t0 + 1000ms);
  // Only 500 ms after the second line, so it is counted and then reported by the drop at 5000 ms
  // as 1 more.
  log.dropped(out, t0 + 1500ms);
  log.dropped(out, t0 + 5000ms);
  const std::string line =
      "norvo shell: the invocation key of a page call did not match; "
      "call dropped";
  // Each count covers the silent drops since the last line and leaves out the drop that prints it.
  EXPECT_EQ(out.str(), line + "\n" + line + " (and 500 more since the last line)\n" + line +
                           " (and 1 more since the last line)\n");
}

}  // namespace
}  // namespace norvo::shell
