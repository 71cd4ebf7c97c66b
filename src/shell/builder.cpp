/*
 * Collects what an application registers before it runs: each setter moves its argument into the
 * builder and returns the builder, so calls can be chained. A separate function turns one
 * configured window entry into settings, or into an error saying what the entry lacks.
 */
#include "shell/builder.hpp"

namespace norvo::shell {

Builder& Builder::register_uri_scheme(std::string scheme, SchemeHandler handler) {
  // Schemes and menu handlers add up in call order; the setters that assign keep only the last
  // value given.
  schemes_.push_back({std::move(scheme), std::move(handler)});
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}

Builder& Builder::on_menu_event(MenuEventHandler handler) {
  menu_handlers_.push_back(std::move(handler));
  return *this;
}

Builder& Builder::setup(SetupHandler handler) {
  setup_ = std::move(handler);
  return *this;
}

Builder& Builder::access(AccessCheck check) {
  access_ = std::move(check);
  return *this;
}

Builder& Builder::answer_limit(std::chrono::milliseconds limit) {
  answer_limit_ = limit;
  return *this;
}

Builder& Builder::single_instance(std::shared_ptr<InstanceClaim> claim, LaunchHandler handler) {
  claim_ = std::move(claim);
  launch_ = std::move(handler);
  return *this;
}

Result<WindowSettings> window_settings_from_config(const WindowConfig& entry) {
  // The label is checked first because the later messages quote it.
  if (entry.label.empty()) return err("window entry has an empty label");
  if (entry.url.empty()) return err("window entry '" + entry.label + "' has no URL");
  if (entry.inner_size.width <= 0 || entry.inner_size.height <= 0) {
    return err("window entry '" + entry.label + "' has an empty inner size");
  }
  WindowSettings settings;
  settings.window = entry;
  return settings;
}

}  // namespace norvo::shell
