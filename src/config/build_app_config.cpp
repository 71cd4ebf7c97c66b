// The configuration compiled into this executable: the texts come from the generated sources of
// norvo_config_release or norvo_config_dev, whichever the executable links.

#include <nlohmann/json.hpp>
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

Result<std::string> app_identifier() {
  const auto record = nlohmann::json::parse(embedded::config_json, nullptr, false);
  if (record.is_object() && record.contains("product") && record["product"].is_object()) {
    const auto& product = record["product"];
    if (product.contains("identifier") && product["identifier"].is_string()) {
      return product["identifier"].get<std::string>();
    }
  }
  return err(std::string("no product identifier in ") + std::string(kConfigFileName));
}

}  // namespace norvo
