// How the main window's policy sees each top-level load error.
#include <gtest/gtest.h>

#include "shell/gtk/page_events.hpp"

namespace norvo::shell::gtk {
namespace {

// One error and the failure expected for it. A code has meaning only within its domain, so both
// are needed: a cancellation is `superseded` when WebKit's network domain reports it, but `other`
// when it comes from GIO.
struct Case {
  GQuark domain;
  int code;
  LoadFailure want;
};

TEST(LoadErrors, NetworkFailuresAnswersNotShownAndReplacedLoadsAreToldApart) {
  // The domain macros call functions that register quarks at run time, so these values are not
  // compile-time constants.
  const std::vector<Case> cases = {
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, LoadFailure::connection_refused},
      {G_IO_ERROR, G_IO_ERROR_HOST_NOT_FOUND, LoadFailure::host_not_found},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, LoadFailure::host_not_found},
      {G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, LoadFailure::network_unreachable},
      {G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE, LoadFailure::network_unreachable},
      {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, LoadFailure::timed_out},
      {G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, LoadFailure::certificate},
      {G_TLS_ERROR, G_TLS_ERROR_HANDSHAKE, LoadFailure::tls},
      // The network layer cancels connections to a host whose certificate it refused.
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, LoadFailure::other},
      {G_IO_ERROR, G_IO_ERROR_BROKEN_PIPE, LoadFailure::other},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_TRANSPORT, LoadFailure::other},
      {g_quark_from_static_string("some-http-library-error"), 7, LoadFailure::other},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, LoadFailure::superseded},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL, LoadFailure::not_shown},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST, LoadFailure::not_shown},
      // A response the view cannot show, refused by the response policy.
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE,
       LoadFailure::not_shown},
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_MIME_TYPE, LoadFailure::not_shown},
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT, LoadFailure::not_shown},
      {WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_NETWORK, LoadFailure::not_shown},
  };
  for (const auto& c : cases) {
    // The message is the same for every case, so only domain and code can tell the errors apart.
    // The loop owns the error.
    GError* error = g_error_new_literal(c.domain, c.code, "test");
    // EXPECT lets the loop go on after a mismatch, so the error is still freed and the remaining
    // cases still run. The domain is printed by name, as a quark's number can change between runs.
    EXPECT_EQ(classify_load_error(error), c.want) << g_quark_to_string(c.domain) << " " << c.code;
    g_error_free(error);
  }
}

}  // namespace
}  // namespace norvo::shell::gtk
