// The unit tests link no shell backend: this stands in for the shell's conversion of a window
// entry, which hands every setting of the entry over unchanged.
#include "shell/app.hpp"

namespace norvo::shell {

Result<WindowSettings> window_settings_from_config(const WindowConfig& entry) {
  WindowSettings settings;
  settings.window = entry;
  return settings;
}

}  // namespace norvo::shell
