// Receipt encoding and TicketLine reading for a 1,000-line receipt, each beside a reference
// measured in the same run: a bare copy of the same bytes, and a bare copy of the texts.

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "commands/ticket_line_json.hpp"
#include "services/printing/ticket.hpp"

namespace {

using norvo::printing::TicketLine;

constexpr int kLines = 1000;

std::vector<TicketLine> receipt() {
  std::vector<TicketLine> lines;
  lines.reserve(kLines);
  for (int i = 0; i < kLines; ++i) {
    std::string text = "Producto " + std::to_string(i) + " x 2 ............ 5.00 EUR";
    switch (i % 4) {
      case 0:
        lines.push_back({text, "center", true, true});
        break;
      case 1:
        lines.push_back({text, std::nullopt, std::nullopt, std::nullopt});
        break;
      case 2:
        lines.push_back({text, "right", false, false});
        break;
      default:
        lines.push_back({text, "left", true, std::nullopt});
        break;
    }
  }
  return lines;
}

nlohmann::json receipt_json() {
  nlohmann::json array = nlohmann::json::array();
  for (const TicketLine& line : receipt()) {
    nlohmann::json object = {{"text", line.text}};
    if (line.align) object["align"] = *line.align;
    if (line.bold) object["bold"] = *line.bold;
    if (line.double_height) object["double_height"] = *line.double_height;
    array.push_back(std::move(object));
  }
  return array;
}

void BM_BuildEscposBytes(benchmark::State& state) {
  const auto lines = receipt();
  std::size_t size = 0;
  for (auto _ : state) {
    auto bytes = norvo::printing::build_escpos_bytes(lines);
    size = bytes.size();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_BuildEscposBytes);

// The same receipt with two accented characters and a euro sign per line, written in PC858 and,
// as the reference, sent as its UTF-8 bytes.
std::vector<TicketLine> accented_receipt() {
  auto lines = receipt();
  for (auto& line : lines) line.text += " Café Ñandú €";
  return lines;
}

void BM_BuildEscposBytesInCodePage(benchmark::State& state) {
  const auto lines = accented_receipt();
  const auto table = state.range(0) != 0 ? std::optional(norvo::printing::CodePage::kPc858)
                                         : std::optional<norvo::printing::CodePage>();
  std::size_t size = 0;
  for (auto _ : state) {
    auto bytes = norvo::printing::build_escpos_bytes(lines, table);
    size = bytes.size();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.SetLabel(table ? "PC858" : "UTF-8 bytes (reference)");
}
BENCHMARK(BM_BuildEscposBytesInCodePage)->Arg(0)->Arg(1);

// Reference: one allocation and one memcpy per line into a buffer of the job's size.
void BM_ReferenceCopyTexts(benchmark::State& state) {
  const auto lines = receipt();
  std::size_t size = 17;
  for (const auto& line : lines) size += 10 + line.text.size();
  for (auto _ : state) {
    std::vector<std::uint8_t> bytes(size);
    std::uint8_t* out = bytes.data();
    for (const auto& line : lines) {
      std::memcpy(out, line.text.data(), line.text.size());
      out += line.text.size() + 10;
    }
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ReferenceCopyTexts);

void BM_TicketLinesFromJson(benchmark::State& state) {
  const auto json = receipt_json();
  for (auto _ : state) {
    auto lines = norvo::commands::ticket_lines_from_json(json);
    benchmark::DoNotOptimize(lines);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_TicketLinesFromJson);

// Reference: the library's own unchecked access, copying each text and nothing else.
void BM_ReferenceTextsFromJson(benchmark::State& state) {
  const auto json = receipt_json();
  for (auto _ : state) {
    std::vector<std::string> texts;
    texts.reserve(json.size());
    for (const auto& element : json) texts.push_back(element["text"].get<std::string>());
    benchmark::DoNotOptimize(texts);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_ReferenceTextsFromJson);

// Parsing the page's JSON text, for scale: what the dispatcher pays before reading the lines.
void BM_ReferenceParseJsonText(benchmark::State& state) {
  const std::string text = receipt_json().dump();
  for (auto _ : state) {
    auto json = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(json);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_ReferenceParseJsonText);

}  // namespace
