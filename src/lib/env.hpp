#pragma once
// The process environment behind one process-wide reader-writer lock: reads share it, writes
// hold it alone. Every read and write of the environment by our code goes through here.

#include <optional>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace norvo {

/// The variable's value, or nullopt when it is not set (an empty value is set).
std::optional<std::string> get_env(std::string_view name);

/// Sets the variable; the error text names the variable, the value and the system error.
Result<void> set_env(std::string_view name, std::string_view value);

/// "<strerror text> (os error N)", the wording of system errors in every message.
std::string os_error_text(int errnum);

}  // namespace norvo
