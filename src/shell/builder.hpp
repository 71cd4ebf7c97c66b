#pragma once
// The application builder: registrations, then run() on the main thread.

#include <chrono>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/instance.hpp"

namespace norvo::shell {

class Builder {
 public:
  Builder& register_uri_scheme(std::string scheme, SchemeHandler handler);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& on_menu_event(MenuEventHandler handler);
  Builder& setup(SetupHandler handler);
  /// The access policy of built-in commands. Without one, run() fails.
  Builder& access(AccessCheck check);
  /// How long a window query from another thread waits for the main loop (5 s unless set).
  Builder& answer_limit(std::chrono::milliseconds limit);
  /// The claim of the first client and what a later launch does; without one, launches are not
  /// reported.
  Builder& single_instance(std::shared_ptr<InstanceClaim> claim, LaunchHandler handler);

  /// Builds the application (defined by the platform backend the executable links) with `config`
  /// and runs the event loop on the calling thread until the application ends; returns the exit
  /// code requested through AppHandle::exit (0 when the last window closed). Returns an error when
  /// the application cannot be built (no display). A setup step that fails ends the process through
  /// fatal("Failed to setup app: " + message).
  Result<int> run(AppConfig config);

  struct Scheme {
    std::string name;
    SchemeHandler handler;
  };
  const std::vector<Scheme>& schemes() const { return schemes_; }
  const InvokeHandler& invoke() const { return invoke_; }
  const std::vector<MenuEventHandler>& menu_handlers() const { return menu_handlers_; }
  const SetupHandler& setup_handler() const { return setup_; }
  const AccessCheck& access_check() const { return access_; }
  std::chrono::milliseconds window_answer_limit() const { return answer_limit_; }
  const std::shared_ptr<InstanceClaim>& instance_claim() const { return claim_; }
  const LaunchHandler& launch_handler() const { return launch_; }

 private:
  std::vector<Scheme> schemes_;
  InvokeHandler invoke_;
  std::vector<MenuEventHandler> menu_handlers_;
  SetupHandler setup_;
  AccessCheck access_;
  std::chrono::milliseconds answer_limit_{5000};
  std::shared_ptr<InstanceClaim> claim_;
  LaunchHandler launch_;
};

}  // namespace norvo::shell
