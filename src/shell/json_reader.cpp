#include "shell/json_reader.hpp"
#include "lib/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace norvo::shell {
namespace {

using json = nlohmann::json;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The lexical half shared by the tree reader and the checker: one position in one text.
class Lexer {
 public:
  Lexer(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}
  Lexer(std::string_view text, std::size_t at, int) : text_(text), max_depth_(0), at_(at) {}

  std::size_t at() const { return at_; }

  /// Skips a byte-order mark; false for a first byte that only starts one.
  bool skip_bom() {
    if (!text_.empty() && static_cast<unsigned char>(text_[0]) == 0xEF) {
      if (text_.substr(0, 3) != "\xEF\xBB\xBF") return false;
      at_ = 3;
    }
    return true;
  }

  /// nlohmann takes a NUL byte for the end of the text, whatever follows it.
  bool at_end_of_text() const { return at_ == text_.size() || text_[at_] == '\0'; }

  Error fail() const { return err("not valid JSON at byte " + std::to_string(at_)); }

  void skip_space() {
    while (at_ < text_.size() && is_space(text_[at_])) ++at_;
  }

  bool literal(std::string_view word) {
    if (text_.size() - at_ < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (text_[at_ + k] != word[k]) return false;
    }
    at_ += word.size();
    return true;
  }

  /// Reads the string whose quote is at the current byte into `out` (when given), copying unescaped
  /// runs whole.
  bool read_string(std::string* out) {
    ++at_;
    const char* const data = text_.data();
    const std::size_t size = text_.size();
    std::size_t run = at_;
    while (true) {
      at_ = plain_run_end(text_, at_);
      if (at_ >= size) return false;
      const auto c = static_cast<unsigned char>(data[at_]);
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence_length(text_, at_);
        if (n == 0) return false;
        at_ += n;
        continue;
      }
      if (out) out->append(data + run, at_ - run);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c != '\\') return false;  // a control character
      if (!read_escape(out)) return false;
      run = at_;
    }
  }

  /// Decodes the escape whose backslash is at the current byte; surrogates only as a pair.
  bool read_escape(std::string* out) {
    const JsonEscape e = json_code_point_at(text_, at_);
    if (e.length == 0) return false;
    at_ += e.length;
    if (!out) return true;
    if (e.value < 0x80) {
      out->push_back(static_cast<char>(e.value));
    } else {
      append_utf8(*out, e.value);
    }
    return true;
  }

  /// Reads a number: an integer that fits 64 bits stays an integer (unsigned unless negative),
  /// anything else is the nearest double; one beyond the double range fails, one below it is a
  /// signed zero.
  bool read_number(JsonNumber& slot) {
    const char* const data = text_.data();
    const std::size_t size = text_.size();
    const std::size_t start = at_;
    const bool negative = data[at_] == '-';
    if (negative) ++at_;
    if (at_ >= size || !is_digit(data[at_])) return false;
    const std::size_t int_start = at_;
    std::uint64_t magnitude = 0;
    bool too_large = false;
    if (data[at_] == '0') {
      ++at_;
    } else {
      for (; at_ < size && is_digit(data[at_]); ++at_) {
        too_large =
            too_large || __builtin_mul_overflow(magnitude, 10u, &magnitude) ||
            __builtin_add_overflow(magnitude, static_cast<unsigned>(data[at_] - '0'), &magnitude);
      }
    }
    const std::size_t int_digits = at_ - int_start;
    bool is_float = false;
    std::size_t fraction_start = at_;
    if (at_ < size && data[at_] == '.') {
      is_float = true;
      fraction_start = ++at_;
      if (at_ >= size || !is_digit(data[at_])) return false;
      while (at_ < size && is_digit(data[at_])) ++at_;
    }
    const std::size_t fraction_end = at_;
    std::int64_t exponent = 0;
    if (at_ < size && (data[at_] == 'e' || data[at_] == 'E')) {
      is_float = true;
      ++at_;
      bool exponent_negative = false;
      if (at_ < size && (data[at_] == '+' || data[at_] == '-'))
        exponent_negative = data[at_++] == '-';
      if (at_ >= size || !is_digit(data[at_])) return false;
      constexpr std::int64_t kSaturated = std::int64_t{1} << 40;
      for (; at_ < size && is_digit(data[at_]); ++at_) {
        if (exponent < kSaturated) exponent = exponent * 10 + (data[at_] - '0');
      }
      if (exponent_negative) exponent = -exponent;
    }
    if (!is_float && !too_large) {
      if (!negative) {
        slot = {JsonNumber::Type::Unsigned, magnitude, 0, 0};
        return true;
      }
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (magnitude <= kMinMagnitude) {
        slot = {JsonNumber::Type::Integer, 0,
                magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(magnitude),
                0};
        return true;
      }
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(data + start, data + at_, value);
    if (end != data + at_) return false;
    if (ec == std::errc::result_out_of_range) {
      // Out of range is either past the largest double (refused) or below the smallest (zero):
      // the leading digit's power of ten tells which.
      std::int64_t lead = 0;
      if (data[int_start] != '0') {
        lead = static_cast<std::int64_t>(int_digits) - 1;
      } else {
        std::size_t k = fraction_start;
        while (k < fraction_end && data[k] == '0') ++k;
        lead = -static_cast<std::int64_t>(k - fraction_start) - 1;
      }
      if (lead + exponent > 0) return false;
      value = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || !std::isfinite(value)) {
      return false;
    }
    slot = {JsonNumber::Type::Float, 0, 0, value};
    return true;
  }

 protected:
  std::string_view text_;
  std::size_t max_depth_;
  std::size_t at_ = 0;
};

/// Reads one text into an nlohmann tree.
class Reader : public Lexer {
 public:
  using Lexer::Lexer;

  Result<json> read() {
    // A byte-order mark is skipped; a first byte that only starts one is refused.
    if (!skip_bom()) return fail();
    json root;
    // The open containers, innermost last; each sits inside its parent, which does not grow while
    // it is open, so the pointers stay valid.
    std::vector<json*> open;
    open.reserve(16);
    json* slot = &root;
    while (true) {
      // A value into *slot.
      skip_space();
      if (at_ >= text_.size()) return fail();
      const char c = text_[at_];
      bool closed = true;
      if ((c == '{' || c == '[') && open.size() >= max_depth_) return fail();
      if (c == '{') {
        *slot = json::object();
        ++at_;
        skip_space();
        if (at_ < text_.size() && text_[at_] == '}') {
          ++at_;
        } else {
          open.push_back(slot);
          slot = member(*slot);
          if (!slot) return fail();
          closed = false;
        }
      } else if (c == '[') {
        *slot = json::array();
        ++at_;
        skip_space();
        if (at_ < text_.size() && text_[at_] == ']') {
          ++at_;
        } else {
          open.push_back(slot);
          slot = &slot->get_ref<json::array_t&>().emplace_back();
          closed = false;
        }
      } else if (c == '"') {
        std::string s;
        if (!read_string(&s)) return fail();
        *slot = std::move(s);
      } else if (c == '-' || is_digit(c)) {
        JsonNumber n;
        if (!read_number(n)) return fail();
        *slot = to_json(n);
      } else if (c == 't') {
        if (!literal("true")) return fail();
        *slot = true;
      } else if (c == 'f') {
        if (!literal("false")) return fail();
        *slot = false;
      } else if (c == 'n') {
        if (!literal("null")) return fail();
      } else {
        return fail();
      }
      if (!closed) continue;
      // After a complete value: close containers or move on to the next slot.
      while (true) {
        skip_space();
        if (open.empty()) {
          if (!at_end_of_text()) return fail();
          return root;
        }
        if (at_ >= text_.size()) return fail();
        json& parent = *open.back();
        const char d = text_[at_++];
        if (parent.is_object()) {
          if (d == '}') {
            open.pop_back();
            continue;
          }
          if (d != ',') return fail();
          skip_space();
          slot = member(parent);
          if (!slot) return fail();
        } else {
          if (d == ']') {
            open.pop_back();
            continue;
          }
          if (d != ',') return fail();
          slot = &parent.get_ref<json::array_t&>().emplace_back();
        }
        break;
      }
    }
  }

 private:
  static json to_json(const JsonNumber& n) {
    switch (n.type) {
      case JsonNumber::Type::Unsigned:
        return static_cast<json::number_unsigned_t>(n.u);
      case JsonNumber::Type::Integer:
        return static_cast<json::number_integer_t>(n.i);
      case JsonNumber::Type::Float:
        break;
    }
    return n.f;
  }

  /// Reads `"name" :` at the current byte and returns the member's slot in `object`; a repeated
  /// name keeps its place and loses its earlier value.
  json* member(json& object) {
    if (at_ >= text_.size() || text_[at_] != '"') return nullptr;
    std::string name;
    if (!read_string(&name)) return nullptr;
    skip_space();
    if (at_ >= text_.size() || text_[at_] != ':') return nullptr;
    ++at_;
    auto& members = object.get_ref<json::object_t&>();
    // A name after every other one (members written in order) is placed at the end with one
    // comparison; the others take the map's search. The first bytes settle most comparisons
    // without a call.
    const auto after_last = [&] {
      if (members.empty()) return true;
      const std::string& last = members.rbegin()->first;
      if (!last.empty() && !name.empty() && last[0] != name[0]) {
        return static_cast<unsigned char>(last[0]) < static_cast<unsigned char>(name[0]);
      }
      return last < name;
    };
    if (after_last()) return &members.emplace_hint(members.end(), std::move(name), nullptr)->second;
    const auto [it, inserted] = members.try_emplace(std::move(name));
    if (!inserted) it->second = nullptr;
    return &it->second;
  }
};

/// Walks one text with the reader's grammar and limits, keeping only the kinds of the open
/// containers: what it accepts is exactly what Reader reads.
class Checker : public Lexer {
 public:
  using Lexer::Lexer;

  Result<void> check() {
    if (!skip_bom()) return fail();
    // '{' or '[' per open container, innermost last: one byte per level.
    std::string open;
    while (true) {
      skip_space();
      if (at_ >= text_.size()) return fail();
      const char c = text_[at_];
      bool closed = true;
      if ((c == '{' || c == '[') && open.size() >= max_depth_) return fail();
      if (c == '{') {
        ++at_;
        skip_space();
        if (at_ < text_.size() && text_[at_] == '}') {
          ++at_;
        } else {
          open.push_back('{');
          if (!member()) return fail();
          closed = false;
        }
      } else if (c == '[') {
        ++at_;
        skip_space();
        if (at_ < text_.size() && text_[at_] == ']') {
          ++at_;
        } else {
          open.push_back('[');
          closed = false;
        }
      } else if (c == '"') {
        if (!read_string(nullptr)) return fail();
      } else if (c == '-' || is_digit(c)) {
        JsonNumber n;
        if (!read_number(n)) return fail();
      } else if (c == 't') {
        if (!literal("true")) return fail();
      } else if (c == 'f') {
        if (!literal("false")) return fail();
      } else if (c == 'n') {
        if (!literal("null")) return fail();
      } else {
        return fail();
      }
      if (!closed) continue;
      while (true) {
        skip_space();
        if (open.empty()) {
          if (!at_end_of_text()) return fail();
          return ok();
        }
        if (at_ >= text_.size()) return fail();
        const char d = text_[at_++];
        if (open.back() == '{') {
          if (d == '}') {
            open.pop_back();
            continue;
          }
          if (d != ',') return fail();
          skip_space();
          if (!member()) return fail();
        } else {
          if (d == ']') {
            open.pop_back();
            continue;
          }
          if (d != ',') return fail();
        }
        break;
      }
    }
  }

 private:
  /// Passes over `"name" :` at the current byte.
  bool member() {
    if (at_ >= text_.size() || text_[at_] != '"') return false;
    if (!read_string(nullptr)) return false;
    skip_space();
    if (at_ >= text_.size() || text_[at_] != ':') return false;
    ++at_;
    return true;
  }
};

}  // namespace

Result<nlohmann::json> read_json(std::string_view text, std::size_t max_depth) {
  return Reader(text, max_depth).read();
}

Result<void> check_json(std::string_view text, std::size_t max_depth) {
  return Checker(text, max_depth).check();
}

bool read_json_string(std::string_view text, std::size_t& at, std::string* out) {
  Lexer lexer(text, at, 0);
  if (at >= text.size() || text[at] != '"' || !lexer.read_string(out)) return false;
  at = lexer.at();
  return true;
}

bool read_json_number(std::string_view text, std::size_t& at, JsonNumber& out) {
  Lexer lexer(text, at, 0);
  if (at >= text.size() || !lexer.read_number(out)) return false;
  at = lexer.at();
  return true;
}

}  // namespace norvo::shell
