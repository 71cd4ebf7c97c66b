#pragma once
// Typed GObject signal connections. connect<Signature>(instance, "signal", handler) moves any
// callable into the connection's closure, where GLib frees it when the handler goes: when it is
// disconnected, or when the object is disposed. The returned SignalConnection disconnects the
// handler when it goes itself, unless the object went first; detach() leaves the handler to live
// as long as the object.

#include <glib-object.h>

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace norvo::shell::gtk {

/// Where the handler runs among the signal's handlers: in connection order, or after the class
/// handler (g_signal_connect_after), which sees only what the object's own handler left alone.
enum class When { before, after };

namespace signal_detail {

// Shared by a connection's closure and its handle: the instance while the handler is connected,
// null once GLib has dropped the handler (disconnected, or the object disposed).
struct Link {
  gpointer instance = nullptr;
  gulong id = 0;
};

template <class Fn>
struct Slot {
  Fn fn;
  std::shared_ptr<Link> link;
};

template <class Fn>
void free_slot(gpointer data, GClosure*) {
  auto* slot = static_cast<Slot<Fn>*>(data);
  slot->link->instance = nullptr;
  delete slot;
}

template <class Signature>
struct Traits;

// Signature: the signal's C signature without the trailing user data, instance first.
template <class R, class Instance, class... Args>
struct Traits<R(Instance*, Args...)> {
  static constexpr unsigned n_params = sizeof...(Args);
  static constexpr bool returns_value = !std::is_void_v<R>;

  // A handler of a signal without a value returns nothing: a value it returned would be lost.
  template <class Fn>
  static constexpr bool accepts_handler() {
    if constexpr (!std::is_invocable_r_v<R, Fn&, Instance*, Args...>) {
      return false;
    } else {
      return returns_value || std::is_void_v<std::invoke_result_t<Fn&, Instance*, Args...>>;
    }
  }
  template <class Fn>
  static constexpr bool accepts = accepts_handler<Fn>();

  template <class Fn>
  static R call(Instance* instance, Args... args, gpointer data) noexcept {
    return static_cast<Slot<Fn>*>(data)->fn(instance, args...);
  }
};

// Whether `signal` exists on `instance` with `n_params` parameters and a return value or none;
// a g_critical names the mismatch otherwise.
bool signature_matches(gpointer instance, const char* signal, unsigned n_params,
                       bool returns_value);

}  // namespace signal_detail

/// One connected handler, owned: disconnected when this goes (or on disconnect()), unless the
/// object was disposed first, which is harmless. Move-only; main thread only, like GTK.
class SignalConnection {
 public:
  SignalConnection() = default;
  explicit SignalConnection(std::shared_ptr<signal_detail::Link> link) : link_(std::move(link)) {}
  SignalConnection(SignalConnection&&) noexcept = default;
  SignalConnection& operator=(SignalConnection&& other) noexcept {
    if (this != &other) {
      disconnect();
      link_ = std::move(other.link_);
    }
    return *this;
  }
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;
  ~SignalConnection() { disconnect(); }

  /// Whether the handler is still connected to a live object.
  bool connected() const { return link_ && link_->instance; }
  /// Disconnects the handler now; its callable is freed once no emission is running it.
  void disconnect();
  /// Gives the handler to the object: it stays connected until the object is disposed.
  void detach() { link_.reset(); }

 private:
  std::shared_ptr<signal_detail::Link> link_;
};

/// The connections a struct owns; they are disconnected when it goes (or on clear()).
using SignalConnections = std::vector<SignalConnection>;

/// Connects `handler` to `signal` of `instance`. `Signature` is the signal's C signature without
/// the trailing user data, e.g. gboolean(WebKitWebView*, WebKitPolicyDecision*,
/// WebKitPolicyDecisionType); a handler that cannot be called with those arguments, or whose
/// result does not fit, does not compile. A signal that `instance` lacks, or whose parameter count
/// or return differs from `Signature`, connects nothing (an empty connection, and a g_critical).
template <class Signature, class F>
[[nodiscard]] SignalConnection connect(gpointer instance, const char* signal, F&& handler,
                                       When when = When::before) {
  using Fn = std::decay_t<F>;
  using T = signal_detail::Traits<Signature>;
  static_assert(T::template accepts<Fn>, "the handler does not match the signal's signature");
  if (!signal_detail::signature_matches(instance, signal, T::n_params, T::returns_value)) {
    return {};
  }
  auto link = std::make_shared<signal_detail::Link>();
  link->instance = instance;
  auto* slot = new signal_detail::Slot<Fn>{std::forward<F>(handler), link};
  link->id = g_signal_connect_data(instance, signal, G_CALLBACK(&T::template call<Fn>), slot,
                                   &signal_detail::free_slot<Fn>,
                                   when == When::after ? G_CONNECT_AFTER : GConnectFlags{});
  if (link->id == 0) {  // GLib took nothing and said why
    delete slot;
    return {};
  }
  return SignalConnection(std::move(link));
}

}  // namespace norvo::shell::gtk
