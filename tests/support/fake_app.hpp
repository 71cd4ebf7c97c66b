/*
 * Stands in for the shell's application and window handles, so a test can check which requests
 * were made and in what order. FakeApp and each FakeWindow it builds share one Journal, which puts
 * calls on different objects into a single sequence. Requests are noted before the failure
 * switches are looked at, so a refused one still shows up. Tests set those switches through public
 * members. Only the Journal locks; the other members need to stay on one thread.
 */
#pragma once
// A test double of the shell: records every request made of it, in order, and fails on demand.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace norvo::test {

/// One shared, thread-safe journal of requests ("build_window splash", "close splash", ...).
class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy, so the caller can walk it while other threads go on adding.
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

class FakeWindow : public shell::WindowHandle {
 public:
  FakeWindow(std::string label, std::shared_ptr<Journal> journal)
      : label_(std::move(label)), journal_(std::move(journal)) {}

  std::string label() const override { return label_; }
  Result<void> show() override { return request("show"); }
  Result<void> set_focus() override { return request("set_focus"); }
  // Leaves `gone` and the app's `windows` as they are; a test that wants later requests to fail
  // sets `gone` itself.
  Result<void> close() override { return request("close"); }
  Result<bool> is_fullscreen() override {
    journal_->add("is_fullscreen " + label_);
    // `fail_query` affects this query alone: a window can fail to report its state and still
    // accept set_fullscreen.
    if (gone || fail_query) return err("window query failed");
    return fullscreen;
  }
  Result<void> set_fullscreen(bool on) override {
    // The state changes after the request succeeds, so a `gone` window keeps its old `fullscreen`
    // value.
    if (auto r = request(on ? "set_fullscreen true" : "set_fullscreen false"); !r) return r;
    fullscreen = on;
    return ok();
  }

  bool fullscreen = false;
  bool fail_query = false;
  bool gone = false;  // every request fails, as for a window already closed

 private:
  Result<void> request(const std::string& what) {
    journal_->add(what + " " + label_);
    if (gone) return err("window not found");
    return ok();
  }
  std::string label_;
  std::shared_ptr<Journal> journal_;
};

class FakeApp : public shell::AppHandle {
 public:
  explicit FakeApp(AppConfig config) : config_(std::move(config)) {}
  /// An application with the client's identifier and `data_dir` as its data directory.
  explicit FakeApp(Result<std::filesystem::path> data_dir = err("sin directorio de datos"))
      : data_dir_(std::move(data_dir)) {
    config_.product.identifier = "com.norvo.pos.app";
  }

  const AppConfig& config() const override { return config_; }

  Result<std::shared_ptr<shell::WindowHandle>> build_window(
      const shell::WindowSettings& settings) override {
    journal->add("build_window " + settings.window.label);
    built.push_back(settings);
    if (auto it = build_window_errors.find(settings.window.label);
        it != build_window_errors.end()) {
      return err(it->second);
    }
    auto window = std::make_shared<FakeWindow>(settings.window.label, journal);
    // A second build under the same label replaces the entry; the earlier window lives on while a
    // caller holds it.
    windows[settings.window.label] = window;
    return std::shared_ptr<shell::WindowHandle>(window);
  }

  Result<shell::Menu> build_menu(shell::Menu menu) override {
    journal->add("build_menu");
    menus.push_back(menu);
    if (build_menu_error) return err(*build_menu_error);
    return menu;
  }

  std::vector<std::string> window_labels() override {
    // Labels come out in the map's sorted order, not build order: "splash" then "main" gives main,
    // splash.
    std::vector<std::string> labels;
    for (const auto& [label, window] : windows) labels.push_back(label);
    return labels;
  }

  std::shared_ptr<shell::WindowHandle> get_webview_window(std::string_view label) override {
    journal->add("get_webview_window " + std::string(label));
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : it->second;
  }

  Result<std::filesystem::path> app_data_dir() const override { return data_dir_; }
  void exit(int code) override {
    journal->add("exit " + std::to_string(code));
    exit_codes.push_back(code);
  }
  // The closure holds its own reference to the journal, so it may outlive the FakeApp. It leaves
  // `exit_codes` alone, as that vector has no lock.
  std::function<void(int)> exit_request() override {
    // Any thread, any time: only the shared journal records it.
    return [journal = journal](int code) { journal->add("exit_request " + std::to_string(code)); };
  }
  // Tasks are queued, not run; the test calls the entries of `spawned` when it wants their
  // effects.
  void spawn(std::function<void()> task) override {
    journal->add("spawn");
    spawned.push_back(std::move(task));
  }

  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::map<std::string, std::string> build_window_errors;  // label -> error text
  std::optional<std::string> build_menu_error;
  std::vector<shell::WindowSettings> built;
  std::vector<shell::Menu> menus;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows;
  std::vector<std::function<void()>> spawned;
  std::vector<int> exit_codes;

 private:
  AppConfig config_;
  Result<std::filesystem::path> data_dir_ = err("sin directorio de datos");
};

}  // namespace norvo::test
