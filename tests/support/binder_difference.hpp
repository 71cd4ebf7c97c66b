#pragma once
// The argument kinds read a value two ways: from its tree (from_json) and in the payload's text
// (from_value). Both must give the same value or the same error text, on any JSON text. Shared by
// the unit tests and the fuzz targets.

#include <string>
#include <string_view>

#include "commands/binding.hpp"
#include "commands/ticket_line_json.hpp"
#include "shell/json_reader.hpp"
#include "shell/payload.hpp"

namespace norvo::test {

template <class K>
std::string kind_difference(std::string_view name, const nlohmann::json& tree,
                            const shell::JsonValue& value) {
  const auto by_tree = K::from_json(tree);
  const auto by_text = K::from_value(value);
  if (by_tree.ok() != by_text.ok()) {
    return std::string(name) + ": " +
           (by_tree ? "tree binds, text refuses: " + by_text.error()
                    : "text binds, tree refuses: " + by_tree.error());
  }
  if (!by_tree) {
    if (by_tree.error() == by_text.error()) return {};
    return std::string(name) + ": \"" + by_tree.error() + "\" against \"" + by_text.error() + "\"";
  }
  if (!(*by_tree == *by_text)) return std::string(name) + ": bound values differ";
  return {};
}

/// Empty when every kind reads `text` (one JSON text) the same both ways, or when it is not JSON;
/// else what differs. Also compares each member an object holds by name.
inline std::string binder_difference(std::string_view text) {
  const auto tree = shell::read_json(text);
  if (!tree) return {};
  const auto value = shell::JsonValue::of_text(text);
  namespace k = commands::kind;
  const auto all = [&](const nlohmann::json& t, const shell::JsonValue& v) {
    for (const std::string& d :
         {kind_difference<k::Text>("text", t, v), kind_difference<k::U16>("u16", t, v),
          kind_difference<k::U32>("u32", t, v),
          kind_difference<shell::kind::Number>("number", t, v),
          kind_difference<k::ByteList>("bytes", t, v),
          kind_difference<shell::kind::TextList>("text list", t, v),
          kind_difference<k::Optional<k::U16>>("optional u16", t, v),
          kind_difference<k::TicketLineList>("ticket lines", t, v)}) {
      if (!d.empty()) return d;
    }
    const auto one_line_tree = commands::ticket_line_from_json(t);
    const auto one_line_text = commands::ticket_line_from_value(v);
    if (one_line_tree.ok() != one_line_text.ok() ||
        (!one_line_tree && one_line_tree.error() != one_line_text.error()) ||
        (one_line_tree && !(*one_line_tree == *one_line_text))) {
      return std::string("ticket line differs");
    }
    return std::string();
  };
  if (auto d = all(*tree, value); !d.empty()) return d;
  if (tree->is_object()) {
    for (const auto& [name, member] : tree->items()) {
      const auto found = value.find(name);
      if (!found) return "member " + name + " not found in the text";
      if (auto d = all(member, *found); !d.empty()) return "member " + name + ": " + d;
    }
  }
  return {};
}

}  // namespace norvo::test
