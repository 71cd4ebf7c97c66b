/*
 * Turns the configuration record, the access table and the raw icon bytes into one AppConfig, or
 * into the first error met. parse_app_config parses the record, hands its product, windows and csp
 * values to their own parsers, then checks the icon size and parses the access table. The object
 * parsers wrap their JSON value in a Reader, which checks shape and key names and copies typed
 * values out, naming the key path in its errors. Readers and the pointers they return refer into
 * the parsed document, so they are used only while it is alive; the finished config holds copies.
 */
#include "lib/app_config.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <variant>

namespace norvo {
namespace {

using nlohmann::json;

// Icon width and height in pixels. The byte count that parse_app_config demands follows from it,
// but the "32x32" in that error message is plain text and has to be changed along with it.
constexpr std::uint32_t kIconSide = 32;

// Reads one JSON value into a typed field; the error names the key path.
class Reader {
 public:
  // Keeps a reference to `object`, not a copy, so the JSON value must outlive the Reader. `path`
  // is the prefix of the error texts, e.g. "config.windows[0]".
  Reader(const json& object, std::string path) : object_(object), path_(std::move(path)) {}

  // Call this before the other readers: on a value that is not an object the lookups find nothing,
  // and the errors would speak of missing keys instead of the wrong type.
  Result<void> check_object() const {
    if (!object_.is_object()) return err(path_ + ": expected an object");
    return ok();
  }

  // Every key of the object must be one of `known`.
  Result<void> only_keys(const std::set<std::string, std::less<>>& known) const {
    // The JSON object iterates in key order, so with several unknown keys the alphabetically first
    // one is reported.
    for (const auto& [key, value] : object_.items()) {
      if (!known.contains(key)) return err(path_ + "." + key + ": unknown setting");
    }
    return ok();
  }

  // Returns nullptr only for an absent key; a key set to null gives a pointer to a null value. The
  // readers below rely on that difference.
  const json* find(std::string_view key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }

  std::string where(std::string_view key) const { return path_ + "." + std::string(key); }

  // An absent optional key leaves `out` as it was, so the caller's default stands. An explicit
  // null is a type error here, and an empty string passes even when `required` is set.
  Result<void> text(std::string_view key, std::string& out, bool required) const {
    const json* v = find(key);
    if (v == nullptr) return required ? err(where(key) + ": missing") : ok();
    if (!v->is_string()) return err(where(key) + ": expected a string");
    out = v->get<std::string>();
    return ok();
  }

  // A string, or null for "not set".
  Result<void> optional_text(std::string_view key, std::optional<std::string>& out) const {
    // Absent and null both clear `out`, unlike in text(), where an absent key keeps the earlier
    // value.
    const json* v = find(key);
    if (v == nullptr || v->is_null()) {
      out.reset();
      return ok();
    }
    if (!v->is_string()) return err(where(key) + ": expected a string or null");
    out = v->get<std::string>();
    return ok();
  }

  // An absent key keeps the default already in `out`; null, 0 and "true" are all errors.
  Result<void> flag(std::string_view key, bool& out) const {
    const json* v = find(key);
    if (v == nullptr) return ok();
    if (!v->is_boolean()) return err(where(key) + ": expected true or false");
    out = v->get<bool>();
    return ok();
  }

  // An absent key leaves `out` untouched, while a present list replaces its contents. A bad item
  // ends the read with the items before it already in `out`, so the list is usable only on
  // success.
  Result<void> text_list(std::string_view key, std::vector<std::string>& out) const {
    const json* v = find(key);
    if (v == nullptr) return ok();
    if (!v->is_array()) return err(where(key) + ": expected a list of strings");
    out.clear();
    for (const auto& item : *v) {
      if (!item.is_string()) return err(where(key) + ": expected a list of strings");
      out.push_back(item.get<std::string>());
    }
    return ok();
  }

  // {"width": w, "height": h}, or null for "not set".
  Result<void> size(std::string_view key, std::optional<LogicalSize>& out) const {
    const json* v = find(key);
    if (v == nullptr || v->is_null()) {
      out.reset();
      return ok();
    }
    // Two members, both of them the expected names, means no extra key can slip in, e.g. a "depth"
    // beside width and height. Integers are accepted and become doubles; the range is not checked.
    if (!v->is_object() || v->size() != 2 || !v->contains("width") || !v->contains("height") ||
        !(*v)["width"].is_number() || !(*v)["height"].is_number()) {
      return err(where(key) + ": expected {\"width\": number, \"height\": number} or null");
    }
    out = LogicalSize{(*v)["width"].get<double>(), (*v)["height"].get<double>()};
    return ok();
  }

  // Works like size(), with "x" and "y". Negative coordinates are accepted.
  Result<void> position(std::string_view key, std::optional<LogicalPosition>& out) const {
    const json* v = find(key);
    if (v == nullptr || v->is_null()) {
      out.reset();
      return ok();
    }
    if (!v->is_object() || v->size() != 2 || !v->contains("x") || !v->contains("y") ||
        !(*v)["x"].is_number() || !(*v)["y"].is_number()) {
      return err(where(key) + ": expected {\"x\": number, \"y\": number} or null");
    }
    out = LogicalPosition{(*v)["x"].get<double>(), (*v)["y"].get<double>()};
    return ok();
  }

 private:
  const json& object_;
  std::string path_;
};

using BoolField = bool WindowConfig::*;
using TextField = std::string WindowConfig::*;
using OptionalTextField = std::optional<std::string> WindowConfig::*;
using SizeField = std::optional<LogicalSize> WindowConfig::*;
using PositionField = std::optional<LogicalPosition> WindowConfig::*;
using Field = std::variant<BoolField, TextField, OptionalTextField, SizeField, PositionField>;

// Ties a configuration key to the WindowConfig member it fills. The member's type, held by the
// variant, selects the Reader method and with it the rules for absent and null values.
struct WindowKey {
  const char* key;
  Field field;
};

// Every setting of a window entry, by its key in the configuration file.
const WindowKey kWindowKeys[] = {
    {"label", &WindowConfig::label},
    {"create", &WindowConfig::create},
    {"url", &WindowConfig::url},
    {"title", &WindowConfig::title},
    {"position", &WindowConfig::position},
    {"center", &WindowConfig::center},
    {"min_inner_size", &WindowConfig::min_inner_size},
    {"max_inner_size", &WindowConfig::max_inner_size},
    {"prevent_overflow", &WindowConfig::prevent_overflow},
    {"fullscreen", &WindowConfig::fullscreen},
    {"decorations", &WindowConfig::decorations},
    {"resizable", &WindowConfig::resizable},
    {"maximizable", &WindowConfig::maximizable},
    {"minimizable", &WindowConfig::minimizable},
    {"closable", &WindowConfig::closable},
    {"focus", &WindowConfig::focus},
    {"focusable", &WindowConfig::focusable},
    {"maximized", &WindowConfig::maximized},
    {"visible", &WindowConfig::visible},
    {"transparent", &WindowConfig::transparent},
    {"always_on_top", &WindowConfig::always_on_top},
    {"always_on_bottom", &WindowConfig::always_on_bottom},
    {"visible_on_all_workspaces", &WindowConfig::visible_on_all_workspaces},
    {"content_protected", &WindowConfig::content_protected},
    {"skip_taskbar", &WindowConfig::skip_taskbar},
    {"shadow", &WindowConfig::shadow},
    {"theme", &WindowConfig::theme},
    {"title_bar_style", &WindowConfig::title_bar_style},
    {"hidden_title", &WindowConfig::hidden_title},
    {"traffic_light_position", &WindowConfig::traffic_light_position},
    {"tabbing_identifier", &WindowConfig::tabbing_identifier},
    {"window_classname", &WindowConfig::window_classname},
    {"accept_first_mouse", &WindowConfig::accept_first_mouse},
    {"parent", &WindowConfig::parent},
    {"drag_drop_enabled", &WindowConfig::drag_drop_enabled},
    {"additional_browser_args", &WindowConfig::additional_browser_args},
    {"window_effects", &WindowConfig::window_effects},
    {"background_color", &WindowConfig::background_color},
    {"incognito", &WindowConfig::incognito},
    {"proxy_url", &WindowConfig::proxy_url},
    {"zoom_hotkeys_enabled", &WindowConfig::zoom_hotkeys_enabled},
    {"browser_extensions_enabled", &WindowConfig::browser_extensions_enabled},
    {"use_https_scheme", &WindowConfig::use_https_scheme},
    {"devtools", &WindowConfig::devtools},
    {"background_throttling", &WindowConfig::background_throttling},
    {"javascript_disabled", &WindowConfig::javascript_disabled},
    {"allow_link_preview", &WindowConfig::allow_link_preview},
    {"disable_input_accessory_view", &WindowConfig::disable_input_accessory_view},
    {"data_directory", &WindowConfig::data_directory},
    {"data_store_identifier", &WindowConfig::data_store_identifier},
    {"scroll_bar_style", &WindowConfig::scroll_bar_style},
    {"user_agent", &WindowConfig::user_agent},
};

// Starts from the defaults of WindowConfig and overwrites what the entry sets. The loop over
// kWindowKeys both reads the values and collects the accepted key names, so one table row is
// enough to add a setting of an existing field type.
Result<WindowConfig> parse_window(const json& entry, const std::string& path) {
  Reader r(entry, path);
  NORVO_TRY(r.check_object());
  // inner_size is read apart from the table: its member is a plain LogicalSize, which no
  // alternative of Field can point to.
  std::set<std::string, std::less<>> known{"inner_size"};
  WindowConfig window;
  for (const WindowKey& k : kWindowKeys) {
    known.insert(k.key);
    Result<void> read = std::visit(
        [&](auto member) -> Result<void> {
          using M = decltype(member);
          // Each alternative of Field has its branch here. A new alternative needs one too, or the
          // lambda would reach its end without returning a Result.
          if constexpr (std::is_same_v<M, BoolField>) return r.flag(k.key, window.*member);
          if constexpr (std::is_same_v<M, TextField>) return r.text(k.key, window.*member, false);
          if constexpr (std::is_same_v<M, OptionalTextField>) {
            return r.optional_text(k.key, window.*member);
          }
          if constexpr (std::is_same_v<M, SizeField>) return r.size(k.key, window.*member);
          if constexpr (std::is_same_v<M, PositionField>) return r.position(k.key, window.*member);
        },
        k.field);
    NORVO_TRY(std::move(read));
  }
  // Read through a temporary optional, so that an absent or null inner_size keeps the default of
  // 800 by 600.
  std::optional<LogicalSize> inner;
  NORVO_TRY(r.size("inner_size", inner));
  if (inner) window.inner_size = *inner;
  // Has to follow the loop, which fills `known`. As a result a wrong type in a known key is
  // reported before an unknown key.
  NORVO_TRY(r.only_keys(known));
  // Only an explicit "" gets here with an empty label, since an entry without the key keeps the
  // default "main".
  if (window.label.empty()) return err(path + ".label: must not be empty");
  return window;
}

// "scheme://host[:port]" without path: the host name, without the port.
Result<std::string> origin_host(const std::string& origin) {
  auto scheme_end = origin.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) {
    return err("pos_origin: not an origin: " + origin);
  }
  std::string authority = origin.substr(scheme_end + 3);
  if (authority.empty() || authority.find_first_of("/?#@") != std::string::npos) {
    return err("pos_origin: not an origin (no path, query or user info allowed): " + origin);
  }
  std::string host = authority.substr(0, authority.find(':'));
  if (host.empty()) return err("pos_origin: no host: " + origin);
  return host;
}

// Directives as [name, source...] lists, in order; joined as the policy text.
Result<std::string> parse_csp(const json& directives) {
  // [["default-src", "'self'"], ["img-src", "'self'", "data:"]] becomes "default-src 'self';
  // img-src 'self' data:". Names and sources are copied as they stand, without checking them
  // against the policy grammar.
  if (!directives.is_array() || directives.empty()) {
    return err("csp: expected a list of [directive, sources...] lists");
  }
  std::string csp;
  for (const auto& directive : directives) {
    // Directives that take no value, such as ["upgrade-insecure-requests"], are refused by the
    // minimum of two parts.
    if (!directive.is_array() || directive.size() < 2) {
      return err("csp: every directive needs a name and at least one source");
    }
    // `csp` is empty only before the first directive, so the separator goes between directives and
    // never at the ends.
    if (!csp.empty()) csp += "; ";
    bool first = true;
    for (const auto& part : directive) {
      if (!part.is_string()) return err("csp: directive parts must be strings");
      if (!first) csp += ' ';
      csp += part.get<std::string>();
      first = false;
    }
  }
  return csp;
}

// All six texts must be present, but each may be empty.
Result<ProductInfo> parse_product(const json& product) {
  Reader r(product, "product");
  NORVO_TRY(r.check_object());
  NORVO_TRY(
      r.only_keys({"name", "version", "identifier", "package_name", "authors", "description"}));
  ProductInfo info;
  NORVO_TRY(r.text("name", info.name, true));
  NORVO_TRY(r.text("version", info.version, true));
  NORVO_TRY(r.text("identifier", info.identifier, true));
  NORVO_TRY(r.text("package_name", info.package_name, true));
  NORVO_TRY(r.text("authors", info.authors, true));
  NORVO_TRY(r.text("description", info.description, true));
  return info;
}

// The origin decides whether a pattern is forbidden (local) or required (remote). `path` locates
// the grant in errors, e.g. "access.sets[0].grants[1]".
Result<AccessGrant> parse_grant(const json& grant, const std::string& path) {
  Reader r(grant, path);
  NORVO_TRY(r.check_object());
  NORVO_TRY(r.only_keys({"origin", "pattern", "windows", "webviews"}));
  AccessGrant out;
  std::string origin;
  NORVO_TRY(r.text("origin", origin, true));
  if (origin == "local") {
    out.origin = AccessGrant::Origin::Local;
    // Tests for presence, not for a value, so even "pattern": null is refused on a local grant.
    if (r.find("pattern") != nullptr) return err(path + ".pattern: only remote grants have one");
  } else if (origin == "remote") {
    out.origin = AccessGrant::Origin::Remote;
    NORVO_TRY(r.text("pattern", out.remote_pattern, true));
  } else {
    return err(path + ".origin: expected \"local\" or \"remote\"");
  }
  NORVO_TRY(r.text_list("windows", out.windows));
  NORVO_TRY(r.text_list("webviews", out.webviews));
  // Either list may be absent or empty, but not both, as such a grant would name nothing it
  // applies to.
  if (out.windows.empty() && out.webviews.empty()) {
    return err(path + ": a grant names at least one window or web view");
  }
  return out;
}

// [{"commands": [...], "grants": [...]}, ...]: every command of a set gets the set's grants.
Result<std::map<std::string, std::vector<AccessGrant>, std::less<>>> parse_access(
    std::string_view text) {
  // The last argument turns exceptions off: malformed text yields a discarded value, which becomes
  // an ordinary error below.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return err("access.json: not valid JSON");
  Reader top(doc, "access");
  NORVO_TRY(top.check_object());
  NORVO_TRY(top.only_keys({"sets"}));
  const json* sets = top.find("sets");
  if (sets == nullptr || !sets->is_array()) return err("access.sets: expected a list");
  std::map<std::string, std::vector<AccessGrant>, std::less<>> access;
  for (std::size_t i = 0; i < sets->size(); ++i) {
    std::string path = "access.sets[" + std::to_string(i) + "]";
    Reader set((*sets)[i], path);
    NORVO_TRY(set.check_object());
    NORVO_TRY(set.only_keys({"commands", "grants"}));
    std::vector<std::string> commands;
    // With "commands" absent or empty the set adds nothing to the table, yet its grants are still
    // parsed and can still fail.
    NORVO_TRY(set.text_list("commands", commands));
    const json* grants = set.find("grants");
    if (grants == nullptr || !grants->is_array() || grants->empty()) {
      return err(path + ".grants: expected a non-empty list");
    }
    // The grants are parsed once per set and then copied to each command, so an error in them is
    // reported once, with the set's path.
    std::vector<AccessGrant> parsed;
    for (std::size_t g = 0; g < grants->size(); ++g) {
      auto grant = parse_grant((*grants)[g], path + ".grants[" + std::to_string(g) + "]");
      if (!grant) return std::move(grant).take_error();
      parsed.push_back(std::move(grant).value());
    }
    // Appends instead of assigning: a command listed in two sets ends up with the grants of both,
    // in file order. A name repeated within one set receives that set's grants twice.
    for (const auto& name : commands) {
      auto& list = access[name];
      list.insert(list.end(), parsed.begin(), parsed.end());
    }
  }
  return access;
}

}  // namespace

// Checks run in a fixed order (record, product, origin, windows, csp, icon, access table), and the
// first failure is returned without a partly filled config.
Result<AppConfig> parse_app_config(std::string_view config_json, std::string_view access_json,
                                   std::string_view icon_rgba) {
  json doc = json::parse(config_json, nullptr, false);
  if (doc.is_discarded()) return err(std::string(kConfigFileName) + ": not valid JSON");
  Reader r(doc, "config");
  NORVO_TRY(r.check_object());
  NORVO_TRY(r.only_keys({"product", "pos_origin", "frontend_location", "windows", "csp"}));

  AppConfig config;
  config.config_file_name = std::string(kConfigFileName);
  const json* product = r.find("product");
  if (product == nullptr) return err("config.product: missing");
  auto info = parse_product(*product);
  if (!info) return std::move(info).take_error();
  config.product = std::move(info).value();

  NORVO_TRY(r.text("pos_origin", config.pos_origin, true));
  // pos_host is derived from pos_origin instead of being a setting of its own, so the two cannot
  // disagree.
  auto host = origin_host(config.pos_origin);
  if (!host) return std::move(host).take_error();
  config.pos_host = std::move(host).value();
  NORVO_TRY(r.text("frontend_location", config.frontend_location, true));

  // The list is required but may be empty. Window order is kept, and the index appears in error
  // paths, e.g. "config.windows[1].title".
  const json* windows = r.find("windows");
  if (windows == nullptr || !windows->is_array()) return err("config.windows: expected a list");
  for (std::size_t i = 0; i < windows->size(); ++i) {
    auto window = parse_window((*windows)[i], "config.windows[" + std::to_string(i) + "]");
    if (!window) return std::move(window).take_error();
    config.windows.push_back(std::move(window).value());
  }

  // The policy is mandatory; parse_csp also refuses an empty list, so a parsed config always
  // carries a policy text.
  const json* csp = r.find("csp");
  if (csp == nullptr) return err("config.csp: missing");
  auto policy = parse_csp(*csp);
  if (!policy) return std::move(policy).take_error();
  config.csp = std::move(policy).value();

  // 32 * 32 pixels of 4 bytes make 4096. The exact match keeps the width * height * 4 rule of
  // RgbaIcon true for the values set below.
  if (icon_rgba.size() != kIconSide * kIconSide * 4) {
    return err("default icon: expected " + std::to_string(kIconSide * kIconSide * 4) +
               " bytes of 32x32 RGBA, got " + std::to_string(icon_rgba.size()));
  }
  config.default_icon.width = kIconSide;
  config.default_icon.height = kIconSide;
  // Copies byte by byte from char to uint8_t, so the config does not depend on the storage behind
  // `icon_rgba`.
  config.default_icon.rgba.assign(icon_rgba.begin(), icon_rgba.end());

  auto access = parse_access(access_json);
  if (!access) return std::move(access).take_error();
  config.access = std::move(access).value();
  return config;
}

}  // namespace norvo
