#pragma once
// The program commands' argument binding: the shell's typed binder, plus the kinds the printing
// commands add (the printer target, the receipt's lines, the code table).

#include <vector>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"
#include "services/printing/code_page.hpp"
#include "services/printing/print_commands.hpp"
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
using shell::u32;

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

/// A code table name ("PC858", "UTF-8", ...); any other string is an invalid value whose
/// expectation lists the accepted names.
struct CodePageName {
  using Value = printing::CodePage;
  static constexpr bool optional = false;
  static Result<Value> from_json(const nlohmann::json& value);
};

}  // namespace kind

inline Arg<kind::TicketLineList> ticket_lines(std::string_view key) {
  return {key};
}

inline Arg<kind::Optional<kind::CodePageName>> optional_code_page(std::string_view key) {
  return {key};
}

/// The printer a command talks to: `printerType`, `address` and `port`, then, when the command
/// takes them, `vendorId` and `productId`, then `printerName`, bound in that order, each with the
/// failure text of its own kind. Binds several members, so it is a binder of its own rather than
/// an Arg.
struct PrinterTargetArg {
  bool usb_ids = true;
  Arg<kind::Text> type{"printerType"};
  Arg<kind::Text> address{"address"};
  Arg<kind::U16> port{"port"};
  Arg<kind::Optional<kind::U16>> vendor_id{"vendorId"};
  Arg<kind::Optional<kind::U16>> product_id{"productId"};
  Arg<kind::Optional<kind::Text>> name{"printerName"};

  Result<printing::PrinterTarget> bind(const Payload& payload, std::string_view command) const;
};

/// All six members.
inline PrinterTargetArg printer_target() {
  return {true};
}
/// `printerType`, `address`, `port` and `printerName`; the ids stay absent.
inline PrinterTargetArg printer_target_without_ids() {
  return {false};
}

}  // namespace norvo::commands
