/*
 * Reads JSON text in place by finding where each value ends, and holds a call's arguments as such
 * text or as raw bytes. JsonValue and its two iterators step through the text with string_end and
 * value_end, which rely on check_json having accepted it and mostly do no bounds tests. Strings
 * and numbers are decoded only when asked for. Payload owns or views its text, and its member
 * lookup builds an index of offsets on first use.
 */
#include "shell/payload.hpp"

#include <array>
#include <utility>

namespace norvo::shell {
namespace {

// Top-level members indexed at most; a payload with more is searched from its text each time.
constexpr std::size_t kIndexedMembers = 32;

// JSON allows just these four; std::isspace would also take a vertical tab or a form feed.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() && is_space(text[i])) ++i;
  return i;
}

/// Bytes outside strings that bracket matching looks at.
constexpr std::array<bool, 256> kBracketStop = [] {
  std::array<bool, 256> t{};
  for (const char c : {'"', '[', ']', '{', '}'}) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

/// Bytes a number or a literal is made of.
constexpr std::array<bool, 256> kScalarByte = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (const char c : {'+', '-', '.', 'E'}) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

/// End of the checked string whose quote is at `i`: the index after its closing quote.
std::size_t string_end(std::string_view text, std::size_t i) {
  ++i;
  // Ends only because checked text has a closing quote. For "a\"b" with `i` at 0, the run stops at
  // the backslash (2), the jump to 4 passes the escaped quote, and the quote at 5 gives 6.
  while (true) {
    i = plain_run_end(text, i);
    const char c = text[i];
    if (c == '"') return i + 1;
    i += c == '\\' ? 2 : 1;  // an escape's own bytes are plain; UTF-8 bytes pass one by one
  }
}

/// End of the checked value starting at `i`.
std::size_t value_end(std::string_view text, std::size_t i) {
  const char c = text[i];
  if (c == '"') return string_end(text, i);
  if (c != '[' && c != '{') {
    while (i < text.size() && kScalarByte[static_cast<unsigned char>(text[i])]) ++i;
    return i;
  }
  // One counter serves both bracket kinds, since the check has already matched them, and nesting
  // uses no stack. In [{"a":"]"}] the depth goes 1, 2, 1, 0 and the result is 11; the bracket
  // inside the string is jumped over with it.
  std::size_t depth = 0;
  while (true) {
    while (!kBracketStop[static_cast<unsigned char>(text[i])]) ++i;
    const char d = text[i];
    if (d == '"') {
      i = string_end(text, i);
      continue;
    }
    ++i;
    if (d == '[' || d == '{') {
      ++depth;
    } else if (--depth == 0) {
      return i;
    }
  }
}

bool decoded_name_is(std::string_view raw, std::string_view name) {
  if (raw.find('\\') == std::string_view::npos) return raw == name;
  const std::string quoted = "\"" + std::string(raw) + "\"";
  std::string decoded;
  std::size_t at = 0;
  return read_json_string(quoted, at, &decoded) && decoded == name;
}

}  // namespace

JsonValue JsonValue::of_text(std::string_view checked_text) {
  std::size_t start = 0;
  if (checked_text.substr(0, 3) == "\xEF\xBB\xBF") start = 3;
  start = skip_space(checked_text, start);
  const std::size_t end = value_end(checked_text, start);
  return JsonValue(checked_text.substr(start, end - start));
}

// The first byte settles the type in checked text, which is never empty; a digit or a minus sign
// falls to the default.
JsonValue::Type JsonValue::type() const {
  switch (text_.front()) {
    case 'n':
      return Type::Null;
    case 't':
    case 'f':
      return Type::Boolean;
    case '"':
      return Type::String;
    case '[':
      return Type::Array;
    case '{':
      return Type::Object;
    default:
      return Type::Number;
  }
}

JsonNumber JsonValue::number() const {
  JsonNumber n;
  std::size_t at = 0;
  read_json_number(text_, at, n);
  return n;
}

std::string JsonValue::string() const {
  std::string out;
  std::size_t at = 0;
  read_json_string(text_, at, &out);
  return out;
}

// Walks every member instead of stopping at the first match, because the last one wins:
// {"a":1,"a":2} gives 2 for a.
std::optional<JsonValue> JsonValue::find(std::string_view name) const {
  std::optional<JsonValue> found;
  Members all = members();
  while (auto m = all.next()) {
    if (m->named(name)) found = m->value;
  }
  return found;
}

// Walks the whole array on each call, so it is costly as a loop bound.
std::size_t JsonValue::size() const {
  std::size_t n = 0;
  Elements all = elements();
  while (all.next()) ++n;
  return n;
}

nlohmann::json JsonValue::tree() const {
  auto value = read_json(text_);
  return value ? std::move(value).value() : nlohmann::json();
}

std::optional<JsonValue> JsonValue::Elements::next() {
  at_ = skip_space(text_, at_);
  // The position stays on the closing bracket, so further calls give nullopt again.
  if (at_ >= text_.size() || text_[at_] == ']') return std::nullopt;
  if (text_[at_] == ',') at_ = skip_space(text_, at_ + 1);
  const std::size_t start = at_;
  at_ = value_end(text_, start);
  return JsonValue(text_.substr(start, at_ - start));
}

bool JsonValue::Members::Member::named(std::string_view name) const {
  return decoded_name_is(raw_name, name);
}

std::optional<JsonValue::Members::Member> JsonValue::Members::next() {
  at_ = skip_space(text_, at_);
  if (at_ >= text_.size() || text_[at_] == '}') return std::nullopt;
  if (text_[at_] == ',') at_ = skip_space(text_, at_ + 1);
  const std::size_t name_start = at_ + 1;
  at_ = string_end(text_, at_);
  // `at_` is now past the closing quote, hence the 1 taken off: in {"ab":7} the name starts at 2,
  // `at_` is 5 and the length is 2.
  const std::string_view raw_name = text_.substr(name_start, at_ - 1 - name_start);
  at_ = skip_space(text_, at_) + 1;  // the colon
  at_ = skip_space(text_, at_);
  const std::size_t start = at_;
  at_ = value_end(text_, start);
  return Member{raw_name, JsonValue(text_.substr(start, at_ - start))};
}

Payload::Payload() : Payload(std::string("{}"), true) {}

Payload::Payload(std::vector<std::uint8_t> bytes) : data_(std::move(bytes)) {}

// With the replace handler, invalid UTF-8 in a string becomes a replacement character instead of
// an exception.
Payload::Payload(const nlohmann::json& value)
    : Payload(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), true) {}

Payload::Payload(std::string text, bool exact) : data_(Text{nullptr, {}, {}, false, false}) {
  if (!exact) {
    const JsonValue value = JsonValue::of_text(text);
    // The value views `text` itself, so its bytes are copied into a new string before `text` is
    // overwritten.
    if (value.text().size() != text.size()) text = std::string(value.text());
  }
  auto& t = std::get<Text>(data_);
  t.owned = std::make_shared<const std::string>(std::move(text));
  // The view is taken only once the string is in its shared place; moving the payload then moves
  // the pointer and leaves the characters where they are.
  t.text = *t.owned;
}

// Bytes are copied and owned text is shared; viewed text gets a string of its own. An index
// already built stays right for the new text because it holds offsets, not pointers.
Payload::Payload(const Payload& other) : data_(other.data_) {
  auto* t = std::get_if<Text>(&data_);
  if (t == nullptr || t->owned) return;
  auto owned = std::make_shared<const std::string>(t->text);
  t->text = *owned;
  t->owned = std::move(owned);
}

Payload& Payload::operator=(const Payload& other) {
  // The copy is complete before the move assignment, so a failed allocation leaves this payload as
  // it was.
  if (this != &other) *this = Payload(other);
  return *this;
}

Payload::Payload(Viewing, std::string_view viewed)
    : data_(Text{nullptr, viewed, {}, false, false}) {}

void Payload::build_index(const Text& t) const {
  // Built on the first lookup: a call whose arguments nobody reads never pays for it.
  t.indexed = true;
  const JsonValue object = JsonValue(t.text);
  if (!object.is_object()) return;
  JsonValue::Members all = object.members();
  const char* base = t.text.data();
  while (auto m = all.next()) {
    // Exactly 32 members stay indexed; a 33rd drops the index, since a partial one could miss a
    // later repeat of a name.
    if (t.index.size() == kIndexedMembers) {
      t.index.clear();
      t.index.shrink_to_fit();
      t.too_many = true;
      return;
    }
    t.index.push_back({static_cast<std::size_t>(m->raw_name.data() - base), m->raw_name.size(),
                       static_cast<std::size_t>(m->value.text().data() - base),
                       m->value.text().size()});
  }
}

Payload Payload::from_value(const JsonValue& value) {
  return Payload(std::string(value.text()), true);
}

Payload Payload::viewing(const JsonValue& value) {
  return Payload(Viewing{}, value.text());
}

Result<Payload> Payload::from_text(std::string text, std::size_t max_depth) {
  // Must come before the constructor, which scans the text as already checked.
  if (auto checked = check_json(text, max_depth); !checked) return std::move(checked).take_error();
  return Payload(std::move(text), false);
}

JsonValue Payload::json() const {
  return JsonValue(std::get<Text>(data_).text);
}

std::optional<JsonValue> Payload::member(std::string_view name) const {
  const auto* t = std::get_if<Text>(&data_);
  if (t == nullptr) return std::nullopt;
  if (!t->indexed) build_index(*t);
  if (t->too_many) return json().find(name);
  const std::string_view text = t->text;
  // Searched from the back so that the last of repeated names wins, as in JsonValue::find.
  for (auto it = t->index.rbegin(); it != t->index.rend(); ++it) {
    if (decoded_name_is(text.substr(it->name_at, it->name_size), name)) {
      return JsonValue(text.substr(it->value_at, it->value_size));
    }
  }
  return std::nullopt;
}

}  // namespace norvo::shell
