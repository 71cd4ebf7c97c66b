#include "commands/binding.hpp"

#include "commands/ticket_line_json.hpp"

namespace norvo::commands::kind {

Result<TicketLineList::Value> TicketLineList::from_json(const nlohmann::json& value) {
  return ticket_lines_from_json(value);
}

Result<TicketLineList::Value> TicketLineList::from_value(const shell::JsonValue& value) {
  return ticket_lines_from_value(value);
}

}  // namespace norvo::commands::kind
