#include "shell/bridge.hpp"

#include <array>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "lib/text.hpp"
#include "shell/json_reader.hpp"
#include "shell/payload.hpp"

namespace norvo::shell {
namespace {

// Longer key values are kept as an empty (never matching) key rather than copied.
constexpr std::size_t kMaxKeyLength = 256;
constexpr std::size_t kMaxNameLength = 16;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

/// Reads the JSON string starting at the quote `text[i]`; `i` ends after the closing quote.
/// Gives its decoded text, or an empty text (which matches no key or name) when it holds more
/// than `limit` bytes; nothing when no well-formed string starts there.
std::optional<std::string> read_short_string(std::string_view text, std::size_t& i,
                                             std::size_t limit) {
  std::string out;
  bool too_long = false;
  ++i;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      ++i;
      if (too_long) out.clear();
      return out;
    }
    if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    char decoded = c;
    if (c == '\\') {
      const JsonEscape e = json_escape_at(text, i);
      if (e.length == 0) return std::nullopt;
      // Only ASCII matters for a key or a name; anything else cannot match one.
      decoded = e.value < 0x80 ? static_cast<char>(e.value) : '\x7f';
      i += e.length;
    } else {
      ++i;
    }
    if (out.size() < limit) {
      out.push_back(decoded);
    } else {
      too_long = true;
    }
  }
  return std::nullopt;
}

/// Bytes outside strings that bracket matching must look at: quotes, brackets, and (for the
/// nesting check's repairs) every byte that is not ASCII.
constexpr std::array<bool, 256> kPrepareStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  for (const char c : {'"', '[', ']', '{', '}'}) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

/// read_short_string without keeping anything: the string at the quote `text[i]` is passed over
/// with the same checks; `i` ends after the closing quote.
bool skip_string(std::string_view text, std::size_t& i) {
  ++i;
  while (true) {
    i = plain_run_end(text, i);
    if (i >= text.size()) return false;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      ++i;
      return true;
    }
    if (c >= 0x80) {
      ++i;
      continue;
    }
    const std::size_t escape = json_escape_at(text, i).length;
    if (escape == 0) return false;  // a control character, or no escape
    i += escape;
  }
}

/// Skips one JSON value at `i` without building it: strings and brackets are matched with a
/// counter, never by recursion. Does not check that the value is well formed inside.
bool skip_value(std::string_view text, std::size_t& i) {
  if (i >= text.size()) return false;
  if (text[i] == '"') return skip_string(text, i);
  if (text[i] != '[' && text[i] != '{') {
    const std::size_t start = i;
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
           !is_space(text[i])) {
      ++i;
    }
    return i > start;
  }
  std::size_t depth = 0;
  while (i < text.size()) {
    while (i < text.size() && !kPrepareStop[static_cast<unsigned char>(text[i])]) ++i;
    if (i >= text.size()) break;
    const char c = text[i];
    if (c == '"') {
      if (!skip_string(text, i)) return false;
      continue;
    }
    ++i;
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) return true;
    }
  }
  return false;
}

void skip_space(std::string_view text, std::size_t& i) {
  while (i < text.size() && is_space(text[i])) ++i;
}

/// True for a surrogate written as UTF-8 (ED A0..BF xx), as JavaScript engines write a lone one.
bool encoded_surrogate(std::string_view text, std::size_t i) {
  return i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xED &&
         static_cast<unsigned char>(text[i + 1]) >= 0xA0 &&
         static_cast<unsigned char>(text[i + 1]) <= 0xBF &&
         (static_cast<unsigned char>(text[i + 2]) & 0xC0) == 0x80;
}

/// Checks the message's nesting against the limit and replaces every lone surrogate (escaped, or
/// written as UTF-8) and every other ill-formed byte by U+FFFD. Returns the repaired text, or
/// nullopt when nothing needed replacing (the common case: nothing is copied).
Result<std::optional<std::string>> prepare(std::string_view text, std::size_t max_depth) {
  std::optional<std::string> out;
  std::size_t kept = 0;  // text[kept, i) is not in `out` yet
  const auto replace = [&](std::size_t i, std::size_t length, std::string_view with) {
    if (!out) {
      out.emplace();
      out->reserve(text.size() + 16);
    }
    out->append(text.substr(kept, i - kept));
    out->append(with);
    kept = i + length;
  };
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    if (in_string) {
      i = plain_run_end(text, i);
    } else {
      while (i < text.size() && !kPrepareStop[static_cast<unsigned char>(text[i])]) ++i;
    }
    if (i >= text.size()) break;
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const std::size_t n = utf8_sequence_length(text, i);
      if (n == 0) {
        const std::size_t bad = encoded_surrogate(text, i) ? 3 : 1;
        replace(i, bad, "\xEF\xBF\xBD");
        i += bad;
      } else {
        i += n;
      }
      continue;
    }
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if (c == '\\' && i + 1 < text.size()) {
        const JsonEscape e = json_escape_at(text, i);
        const bool surrogate =
            e.length == 6 && (is_high_surrogate(e.value) || is_low_surrogate(e.value));
        if (surrogate && json_code_point_at(text, i).length == 12) {
          i += 12;
          continue;
        }
        if (surrogate) {
          replace(i, 6, "\\ufffd");
          i += 6;
          continue;
        }
        // The escaped byte is passed over unchecked; the reader refuses what is not an escape.
        i += 2;
        continue;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) {
        return err("nested deeper than " + std::to_string(max_depth) + " levels");
      }
    } else if (depth > 0) {  // a closing bracket
      --depth;
    }
    ++i;
  }
  if (out) out->append(text.substr(kept));
  return out;
}

/// The message text once checked: `text` itself, or its repaired copy kept in `repaired`; or why
/// it cannot be read: nested deeper than the limit, or not JSON once lone surrogates and
/// ill-formed bytes are replaced. Nothing is built: the check needs one byte per nesting level.
Result<std::string_view> check_message(std::string_view text, std::size_t max_depth,
                                       std::string& repaired) {
  // A message that reads as it stands within the limit is one prepare() passes unchanged: only
  // the others pay for it and a second check. The reader stops at a NUL after the value while
  // prepare() checks the whole text, so such a text goes the long way.
  if (text.find('\0') == std::string_view::npos && check_json(text, max_depth)) return text;
  auto prepared = prepare(text, max_depth);
  if (!prepared) return err(prepared.error());
  std::string_view checked = text;
  if (*prepared) {
    repaired = std::move(**prepared);
    checked = repaired;
  }
  if (!check_json(checked, max_depth)) return err("not valid JSON");
  return checked;
}

Reply unreadable(std::string_view why) {
  return Reply::failure("invalid bridge message: " + std::string(why));
}

/// The bytes of a bytes payload, read straight from the text: one byte per element.
Result<std::vector<std::uint8_t>> read_bytes(const JsonValue& array) {
  std::vector<std::uint8_t> out;
  // At least two bytes of text per element ("0,"): enough room, never more than half the text.
  out.reserve(array.text().size() / 2);
  auto elements = array.elements();
  while (auto b = elements.next()) {
    const JsonNumber n =
        b->type() == JsonValue::Type::Number ? b->number() : JsonNumber{JsonNumber::Type::Float};
    if (n.type != JsonNumber::Type::Unsigned || n.u > 255) {
      return err("a bytes payload holds a value that is not an integer from 0 to 255");
    }
    out.push_back(static_cast<std::uint8_t>(n.u));
  }
  return out;
}

/// The call in a checked message; the payload's text is read where it is in the message, never
/// copied or parsed into a tree.
Result<InvokeCall> read_call(std::string_view checked, const CallSource& source) {
  const JsonValue msg = JsonValue::of_text(checked);
  if (!msg.is_object()) return err("not a JSON object");
  // One pass over the members; the last of a repeated name counts.
  std::optional<JsonValue> cmd, payload;
  auto members = msg.members();
  while (auto m = members.next()) {
    if (m->named("cmd")) {
      cmd = m->value;
    } else if (m->named("payload")) {
      payload = m->value;
    }
  }
  if (!cmd || !cmd->is_string()) return err("no command name");
  InvokeCall call;
  call.command = cmd->string();
  call.window_label = source.window_label;
  call.webview_label = source.webview_label;
  call.page_url = source.page_url;
  if (!payload || !payload->is_object()) return call;
  std::optional<JsonValue> bytes, json;
  auto parts = payload->members();
  while (auto m = parts.next()) {
    if (m->named("bytes")) {
      bytes = m->value;
    } else if (m->named("json")) {
      json = m->value;
    }
  }
  if (bytes && bytes->is_array()) {
    auto read = read_bytes(*bytes);
    if (!read) return std::move(read).take_error();
    call.payload = std::move(read).value();
  } else if (json) {
    call.payload = Payload::viewing(*json);
  }
  return call;
}

}  // namespace

std::optional<std::string> scan_message_key(std::string_view text) {
  std::size_t i = 0;
  skip_space(text, i);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  ++i;
  std::optional<std::string> key;
  while (true) {
    skip_space(text, i);
    if (i >= text.size() || text[i] != '"') return key;
    const auto name = read_short_string(text, i, kMaxNameLength);
    if (!name) return key;
    skip_space(text, i);
    if (i >= text.size() || text[i] != ':') return key;
    ++i;
    skip_space(text, i);
    if (*name == "key" && i < text.size() && text[i] == '"') {
      auto value = read_short_string(text, i, kMaxKeyLength);
      if (!value) return key;
      key = std::move(value);
    } else if (!skip_value(text, i)) {
      return key;
    }
    skip_space(text, i);
    if (i >= text.size() || text[i] != ',') return key;
    ++i;
  }
}

std::optional<std::string> handle_message(std::string_view text, const CallSource& source,
                                          const CallTarget& target, const BridgeLimits& limits) {
  // The key first, by a scan that builds nothing: a wrong-key message costs no parse.
  const auto key = scan_message_key(text);
  if (!key || !target.key_matches || !target.key_matches(*key)) return std::nullopt;
  if (text.size() > limits.max_bytes) {
    return reply_envelope(unreadable("larger than " + std::to_string(limits.max_bytes) + " bytes"));
  }
  std::optional<InvokeCall> call;
  std::string repaired;  // the call's payload may view it: kept until the call is answered
  try {
    const auto checked = check_message(text, limits.max_depth, repaired);
    if (!checked) return reply_envelope(unreadable(checked.error()));
    auto read = read_call(*checked, source);
    if (!read) return reply_envelope(unreadable(read.error()));
    call.emplace(std::move(read).value());
  } catch (const std::bad_alloc&) {
    // A message too large for the memory left fails alone; the client goes on.
    return reply_envelope(unreadable("not enough memory to read it"));
  }
  return reply_envelope(target.answer(*call));
}

std::string unreadable_reply(std::string_view why) {
  return reply_envelope(unreadable(why));
}

std::string reply_envelope(const Reply& reply) {
  // Written around the value's own text, in one string: a large value is never copied.
  using Value = nlohmann::ordered_json;
  std::string out(reply.ok ? "{\"ok\":" : "{\"err\":");
  nlohmann::detail::serializer<Value> write(nlohmann::detail::output_adapter<char>(out), ' ',
                                            nlohmann::json::error_handler_t::replace);
  write.dump(reply.value, false, false, 0);
  out += '}';
  return out;
}

void DropLog::dropped(std::ostream& out, Clock::time_point now) {
  if (last_ && now - *last_ < interval_) {
    ++suppressed_;
    return;
  }
  out << "norvo shell: the invocation key of a page call did not match; call dropped";
  if (suppressed_ > 0) out << " (and " << suppressed_ << " more since the last line)";
  out << std::endl;
  last_ = now;
  suppressed_ = 0;
}

}  // namespace norvo::shell
