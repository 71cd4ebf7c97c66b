#include "shell/gtk/signal.hpp"

namespace norvo::shell::gtk {

namespace signal_detail {

bool signature_matches(gpointer instance, const char* signal, unsigned n_params,
                       bool returns_value) {
  guint id = 0;
  GQuark detail = 0;
  if (!G_IS_OBJECT(instance) ||
      !g_signal_parse_name(signal, G_OBJECT_TYPE(instance), &id, &detail, TRUE)) {
    g_critical("signal '%s' is invalid for instance %p", signal, instance);
    return false;
  }
  GSignalQuery query{};
  g_signal_query(id, &query);
  const bool has_value = query.return_type != G_TYPE_NONE;
  if (query.n_params != n_params || has_value != returns_value) {
    g_critical("signal '%s' of %s has %u parameters and %s, the handler's signature %u and %s",
               signal, G_OBJECT_TYPE_NAME(instance), query.n_params,
               has_value ? "a value" : "no value", n_params, returns_value ? "a value" : "none");
    return false;
  }
  return true;
}

}  // namespace signal_detail

void SignalConnection::disconnect() {
  const auto link = std::move(link_);
  if (!link || !link->instance) return;
  gpointer instance = std::exchange(link->instance, nullptr);
  // The object lives (its disposal would have dropped the handler), but the handler may already
  // be gone while an emission still runs it.
  if (g_signal_handler_is_connected(instance, link->id)) {
    g_signal_handler_disconnect(instance, link->id);
  }
}

}  // namespace norvo::shell::gtk
