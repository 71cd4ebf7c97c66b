// Reads arbitrary text as a page message. Every message whose key is this run's gets exactly one
// reply, a JSON object holding "ok" or "err"; every other message is dropped. The bridge's JSON
// reader must read the text exactly as nlohmann does: same failures, same tree, same number
// types and float bits at every node.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/bridge.hpp"
#include "shell/json_reader.hpp"
#include "shell/payload.hpp"

namespace {

using nlohmann::json;

bool same_tree(const json& first, const json& second) {
  std::vector<std::pair<const json*, const json*>> todo{{&first, &second}};
  while (!todo.empty()) {
    const auto [a, b] = todo.back();
    todo.pop_back();
    if (a->type() != b->type() || a->size() != b->size()) return false;
    if (a->is_array()) {
      for (std::size_t i = 0; i < a->size(); ++i) todo.emplace_back(&(*a)[i], &(*b)[i]);
    } else if (a->is_object()) {
      for (auto ia = a->begin(), ib = b->begin(); ia != a->end(); ++ia, ++ib) {
        if (ia.key() != ib.key()) return false;
        todo.emplace_back(&ia.value(), &ib.value());
      }
    } else if (a->is_number_float()) {
      const double x = a->get<double>(), y = b->get<double>();
      if (std::memcmp(&x, &y, sizeof x) != 0) return false;
    } else if (*a != *b) {
      return false;
    }
  }
  return true;
}

void same_as_nlohmann(std::string_view text) {
  const auto ours = norvo::shell::read_json(text);
  const auto theirs = json::parse(text, nullptr, false);
  if (ours.ok() == theirs.is_discarded()) __builtin_trap();
  // The check that builds nothing accepts exactly what the reader reads.
  if (norvo::shell::check_json(text).ok() != ours.ok()) __builtin_trap();
  // A value read in place answers as its tree: every member of an object by name.
  if (ours && ours->is_object()) {
    const auto value = norvo::shell::JsonValue::of_text(text);
    for (const auto& [name, member] : ours->items()) {
      const auto found = value.find(name);
      if (!found || !same_tree(found->tree(), member)) __builtin_trap();
    }
  }
  if (ours && !same_tree(*ours, theirs)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks raw text or text behind a right-key prefix, so both halves are reached.
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  same_as_nlohmann(text);
  if (data[0] & 1) text = "{\"key\":\"k\"," + text;
  norvo::shell::BridgeLimits limits;
  limits.max_bytes = 1 << 16;
  limits.max_depth = 32;
  const norvo::shell::CallTarget gate{[](std::string_view key) { return key == "k"; },
                                      [](const norvo::shell::InvokeCall& call) {
                                        nlohmann::ordered_json echo;
                                        echo["cmd"] = call.command;
                                        if (!call.payload.is_bytes()) {
                                          echo["json"] = call.payload.json().tree();
                                        } else {
                                          echo["bytes"] = call.payload.bytes();
                                        }
                                        return norvo::shell::Reply::success(std::move(echo));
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
