// Reading one page message (key scan, bounds, parse, payload move, reply envelope) with a gate
// that answers at once, beside nlohmann::json::parse of the same text: a ping with an empty
// payload and a ping carrying the 40-line print_ticket arguments. BM_ReadJson is the bridge's
// JSON reader alone on the same texts.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/bridge.hpp"
#include "shell/json_reader.hpp"

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

std::string envelope(const std::string& payload_json) {
  return "{\"key\":\"" + kKey + "\",\"cmd\":\"ping\",\"payload\":{\"json\":" + payload_json + "}}";
}

// The arguments the page sends with a 40-line print_ticket.
std::string print_payload() {
  std::string lines;
  for (int i = 0; i < 40; ++i) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "%s{\"text\":\"Articulo %d ........ 12,50\",\"align\":\"%s\",\"bold\":%s,"
                  "\"double_height\":%s}",
                  i ? "," : "", i, i % 3 == 0 ? "right" : "left", i % 2 == 0 ? "true" : "false",
                  i == 0 ? "true" : "false");
    lines += line;
  }
  return "{\"printerType\":\"network\",\"address\":\"127.0.0.1\",\"port\":9100,\"lines\":[" +
         lines + "]}";
}

const std::string& message(bool ticket) {
  static const std::string empty = envelope("{}");
  static const std::string full = envelope(print_payload());
  return ticket ? full : empty;
}

void BM_HandleMessage(benchmark::State& state) {
  const std::string& text = message(state.range(0) != 0);
  const norvo::shell::CallTarget gate{
      [](std::string_view key) { return key == kKey; },
      [](const norvo::shell::InvokeCall&) { return norvo::shell::Reply::success("pong"); }};
  const norvo::shell::CallSource source{"main", "main", "https://pos.example/"};
  for (auto _ : state) {
    auto reply = norvo::shell::handle_message(text, source, gate);
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_HandleMessage)->Arg(0)->Arg(1);

void BM_ReadJson(benchmark::State& state) {
  const std::string& text = message(state.range(0) != 0);
  for (auto _ : state) {
    auto value = norvo::shell::read_json(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_ReadJson)->Arg(0)->Arg(1);

void BM_ReferenceNlohmannParse(benchmark::State& state) {
  const std::string& text = message(state.range(0) != 0);
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text, nullptr, false);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_ReferenceNlohmannParse)->Arg(0)->Arg(1);

}  // namespace
