#pragma once
// Pure parts of USB string-descriptor reads: framing, language list, strict UTF-16LE decoding.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lib/result.hpp"

namespace norvo::printing::detail {

/// The language ids of a string descriptor 0 reply; an empty list for a 2-byte reply.
/// Fails with "Malformed descriptor" when the framing is wrong.
Result<std::vector<std::uint16_t>> parse_language_list(std::span<const std::uint8_t> reply);

/// The UTF-8 text of a string descriptor reply. Fails with "Malformed descriptor" on bad
/// framing and with "Other error" on an unpaired surrogate.
Result<std::string> decode_string_descriptor(std::span<const std::uint8_t> reply);

/// An id as exactly four lower-case hexadecimal digits ("04b8").
std::string hex4(std::uint16_t id);

}  // namespace norvo::printing::detail
