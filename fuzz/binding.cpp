// Binds arbitrary JSON as the arguments of every command in the table; nothing is ever run.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  norvo::commands::Payload payload;
  if (json.is_discarded()) {
    // Text that is not JSON arrives as a bytes payload.
    payload = std::vector<std::uint8_t>(data, data + size);
  } else {
    payload = std::move(json);
  }
  for (std::string_view command : norvo::commands::command_names()) {
    auto reply = norvo::commands::bind_arguments(command, payload);
    if (!reply) __builtin_trap();  // every table name must be found
    // A failure is always the binding's text.
    if (!reply->ok && !reply->value.is_string()) __builtin_trap();
  }
  return 0;
}
