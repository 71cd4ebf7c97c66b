#pragma once
// The entry of the platform backend (src/shell/gtk/ here). No platform types.

#include "shell/builder.hpp"

namespace norvo::shell::detail {

/// Builds the application from the builder's registrations and runs the event loop.
Result<int> run_backend(const Builder& builder, AppConfig config);

}  // namespace norvo::shell::detail
