// One client per session: GApplication's unique name on the session bus, or the per-user lock
// and socket of lib/instance_lock when there is no session bus.

#include <gio/gio.h>
#include <glib-unix.h>
#include <sys/stat.h>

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
          for (int n = accept_launches(self->lock_.listener); n > 0; --n) self->fn_();
          return G_SOURCE_CONTINUE;
        },
        this);
  }

 private:
  InstanceLock lock_;
  std::function<void()> fn_;
  guint source_ = 0;
};

// nullopt: no usable bus, use the lock. Otherwise the outcome on the bus.
std::optional<LaunchClaim> claim_on_bus(const std::string& identifier, std::string& why_not) {
  if (!session_bus_configured()) {
    why_not = "no session bus";
    return std::nullopt;
  }
  if (!g_application_id_is_valid(identifier.c_str())) {
    why_not = "'" + identifier + "' is not a valid application id";
    return std::nullopt;
  }
  gtk::GObjectPtr<GApplication> app(
      g_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS));
  GError* raw_error = nullptr;
  const bool registered = g_application_register(app.get(), nullptr, &raw_error);
  gtk::GErrorPtr error(raw_error);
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
    g_application_activate(app.get());
    // The Activate call is queued on the connection: send it before this process ends.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    return LaunchClaim{LaunchRole::handed_over, nullptr, "session bus"};
  }
  return LaunchClaim{LaunchRole::first, std::make_unique<BusClaim>(app.release()), ""};
}

}  // namespace

LaunchClaim claim_launch(const std::string& identifier, std::chrono::milliseconds answer_limit) {
  std::string why_not;
  if (auto on_bus = claim_on_bus(identifier, why_not)) return std::move(*on_bus);
  auto dir = instance_dir(identifier);
  if (!dir) return LaunchClaim{LaunchRole::unguarded, nullptr, why_not + "; " + dir.error()};
  auto lock = claim_instance_lock(*dir, identifier, answer_limit);
  if (!lock) return LaunchClaim{LaunchRole::unguarded, nullptr, why_not + "; " + lock.error()};
  if (!lock->first) {
    return LaunchClaim{LaunchRole::handed_over, nullptr, "socket " + lock->socket_path.string()};
  }
  return LaunchClaim{LaunchRole::first, std::make_unique<SocketClaim>(std::move(*lock)), ""};
}

}  // namespace norvo::shell
