#pragma once
// Wording of JSON values in binding error details.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/payload.hpp"

namespace norvo::shell {

/// What was found, as binding errors word it: null; boolean `true`; integer `-1`;
/// floating point `9100.0`; string "a\"b"; sequence; map.
std::string describe_found(const nlohmann::json& value);
/// The same words for a value read in place: describe_found(value.tree()) without the tree.
std::string describe_found(const JsonValue& value);

/// "invalid type: " + describe_found(value) + ", expected " + expected
std::string invalid_type(const nlohmann::json& value, std::string_view expected);
std::string invalid_type(const JsonValue& value, std::string_view expected);

/// "invalid value: " + describe_found(value) + ", expected " + expected
std::string invalid_value(const nlohmann::json& value, std::string_view expected);
std::string invalid_value(const JsonValue& value, std::string_view expected);

/// Shortest digits that read back to the same double, in positional notation, ".0" added when
/// there is no fraction (1e23 is 100000000000000000000000.0); inf, -inf and NaN as such.
std::string format_float(double value);

}  // namespace norvo::shell
