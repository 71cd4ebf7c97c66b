// One client per session: GApplication's unique name on the session bus, or the lock and socket
// of lib/instance_lock when there is no session bus. A launch is handed over only when the running
// client answered it within the limit.

#include <gio/gio.h>
#include <glib-unix.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/env.hpp"
#include "lib/instance_lock.hpp"
#include "shell/gtk/gobject.hpp"
#include "shell/gtk/signal.hpp"
#include "shell/instance.hpp"

namespace norvo::shell {
namespace {

// Only a bus that is already there: GLib would otherwise try to start one for the X display.
bool session_bus_configured() {
  if (auto address = get_env("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) return true;
  auto runtime = get_env("XDG_RUNTIME_DIR");
  if (!runtime || runtime->empty()) return false;
  struct stat st {};
  const std::string bus = *runtime + "/bus";
  return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

class BusClaim final : public InstanceClaim {
 public:
  explicit BusClaim(GApplication* app) : app_(app) {}
  std::string channel() const override { return "session bus"; }
  void on_launch(std::function<void()> fn) override {
    activate_ = gtk::connect<void(GApplication*)>(app_.get(), "activate",
                                                  [fn = std::move(fn)](GApplication*) { fn(); });
  }

 private:
  gtk::GObjectPtr<GApplication> app_;
  // Declared after the application, so disconnected before the claim drops its reference.
  gtk::SignalConnection activate_;
};

class SocketClaim final : public InstanceClaim {
 public:
  explicit SocketClaim(InstanceLock lock) : lock_(std::move(lock)) {}
  ~SocketClaim() override {
    if (source_) g_source_remove(source_);
  }
  std::string channel() const override { return "socket " + lock_.socket_path.string(); }
  void on_launch(std::function<void()> fn) override {
    fn_ = std::move(fn);
    source_ = g_unix_fd_add(
        lock_.listener.get(), G_IO_IN,
        +[](gint, GIOCondition, gpointer d) -> gboolean {
          auto* self = static_cast<SocketClaim*>(d);
          answer_launches(self->lock_.listener, self->fn_);
          return G_SOURCE_CONTINUE;
        },
        this);
  }

 private:
  InstanceLock lock_;
  std::function<void()> fn_;
  guint source_ = 0;
};

// Cancels `cancellable` once `limit` has passed, unless it is destroyed first: a bus call that
// waits on a running client that does not answer (stopped, busy) ends by then.
class CancelAfter {
 public:
  CancelAfter(GCancellable* cancellable, std::chrono::milliseconds limit)
      : thread_([this, cancellable, limit] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            g_cancellable_cancel(cancellable);
          }
        }) {}
  ~CancelAfter() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

// The running client's Activate, waited for: it returns once that client has handled the launch.
bool activate_remote(GApplication* app, GDBusConnection* bus, const std::string& identifier,
                     std::chrono::milliseconds limit, std::string& why) {
  GVariantBuilder platform;
  g_variant_builder_init(&platform, G_VARIANT_TYPE_VARDICT);
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    if (auto token = get_env(name); token && !token->empty()) {
      const char* key = name[0] == 'X' ? "activation-token" : "desktop-startup-id";
      g_variant_builder_add(&platform, "{sv}", key, g_variant_new_string(token->c_str()));
    }
  }
  GError* raw_error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, identifier.c_str(), g_application_get_dbus_object_path(app),
      "org.freedesktop.Application", "Activate", g_variant_new("(a{sv})", &platform), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, std::max(static_cast<int>(limit.count()), 1), nullptr,
      &raw_error);
  gtk::GErrorPtr error(raw_error);
  if (reply) {
    g_variant_unref(reply);
    return true;
  }
  why = error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)
            ? "it did not answer within " + limit_text(limit)
            : std::string(error ? error->message : "no reply");
  return false;
}

// nullopt: no usable bus, use the lock. Otherwise the outcome on the bus.
std::optional<LaunchClaim> claim_on_bus(const std::string& identifier,
                                        std::chrono::milliseconds answer_limit,
                                        std::string& why_not) {
  if (!session_bus_configured()) {
    why_not = "no session bus";
    return std::nullopt;
  }
  if (!g_application_id_is_valid(identifier.c_str())) {
    why_not = "'" + identifier + "' is not a valid application id";
    return std::nullopt;
  }
  const auto end = std::chrono::steady_clock::now() + answer_limit;
  gtk::GObjectPtr<GApplication> app(
      g_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS));
  gtk::GObjectPtr<GCancellable> cancellable(g_cancellable_new());
  GError* raw_error = nullptr;
  bool registered = false;
  {
    // A second launch asks the name's owner for its actions and waits for the answer.
    CancelAfter limit(cancellable.get(), answer_limit);
    registered = g_application_register(app.get(), cancellable.get(), &raw_error);
  }
  gtk::GErrorPtr error(raw_error);
  if (!registered && g_cancellable_is_cancelled(cancellable.get())) {
    return LaunchClaim{LaunchRole::no_answer, nullptr, "session bus",
                       "it did not answer within " + limit_text(answer_limit)};
  }
  if (!registered) {
    why_not = std::string("session bus: ") + (error ? error->message : "registration failed");
    return std::nullopt;
  }
  // GLib carries on as a non-unique application when the bus cannot be reached.
  GDBusConnection* bus = g_application_get_dbus_connection(app.get());
  if (!bus) {
    why_not = "session bus unreachable";
    return std::nullopt;
  }
  if (g_application_get_is_remote(app.get())) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    std::string why;
    if (!activate_remote(app.get(), bus, identifier, left, why)) {
      // The limit as a whole, as the launch reports it: the call had what was left of it.
      if (why.rfind("it did not answer", 0) == 0)
        why = "it did not answer within " + limit_text(answer_limit);
      return LaunchClaim{LaunchRole::no_answer, nullptr, "session bus", why};
    }
    return LaunchClaim{LaunchRole::handed_over, nullptr, "session bus", ""};
  }
  return LaunchClaim{LaunchRole::first, std::make_unique<BusClaim>(app.release()), "", ""};
}

}  // namespace

LaunchClaim claim_launch(const std::string& identifier, std::chrono::milliseconds answer_limit) {
  std::string why_not;
  if (auto on_bus = claim_on_bus(identifier, answer_limit, why_not)) return std::move(*on_bus);
  auto dir = instance_dir(identifier);
  if (!dir) return LaunchClaim{LaunchRole::unguarded, nullptr, why_not + "; " + dir.error(), ""};
  const std::string name = instance_name(identifier, current_session_facts());
  auto lock = claim_instance_lock(*dir, name, answer_limit);
  if (!lock) return LaunchClaim{LaunchRole::unguarded, nullptr, why_not + "; " + lock.error(), ""};
  const std::string channel = "socket " + lock->socket_path.string();
  switch (lock->role) {
    case LockRole::answered:
      return LaunchClaim{LaunchRole::handed_over, nullptr, channel, ""};
    case LockRole::no_answer:
      return LaunchClaim{LaunchRole::no_answer, nullptr, channel, lock->why};
    case LockRole::first:
      break;
  }
  return LaunchClaim{LaunchRole::first, std::make_unique<SocketClaim>(std::move(*lock)), "", ""};
}

}  // namespace norvo::shell
