#pragma once
// The payload of a page call as read from the message: the JSON text of the arguments, checked
// once and read where a binder asks, or the raw bytes of a bytes call. No tree is built for it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"
#include "shell/json_reader.hpp"

namespace norvo::shell {

/// One value inside a JSON text that check_json accepted, read in place. Holds a view: the text
/// must outlive it. Objects answer with the last of repeated names, as read_json keeps them.
class JsonValue {
 public:
  enum class Type { Null, Boolean, Number, String, Array, Object };

  /// The value of a whole checked text (a byte-order mark and whitespace around it skipped).
  static JsonValue of_text(std::string_view checked_text);

  Type type() const;
  bool is_null() const { return type() == Type::Null; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  /// The value's own text, exactly (no whitespace around it).
  std::string_view text() const { return text_; }
  /// For a boolean: whether it is true.
  bool boolean() const { return text_.front() == 't'; }
  /// For a number: its value, typed as read_json types it.
  JsonNumber number() const;
  /// For a string: the decoded text.
  std::string string() const;
  /// For an object: the value of the last member called `name`; nullopt when there is none.
  std::optional<JsonValue> find(std::string_view name) const;
  /// For an array: the number of elements.
  std::size_t size() const;
  /// The value as the tree read_json builds (for binders that read a tree).
  nlohmann::json tree() const;

  /// For an array: its elements in order.
  class Elements;
  Elements elements() const;
  /// For an object: its members in text order, repeated names included.
  class Members;
  Members members() const;

 private:
  friend class Payload;
  explicit JsonValue(std::string_view text) : text_(text) {}
  std::string_view text_;
};

/// `next()` gives each element, then nullopt.
class JsonValue::Elements {
 public:
  explicit Elements(std::string_view array_text) : text_(array_text), at_(1) {}
  std::optional<JsonValue> next();

 private:
  std::string_view text_;
  std::size_t at_;
};

/// `next()` gives each member, then nullopt.
class JsonValue::Members {
 public:
  explicit Members(std::string_view object_text) : text_(object_text), at_(1) {}
  struct Member {
    std::string_view raw_name;  // between the quotes, escapes not decoded
    JsonValue value;
    /// True when the decoded name is `name`.
    bool named(std::string_view name) const;
  };
  std::optional<Member> next();

 private:
  std::string_view text_;
  std::size_t at_;
};

inline JsonValue::Elements JsonValue::elements() const {
  return Elements(text_);
}
inline JsonValue::Members JsonValue::members() const {
  return Members(text_);
}

/// What a call carries: the JSON text of its arguments (an object whose members are the named
/// arguments, normally), or raw bytes.
class Payload {
 public:
  /// An empty JSON object: the payload of a call that sent none.
  Payload();
  /// Raw bytes: a call that passed an ArrayBuffer or typed array.
  Payload(std::vector<std::uint8_t> bytes);  // NOLINT: a payload stands for its bytes
  /// The text of a JSON tree (tools and tests that hold one).
  Payload(const nlohmann::json& value);  // NOLINT: a payload stands for its JSON value

  /// A payload holding a copy of `value`'s text.
  static Payload from_value(const JsonValue& value);
  /// A payload reading `value`'s text where it is, without a copy: the text must outlive the
  /// payload (the bridge answers a call before it frees the message). A copy of the payload
  /// owns a copy of the text, so a handler that keeps the call keeps valid arguments.
  static Payload viewing(const JsonValue& value);

  Payload(const Payload& other);
  Payload& operator=(const Payload& other);
  Payload(Payload&&) noexcept = default;
  Payload& operator=(Payload&&) noexcept = default;
  ~Payload() = default;
  /// A payload of JSON text; fails when check_json refuses it.
  static Result<Payload> from_text(std::string text,
                                   std::size_t max_depth = static_cast<std::size_t>(-1));

  bool is_bytes() const { return std::holds_alternative<std::vector<std::uint8_t>>(data_); }
  const std::vector<std::uint8_t>& bytes() const {
    return std::get<std::vector<std::uint8_t>>(data_);
  }
  /// The JSON value; only for a payload that is not bytes.
  JsonValue json() const;
  /// The argument `name`: the last member so called of a JSON object payload; nullopt when it is
  /// absent, when the JSON is not an object, or for bytes.
  std::optional<JsonValue> member(std::string_view name) const;

 private:
  struct Text {
    // The text's own copy (shared by copies of the payload, so that moving never moves it), or
    // null when the payload views text that someone else keeps.
    std::shared_ptr<const std::string> owned;
    std::string_view text;  // checked JSON, exactly one value
    // Where the first top-level members are, found once; only for an object with few members,
    // so that the index stays small whatever the page sends.
    struct Entry {
      std::size_t name_at, name_size, value_at, value_size;
    };
    mutable std::vector<Entry> index;
    mutable bool indexed = false;   // index built (or not needed)
    mutable bool too_many = false;  // more members than the index holds: search the text
  };
  /// A payload owning `text`: exactly one checked value when `exact`; else it may have space
  /// around it.
  Payload(std::string text, bool exact);
  struct Viewing {};
  Payload(Viewing, std::string_view viewed);
  void build_index(const Text& t) const;
  std::variant<Text, std::vector<std::uint8_t>> data_;
};

}  // namespace norvo::shell
