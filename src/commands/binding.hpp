#pragma once
// The program commands' argument binding: the shell's typed binder, plus the kind the printing
// commands add (the receipt's lines).

#include <vector>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"
#include "services/printing/ticket.hpp"
#include "shell/binding.hpp"

namespace norvo::commands {

using shell::Arg;
using shell::byte_list;
using shell::invalid_args;
using shell::optional_text;
using shell::optional_u16;
using shell::optional_u32;
using shell::Payload;
using shell::text;
using shell::u16;

namespace kind {

using shell::kind::ByteList;
using shell::kind::Optional;
using shell::kind::Text;
using shell::kind::U16;
using shell::kind::U32;

struct TicketLineList {
  using Value = std::vector<printing::TicketLine>;
  static constexpr bool optional = false;
  static Result<Value> from_json(const nlohmann::json& value);
  static Result<Value> from_value(const shell::JsonValue& value);
};

}  // namespace kind

inline Arg<kind::TicketLineList> ticket_lines(std::string_view key) {
  return {key};
}

}  // namespace norvo::commands
