#pragma once
// CODE128 as a printer encodes `GS k` data: in exactly the code sets the data names.

#include <string>

#include "lib/result.hpp"
#include "symbols.hpp"

namespace norvo::virtual_printer {

/// Encodes CODE128 data as sent to `GS k 73`: it starts with a code set (`{A`, `{B`, `{C`),
/// may change set, shift one character between A and B (`{S`), hold the function characters
/// `{1` to `{4` and a literal brace (`{{`); in code set C each byte is a value 0 to 99 (two
/// digits). The sets are never re-chosen. Fails, as a printer refuses, on data that breaks
/// these rules. `text` of the result is the human-readable text.
Result<SymbolModules> encode_code128(const std::string& data);

/// The bars and spaces of one CODE128 symbol value (0 to 106, 106 the stop), in modules.
const char* code128_widths(int value);

}  // namespace norvo::virtual_printer
