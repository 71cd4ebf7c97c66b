#include "status.hpp"

#include "escpos_frame.hpp"

namespace norvo::virtual_printer {

namespace {
constexpr std::uint8_t kFixed = 0x12;  // bits 1 and 4 are always set in DLE EOT answers
}

std::optional<std::uint8_t> realtime_status(const Faults& f, std::uint8_t n) {
  const bool near_end = f.paper_near_end || f.paper_out;
  switch (n) {
    case 1:  // printer: bit 3 off line
      return kFixed | (f.stops_printing() ? 0x08 : 0);
    case 2:  // off-line cause: bit 2 cover open, bit 5 stopped by paper end
      return kFixed | (f.cover_open ? 0x04 : 0) | (f.paper_out ? 0x20 : 0);
    case 3:  // errors: none simulated
      return kFixed;
    case 4:  // roll paper sensors: bits 2-3 near end, bits 5-6 paper end
      return kFixed | (near_end ? 0x0C : 0) | (f.paper_out ? 0x60 : 0);
    default:
      return std::nullopt;
  }
}

std::optional<std::uint8_t> gs_r_status(const Faults& f, std::uint8_t n) {
  const bool near_end = f.paper_near_end || f.paper_out;
  switch (n) {
    case 1:
    case '1':  // paper sensors: bits 0-1 near end, bits 2-3 paper end
      return (near_end ? 0x03 : 0) | (f.paper_out ? 0x0C : 0);
    case 2:
    case '2':  // drawer kick-out connector pin 3: low
      return 0x00;
    default:
      return std::nullopt;
  }
}

bool only_status_requests(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() % 3 != 0) return false;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    if (bytes[i] != 0x10 || bytes[i + 1] != 0x04 || bytes[i + 2] < 1 || bytes[i + 2] > 4) {
      return false;
    }
  }
  return true;
}

std::vector<std::uint8_t> StatusScanner::scan(std::span<const std::uint8_t> b) {
  std::vector<std::uint8_t> out;
  for (; realtime_at_ + 2 < b.size(); ++realtime_at_) {
    if (b[realtime_at_] == 0x10 && b[realtime_at_ + 1] == 0x04) {
      if (auto s = realtime_status(faults_, b[realtime_at_ + 2])) {
        out.push_back(*s);
        realtime_at_ += 2;
      }
    }
  }
  if (faults_.stops_printing()) return out;
  while (command_at_ < b.size()) {
    const Frame f = frame_command(b.subspan(command_at_));
    if (!f.complete) break;
    if (f.length == 3 && b[command_at_] == 0x1D && b[command_at_ + 1] == 'r') {
      if (auto s = gs_r_status(faults_, b[command_at_ + 2])) out.push_back(*s);
    }
    command_at_ += f.length;
  }
  return out;
}

}  // namespace norvo::virtual_printer
