#pragma once
// Reading receipt lines from the page's JSON, with the binding error details of the JSON reader.

#include <vector>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"
#include "services/printing/ticket.hpp"
#include "shell/payload.hpp"

namespace norvo::commands {

/// One `TicketLine` from its object form (members in name order, unknown ones ignored) or its
/// four-element array form. The error is the detail alone, e.g. "missing field `text`".
Result<printing::TicketLine> ticket_line_from_json(const nlohmann::json& value);

/// The `lines` argument: an array of `TicketLine`, in order. The first failing element decides
/// the error detail; a value that is not an array gives the "a sequence" detail.
Result<std::vector<printing::TicketLine>> ticket_lines_from_json(const nlohmann::json& value);

/// The same two readers over a value read in place: the same lines, the same details.
Result<printing::TicketLine> ticket_line_from_value(const shell::JsonValue& value);
Result<std::vector<printing::TicketLine>> ticket_lines_from_value(const shell::JsonValue& value);

}  // namespace norvo::commands
