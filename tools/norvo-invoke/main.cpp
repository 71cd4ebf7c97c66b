// norvo-invoke: runs one page command through the client's dispatcher and prints its reply.
//
//   norvo-invoke COMMAND [ARGS_JSON]   the payload is ARGS_JSON (default {}); "-" reads it from
//                                      standard input (one argument holds at most 128 KiB)
//   norvo-invoke --bytes COMMAND       the payload is standard input's bytes
//   norvo-invoke --help | -h           prints the usage
//
// Prints one line, {"ok":VALUE} or {"err":VALUE}; exits 0, 1, or 2 for a usage error.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "lib/app_config.hpp"
#include "lib/standard_streams.hpp"
#include "lib/step_log.hpp"
#include "shell/app.hpp"

namespace {

using norvo::AppConfig;
using norvo::Result;

constexpr const char* kUsage =
    "usage: norvo-invoke COMMAND [ARGS_JSON]\n"
    "       norvo-invoke --bytes COMMAND   (payload: the bytes of standard input)\n"
    "       norvo-invoke --help\n"
    "ARGS_JSON defaults to {}; - reads it from standard input.\n"
    "Prints one line, {\"ok\":VALUE} or {\"err\":VALUE}; exits 0, 1, or 2 for a usage error.\n";

// The client's configuration record; without the generated configuration library only the
// identifier, which names the data directory, is filled in.
Result<AppConfig> headless_config() {
#ifdef NORVO_INVOKE_HAS_BUILT_CONFIG
  return norvo::build_app_config();
#else
  AppConfig config;
  config.product.name = "Norvo POS";
  config.product.identifier = "com.norvo.pos.app";
  return config;
#endif
}

// The application as commands see it, without windows or an event loop.
class HeadlessApp : public norvo::shell::AppHandle {
 public:
  explicit HeadlessApp(AppConfig config) : config_(std::move(config)) {}

  const AppConfig& config() const override { return config_; }
  Result<std::shared_ptr<norvo::shell::WindowHandle>> build_window(
      const norvo::shell::WindowSettings&) override {
    return norvo::err("norvo-invoke no tiene ventanas");
  }
  Result<norvo::shell::Menu> build_menu(norvo::shell::Menu) override {
    return norvo::err("norvo-invoke no tiene menus");
  }
  std::vector<std::string> window_labels() override { return {}; }
  std::shared_ptr<norvo::shell::WindowHandle> get_webview_window(std::string_view) override {
    return nullptr;
  }
  Result<std::filesystem::path> app_data_dir() const override {
    return norvo::shell::user_data_dir(config_.product.identifier);
  }
  void exit(int code) override { exit_code_ = code; }
  std::function<void(int)> exit_request() override {
    return [](int) {};  // no event loop to end: the command returns on its own
  }
  void spawn(std::function<void()> task) override { std::thread(std::move(task)).detach(); }

 private:
  AppConfig config_;
  std::optional<int> exit_code_;
};

int usage_error(const std::string& message) {
  std::cerr << "norvo-invoke: " << message << "\n" << kUsage;
  return 2;
}

Result<std::vector<std::uint8_t>> read_stdin() {
  std::vector<std::uint8_t> bytes;
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return norvo::err("cannot read standard input: " + std::string(std::strerror(errno)));
    }
    if (n == 0) return bytes;
    bytes.insert(bytes.end(), buf, buf + n);
  }
}

}  // namespace

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << kUsage << std::flush;
    return 0;
  }
  norvo::shell::InvokeCall call;
  call.window_label = "main";
  call.webview_label = "main";

  if (!args.empty() && args[0] == "--bytes") {
    if (args.size() != 2) return usage_error("--bytes takes exactly one COMMAND");
    auto bytes = read_stdin();
    if (!bytes) return usage_error(bytes.error());
    call.command = args[1];
    call.payload = std::move(bytes).value();
  } else {
    if (args.empty() || args.size() > 2) return usage_error("expected COMMAND [ARGS_JSON]");
    call.command = args[0];
    std::string text = args.size() == 2 ? args[1] : "{}";
    if (text == "-") {
      auto bytes = read_stdin();
      if (!bytes) return usage_error(bytes.error());
      text.assign(bytes->begin(), bytes->end());
    }
    auto payload = norvo::shell::Payload::from_text(text);
    if (!payload) {
      // A multi-megabyte payload is not worth repeating on the terminal.
      return usage_error("ARGS_JSON is not valid JSON: " + norvo::log_safe_text(text, 200));
    }
    call.payload = std::move(payload).value();
  }

  auto config = headless_config();
  if (!config) {
    std::cerr << "norvo-invoke: " << config.error() << "\n";
    return 2;
  }
  HeadlessApp app(std::move(config).value());

  auto reply = norvo::commands::dispatch(app, call);
  if (!reply) reply = norvo::shell::Reply::failure("Command " + call.command + " not found");

  nlohmann::ordered_json line;
  line[reply->ok ? "ok" : "err"] = std::move(reply->value);
  std::cout << line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n"
            << std::flush;
  return reply->ok ? 0 : 1;
}

int main(int argc, char** argv) {
  (void)norvo::open_closed_standard_streams();  // before any file or connection is opened
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    // Reading or parsing the arguments ran out of memory (a command's own shortage is its reply).
    std::cout << R"({"err":"Memoria insuficiente"})"
              << "\n"
              << std::flush;
    return 1;
  }
}
