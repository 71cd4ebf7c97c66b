#pragma once
// RAII owners for the GLib, GObject and WebKit handles of the backend.

#include <glib-object.h>
#include <glib.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>

namespace norvo::shell::gtk {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
/// Owns one reference of a GObject.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
/// Owns a g_malloc'ed string.
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct GErrorDeleter {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

/// An owner of one reference of a handle whose type has its own unref function.
template <class T, void (*Unref)(T*)>
struct UnrefDeleter {
  void operator()(T* p) const {
    if (p) Unref(p);
  }
};
template <class T, void (*Unref)(T*)>
using RefPtr = std::unique_ptr<T, UnrefDeleter<T, Unref>>;

using GBytesPtr = RefPtr<GBytes, g_bytes_unref>;
using UserScriptPtr = RefPtr<WebKitUserScript, webkit_user_script_unref>;
using ScriptMessageReplyPtr = RefPtr<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

/// Takes a new reference of `reply`, released by the returned owner.
inline ScriptMessageReplyPtr ref_reply(WebKitScriptMessageReply* reply) {
  return ScriptMessageReplyPtr(webkit_script_message_reply_ref(reply));
}

/// Queues `fn` to the default main context; it runs on the main thread in queue order.
void post_to_main(std::function<void()> fn);

}  // namespace norvo::shell::gtk
