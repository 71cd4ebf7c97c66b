// Binding the arguments of a 40-line print_ticket call, beside a plain copy of the same payload
// (the least any binding must do: read every value once).
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"

namespace {

nlohmann::json ticket_payload() {
  nlohmann::json lines = nlohmann::json::array();
  for (int i = 0; i < 40; ++i) {
    lines.push_back({{"text", "Articulo " + std::to_string(i) + " ........ 12,50"},
                     {"align", i % 3 ? "left" : "right"},
                     {"bold", i % 2 == 0},
                     {"double_height", i == 0}});
  }
  return {{"printerType", "network"}, {"address", "127.0.0.1"}, {"port", 9100}, {"lines", lines}};
}

void BM_BindPrintTicket(benchmark::State& state) {
  const norvo::commands::Payload payload = ticket_payload();
  for (auto _ : state) {
    auto reply = norvo::commands::bind_arguments("print_ticket", payload);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_BindPrintTicket);

void BM_ReferenceCopyPayload(benchmark::State& state) {
  const nlohmann::json payload = ticket_payload();
  for (auto _ : state) {
    nlohmann::json copy = payload;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_ReferenceCopyPayload);

}  // namespace
