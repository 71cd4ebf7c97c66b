/*
 * Takes each page message from its text to its reply. A message is either a part, handed to the
 * part collector once its key matches, or a whole message, which the bridge checks and reads; a
 * readable call then comes back through the target's answer function. There, application commands
 * go to the registered handler, while built-in ones must pass the access check before the portable
 * table and then the platform's own built-ins are tried.
 */
#include "shell/call_router.hpp"

#include <unistd.h>

#include <functional>
#include <map>
#include <new>

#include "lib/env.hpp"
#include "shell/builtin_path.hpp"
#include "shell/invoke_key.hpp"

#ifndef NORVO_SHELL_VERSION
#define NORVO_SHELL_VERSION "0.0.0"
#endif

namespace norvo::shell {
namespace {

// Replies keep their members in the order written here.
using Json = nlohmann::ordered_json;

std::string bundle_type() {
  if (get_env("APPIMAGE")) return "appimage";
  char exe[4096];
  // readlink() writes no terminating NUL, so the view below is built from the returned length; a
  // failure gives -1 and ends in "none".
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0 && std::string_view(exe, static_cast<std::size_t>(n)).starts_with("/usr/")) {
    return "deb";
  }
  return "none";
}

using Builtin = std::function<Json(AppHandle&)>;

// These entries receive only the application, not the call, so a built-in that needs arguments
// cannot be added to this table.
const std::map<std::string, Builtin, std::less<>>& builtins() {
  static const std::map<std::string, Builtin, std::less<>> table{
      {"shell:app.name", [](AppHandle& app) { return Json(app.config().product.name); }},
      {"shell:app.version", [](AppHandle& app) { return Json(app.config().product.version); }},
      {"shell:app.identifier",
       [](AppHandle& app) { return Json(app.config().product.identifier); }},
      {"shell:app.bundle_type", [](AppHandle&) { return Json(bundle_type()); }},
      {"shell:app.shell_version", [](AppHandle&) { return Json(NORVO_SHELL_VERSION); }},
      {"shell:window.list",
       [](AppHandle& app) {
         // Starts as an array so that no windows gives [] rather than null.
         Json out = Json::array();
         for (const auto& label : app.window_labels()) out.push_back(label);
         return out;
       }},
      {"shell:webview.list",
       [](AppHandle& app) {
         // One web view per window, labelled like it.
         Json out = Json::array();
         for (const auto& label : app.window_labels()) {
           out.push_back(Json{{"label", label}, {"window_label", label}});
         }
         return out;
       }},
  };
  return table;
}

}  // namespace

std::optional<Reply> portable_builtin(AppHandle& app, const InvokeCall& call) {
  if (call.command.starts_with("shell:path.")) {
    // The whole path area is decided here: an unknown path command gives nullopt without a look at
    // the table below.
    return path_builtin(call.command, call.payload, app.config());
  }
  const auto it = builtins().find(call.command);
  if (it == builtins().end()) return std::nullopt;
  return Reply::success(it->second(app));
}

CallRouter::CallRouter(const Builder& builder, AppHandle& app, std::string key,
                       NativeBuiltins native, std::ostream& diagnostics, BridgeLimits limits)
    : builder_(builder),
      app_(app),
      key_(std::move(key)),
      native_(std::move(native)),
      diagnostics_(diagnostics),
      limits_(limits) {
  // The names are copied once, so a scheme registered on the builder later does not reach the
  // access check.
  for (const auto& scheme : builder.schemes()) schemes_.push_back(scheme.name);
}

std::optional<std::string> CallRouter::route(std::string_view message, const CallSource& source) {
  const CallTarget target{
      [this](std::string_view call_key) { return invoke_key_matches(key_, call_key); },
      [this](const InvokeCall& call) { return answer(call); }};
  std::optional<std::string> reply;
  if (const auto part = read_part(message)) {
    // The key of a part is tested here, before the collector sees it; handle_message tests the key
    // of a whole message itself. On a mismatch the reply stays empty and the call is logged as
    // dropped.
    if (target.key_matches(part->key)) reply = parts_.take(*part, source, target, limits_);
  } else {
    reply = handle_message(message, source, target, limits_);
  }
  // Neither the key nor any page-supplied text goes into the line.
  if (!reply) drop_log_.dropped(diagnostics_);
  return reply;
}

Reply CallRouter::answer(const InvokeCall& call) {
  if (!call.command.starts_with(kBuiltinPrefix)) {
    if (builder_.invoke()) {
      // An empty result means the handler does not know the command, which ends in the "not found"
      // reply, as does having no handler.
      if (auto reply = builder_.invoke()(app_, call)) return std::move(*reply);
    }
    return Reply::failure("Command " + call.command + " not found");
  }
  const AccessContext context{&app_.config(), schemes_};
  // With no access check registered, every built-in is refused. The check also comes before any
  // lookup, so a refused name gets the same reply whether or not such a built-in exists.
  if (!builder_.access_check() || !builder_.access_check()(context, call)) {
    return Reply::failure("Command " + call.command + " not allowed by ACL");
  }
  // The portable table comes first, so a native built-in with the same name would not be reached.
  if (auto reply = portable_builtin(app_, call)) return std::move(*reply);
  if (native_) {
    if (auto reply = native_(call)) return std::move(*reply);
  }
  return Reply::failure("Command " + call.command + " not supported");
}

}  // namespace norvo::shell
