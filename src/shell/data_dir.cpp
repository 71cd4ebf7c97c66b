#include <string>

#include "lib/env.hpp"
#include "shell/app.hpp"

namespace norvo::shell {

Result<std::filesystem::path> user_data_dir(std::string_view identifier) {
  // A relative XDG_DATA_HOME is invalid and ignored, as the base-directory rules say.
  if (auto xdg = get_env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return std::filesystem::path(*xdg) / std::string(identifier);
  }
  auto home = get_env("HOME");
  if (!home || home->empty()) {
    return err("no se pudo determinar el directorio de datos de la aplicacion (HOME no definido)");
  }
  return std::filesystem::path(*home) / ".local" / "share" / std::string(identifier);
}

}  // namespace norvo::shell
