// The configuration compiled into this executable: the texts come from the generated sources of
// norvo_config_release or norvo_config_dev, whichever the executable links.

#include <string_view>

#include "lib/app_config.hpp"

namespace norvo::embedded {
extern const std::string_view config_json;
extern const std::string_view access_json;
extern const std::string_view default_icon_rgba;
}  // namespace norvo::embedded

namespace norvo {

Result<AppConfig> build_app_config() {
  return parse_app_config(embedded::config_json, embedded::access_json,
                          embedded::default_icon_rgba);
}

}  // namespace norvo
