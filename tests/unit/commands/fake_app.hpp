/*
 * Stands in for shell::AppHandle without a window system: building a window or menu fails, looking
 * up a window gives null, and exit adds its code to exit_codes while the process runs on.
 */
#pragma once
// A test double of the running application: a chosen data directory, recorded exit requests.

#include <filesystem>
#include <vector>

#include "shell/app.hpp"

namespace norvo::commands::testing {

class FakeApp : public shell::AppHandle {
 public:
  // Without an argument the directory is an error, so app_data_dir() fails unless the test passes
  // a path.
  explicit FakeApp(Result<std::filesystem::path> data_dir = err("sin directorio de datos"))
      : data_dir_(std::move(data_dir)) {
    config_.product.identifier = "com.norvo.pos.app";
  }
  const AppConfig& config() const override { return config_; }
  Result<std::shared_ptr<shell::WindowHandle>> build_window(const shell::WindowSettings&) override {
    return err("no windows in tests");
  }
  Result<shell::Menu> build_menu(shell::Menu) override { return err("no menus in tests"); }
  std::shared_ptr<shell::WindowHandle> get_webview_window(std::string_view) override {
    return nullptr;
  }
  Result<std::filesystem::path> app_data_dir() const override { return data_dir_; }
  void exit(int code) override { exit_codes.push_back(code); }
  // Runs the task on the caller's thread before returning, so its effects can be checked at once.
  void spawn(std::function<void()> task) override { task(); }

  std::vector<int> exit_codes;

 private:
  AppConfig config_;
  Result<std::filesystem::path> data_dir_;
};

}  // namespace norvo::commands::testing
