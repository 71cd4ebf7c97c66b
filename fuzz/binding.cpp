// Binds arbitrary JSON as the arguments of every command in the table; nothing is ever run. Every
// argument kind must read the text in place exactly as it reads the text's tree.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "binder_difference.hpp"
#include "commands/dispatcher.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!norvo::test::binder_difference(text).empty()) __builtin_trap();
  auto json = norvo::commands::Payload::from_text(std::string(text));
  norvo::commands::Payload payload;
  if (!json) {
    // Text that is not JSON arrives as a bytes payload.
    payload = std::vector<std::uint8_t>(data, data + size);
  } else {
    payload = std::move(json).value();
  }
  for (std::string_view command : norvo::commands::command_names()) {
    auto reply = norvo::commands::bind_arguments(command, payload);
    if (!reply) __builtin_trap();  // every table name must be found
    // A failure is always the binding's text.
    if (!reply->ok && !reply->value.is_string()) __builtin_trap();
  }
  return 0;
}
