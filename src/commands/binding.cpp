#include "commands/binding.hpp"

#include <string>

#include "commands/ticket_line_json.hpp"
#include "shell/json_describe.hpp"

namespace norvo::commands {
namespace kind {

Result<TicketLineList::Value> TicketLineList::from_json(const nlohmann::json& value) {
  return ticket_lines_from_json(value);
}

Result<CodePageName::Value> CodePageName::from_json(const nlohmann::json& value) {
  static const std::string expected = [] {
    std::string text = "one of";
    const char* separator = " ";
    for (std::string_view name : printing::code_page_names()) {
      text.append(separator).append(name);
      separator = ", ";
    }
    return text;
  }();
  if (!value.is_string()) return err(shell::invalid_type(value, expected));
  if (auto page = printing::code_page_named(value.get_ref<const std::string&>())) return *page;
  return err(shell::invalid_value(value, expected));
}

}  // namespace kind

Result<printing::PrinterTarget> PrinterTargetArg::bind(const Payload& payload,
                                                       std::string_view command) const {
  printing::PrinterTarget target;
  auto type = text("printerType").bind(payload, command);
  if (!type) return std::move(type).take_error();
  target.type = std::move(type).value();
  auto address = text("address").bind(payload, command);
  if (!address) return std::move(address).take_error();
  target.address = std::move(address).value();
  auto port = u16("port").bind(payload, command);
  if (!port) return std::move(port).take_error();
  target.port = *port;
  if (!usb_ids) return target;
  auto vendor_id = optional_u16("vendorId").bind(payload, command);
  if (!vendor_id) return std::move(vendor_id).take_error();
  target.vendor_id = *vendor_id;
  auto product_id = optional_u16("productId").bind(payload, command);
  if (!product_id) return std::move(product_id).take_error();
  target.product_id = *product_id;
  return target;
}

}  // namespace norvo::commands
