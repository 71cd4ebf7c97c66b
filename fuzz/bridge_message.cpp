// Reads arbitrary text as a page message. Every message whose key is this run's gets exactly one
// reply, a JSON object holding "ok" or "err"; every other message is dropped.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/bridge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks raw text or text behind a right-key prefix, so both halves are reached.
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) text = "{\"key\":\"k\"," + text;
  norvo::shell::BridgeLimits limits;
  limits.max_bytes = 1 << 16;
  limits.max_depth = 32;
  const norvo::shell::BridgeGate gate{
      [](std::string_view key) { return key == "k"; },
      [](const norvo::shell::InvokeCall& call, std::string_view) {
        nlohmann::ordered_json echo;
        echo["cmd"] = call.command;
        if (const auto* json = std::get_if<nlohmann::json>(&call.payload)) {
          echo["json"] = *json;
        } else {
          echo["bytes"] = std::get<std::vector<std::uint8_t>>(call.payload);
        }
        return std::optional<norvo::shell::Reply>(norvo::shell::Reply::success(std::move(echo)));
      }};
  const norvo::shell::CallSource source{"main", "main", "https://pos.example/"};
  const auto key = norvo::shell::scan_message_key(text);
  const auto reply = norvo::shell::handle_message(text, source, gate, limits);
  if (reply.has_value() != (key == "k")) __builtin_trap();
  if (reply) {
    const auto envelope = nlohmann::json::parse(*reply, nullptr, false);
    if (!envelope.is_object() || envelope.size() != 1) __builtin_trap();
    if (!envelope.contains("ok") && !(envelope.contains("err") && envelope["err"].is_string())) {
      __builtin_trap();
    }
  }
  return 0;
}
