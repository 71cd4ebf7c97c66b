/*
 * Answers the page's path commands. The entry point cuts the area prefix off the command name,
 * finds the rest in a fixed table and runs that entry, which binds its arguments by name and gives
 * back JSON or an error text; the entry point wraps either one in a reply. Paths are normalised by
 * their text alone, so symbolic links stay unresolved and the result need not exist.
 */
#include "shell/builtin_path.hpp"

#include <filesystem>
#include <functional>
#include <map>

#include "lib/env.hpp"
#include "shell/app.hpp"
#include "shell/binding.hpp"

namespace norvo::shell {
namespace {

namespace fs = std::filesystem;

// What a path built-in sees: its arguments, bound by name, and the configuration.
struct Call {
  std::string_view command;  // the whole name, "shell:path.join", as failure texts name it
  // References and a view only: a Call must not outlive the command it was made for.
  const Payload& payload;
  const AppConfig& config;

  template <class K>
  Result<typename K::Value> arg(const Arg<K>& a) const {
    return a.bind(payload, command);
  }
};

std::string normalized(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  // "a/b/" normalises to "a/b/"; the trailing separator carries no meaning for the page.
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  // An empty path becomes ".", so the page never gets an empty text. The root "/" keeps its slash
  // through the size check above.
  return s.empty() ? "." : s;
}

Result<fs::path> env_dir(const char* var, const char* home_relative) {
  // A variable counts only when it holds an absolute path; a relative or empty one falls back to
  // the directory under HOME. HOME is therefore not needed while the variable is usable.
  if (auto v = get_env(var); v && !v->empty() && v->front() == '/') return fs::path(*v);
  auto home = get_env("HOME");
  if (!home || home->empty()) return err("HOME is not set");
  return fs::path(*home) / home_relative;
}

Result<fs::path> base_directory(std::string_view name, const AppConfig& config) {
  const std::string& id = config.product.identifier;
  // An absolute HOME is returned as it is by the first test in env_dir, so the empty suffix is not
  // appended to it.
  if (name == "home") return env_dir("HOME", "");
  if (name == "temp") {
    auto t = get_env("TMPDIR");
    // Unlike the XDG variables, TMPDIR is taken even when it is relative; only an unset or empty
    // one gives "/tmp".
    return fs::path(t && !t->empty() ? *t : "/tmp");
  }
  if (name == "data" || name == "localData") return env_dir("XDG_DATA_HOME", ".local/share");
  if (name == "config") return env_dir("XDG_CONFIG_HOME", ".config");
  if (name == "cache") return env_dir("XDG_CACHE_HOME", ".cache");
  if (name == "appData" || name == "appLocalData") return user_data_dir(id);
  if (name == "appConfig") {
    auto c = env_dir("XDG_CONFIG_HOME", ".config");
    // The error is passed on before the path is dereferenced; with HOME=/home/u and no
    // XDG_CONFIG_HOME the result is /home/u/.config followed by the identifier.
    if (!c) return c;
    return *c / id;
  }
  if (name == "appCache") {
    auto c = env_dir("XDG_CACHE_HOME", ".cache");
    if (!c) return c;
    return *c / id;
  }
  if (name == "appLog") {
    auto d = user_data_dir(id);
    if (!d) return d;
    return *d / "logs";
  }
  return err("unknown base directory `" + std::string(name) + "`");
}

using PathFn = std::function<Result<nlohmann::json>(const Call&)>;

const std::map<std::string, PathFn, std::less<>>& table() {
  // Built once, on first use. The transparent std::less<> lets a string_view be looked up without
  // making a std::string.
  static const std::map<std::string, PathFn, std::less<>> t{
      {"resolve_directory",
       [](const Call& c) -> Result<nlohmann::json> {
         auto dir = c.arg(text("directory"));
         if (!dir) return err(dir.error());
         auto path = c.arg(optional_text("path"));
         if (!path) return err(path.error());
         auto base = base_directory(*dir, c.config);
         if (!base) return err(base.error());
         fs::path p = *base;
         if (*path) p /= **path;
         return nlohmann::json(normalized(p));
       }},
      {"resolve",
       [](const Call& c) -> Result<nlohmann::json> {
         auto paths = c.arg(text_list("paths"));
         if (!paths) return err(paths.error());
         std::error_code ec;
         fs::path p = fs::current_path(ec);
         for (const auto& s : *paths) p /= s;  // an absolute element restarts the path
         return nlohmann::json(normalized(p));
       }},
      {"normalize",
       [](const Call& c) -> Result<nlohmann::json> {
         auto s = c.arg(text("path"));
         if (!s) return err(s.error());
         return nlohmann::json(normalized(*s));
       }},
      {"join",
       [](const Call& c) -> Result<nlohmann::json> {
         auto paths = c.arg(text_list("paths"));
         if (!paths) return err(paths.error());
         // Joined as text rather than with the path operator, so an absolute element does not
         // restart the path: "a" and "/b" give "a//b", normalised to "a/b". No elements, or only
         // empty ones, give ".".
         std::string joined;
         for (const auto& s : *paths) {
           if (s.empty()) continue;
           if (!joined.empty()) joined += '/';
           joined += s;
         }
         return nlohmann::json(normalized(joined));
       }},
      {"dirname",
       [](const Call& c) -> Result<nlohmann::json> {
         auto s = c.arg(text("path"));
         if (!s) return err(s.error());
         // Normalising first drops a trailing slash, so "a/b/" gives "a"; parent_path() on the raw
         // text would give "a/b".
         fs::path p(normalized(*s));
         // Only a bare root such as "/" stops here. A single name like "a" has an empty parent,
         // which is returned as "." below.
         if (!p.has_relative_path()) return err("path has no parent directory");
         auto parent = p.parent_path().string();
         return nlohmann::json(parent.empty() ? std::string(".") : parent);
       }},
      {"basename",
       [](const Call& c) -> Result<nlohmann::json> {
         auto s = c.arg(text("path"));
         if (!s) return err(s.error());
         std::string name = fs::path(normalized(*s)).filename().string();
         // After normalising, "/" has no file name, and an empty path has become "."; both are
         // refused, as is a path ending in "..".
         if (name.empty() || name == "." || name == "..") return err("path has no base name");
         auto ext = c.arg(optional_text("ext"));
         if (!ext) return err(ext.error());
         // The suffix is compared as plain text, dot included: "b.txt" with ".txt" gives "b", with
         // "txt" it gives "b.". A name equal to the suffix is kept whole, so the result is never
         // empty.
         if (*ext && !(*ext)->empty() && name.size() > (*ext)->size() && name.ends_with(**ext)) {
           name.resize(name.size() - (*ext)->size());
         }
         return nlohmann::json(name);
       }},
      {"extname",
       [](const Call& c) -> Result<nlohmann::json> {
         auto s = c.arg(text("path"));
         if (!s) return err(s.error());
         // The path is not normalised here, so "a/b.c/" has an empty file name and no extension.
         // Only the last suffix counts: "x.tar.gz" gives "gz", while ".profile" has none.
         const auto ext = fs::path(*s).filename().extension().string();
         if (ext.empty()) return err("path has no extension");
         return nlohmann::json(ext.substr(1));
       }},
      {"is_absolute",
       [](const Call& c) -> Result<nlohmann::json> {
         auto s = c.arg(text("path"));
         if (!s) return err(s.error());
         return nlohmann::json(fs::path(*s).is_absolute());
       }},
  };
  return t;
}

}  // namespace

std::optional<Reply> path_builtin(std::string_view command, const Payload& payload,
                                  const AppConfig& config) {
  constexpr std::string_view kArea = "shell:path.";
  if (!command.starts_with(kArea)) return std::nullopt;
  const auto it = table().find(command.substr(kArea.size()));
  if (it == table().end()) return std::nullopt;
  // The temporary Call lives until this statement ends, which covers the whole run of the entry.
  auto result = it->second(Call{command, payload, config});
  if (!result) return Reply::failure(result.error());
  return Reply::success(std::move(*result));
}

}  // namespace norvo::shell
