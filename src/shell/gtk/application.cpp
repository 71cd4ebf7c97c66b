#include "shell/gtk/application.hpp"

#include <algorithm>
#include <future>
#include <iostream>
#include <iterator>
#include <set>

#include "lib/crash.hpp"
#include "lib/env.hpp"
#include "lib/url.hpp"
#include "shell/backend.hpp"
#include "shell/bridge.hpp"
#include "shell/gtk/compat.hpp"
#include "shell/gtk/downloads.hpp"
#include "shell/gtk/glib_log.hpp"
#include "shell/gtk/gobject.hpp"
#include "shell/gtk/trace.hpp"
#include "shell/invoke_key.hpp"

namespace norvo::shell {

namespace gtk {

namespace {

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void post_to_main(std::function<void()> fn) {
  // g_idle_add, not g_main_context_invoke: the latter runs on the caller when it owns no loop.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                  delete_posted);
}

void NativeWindow::hold_dropped(WebKitScriptMessageReply* reply) {
  if (dropped_replies.size() >= kHeldDroppedReplies) dropped_replies.pop_front();
  dropped_replies.push_back(ref_reply(reply));
}

GtkApp::GtkApp(const Builder& builder, AppConfig config, std::string key)
    : builder_(builder),
      config_(std::move(config)),
      key_(std::move(key)),
      router_(
          builder, *this, key_,
          [this](const InvokeCall& call) -> std::optional<Reply> {
            const NativeWindowRef caller = find(call.window_label);
            if (!caller) return std::nullopt;
            return run_native_builtin(*this, *caller, call);
          },
          std::cerr) {
  for (const auto& s : builder.schemes()) scheme_names_.push_back(s.name);
  loop_->main_thread = std::this_thread::get_id();
}

GtkApp::~GtkApp() {
  loop_->running = false;
  // Destroying a window erases it from windows_, so take them out first.
  auto remaining = std::move(windows_);
  for (auto& [label, w] : remaining) {
    if (w->window) gtk_widget_destroy(GTK_WIDGET(w->window));
  }
}

void GtkApp::guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    if (!failure_) failure_ = std::current_exception();
    quit(101);
  }
}

void GtkApp::quit(int code) {
  if (!loop_->running.exchange(false)) return;
  exit_code_ = code;
  gtk_main_quit();
}

int GtkApp::run_loop() {
  loop_->running = true;
  post_to_main([this] {
    guarded([this] {
      for (const auto& entry : config_.windows) {
        if (!entry.create) continue;
        auto settings = window_settings_from_config(entry);
        if (!settings) fatal("Failed to create window `" + entry.label + "`: " + settings.error());
        auto built = build_window(*settings);
        if (!built) fatal("Failed to create window `" + entry.label + "`: " + built.error());
      }
      if (!builder_.setup_handler()) return;
      auto result = builder_.setup_handler()(*this);
      if (!result) fatal("Failed to setup app: " + result.error());
    });
  });
  if (const auto& claim = builder_.instance_claim()) {
    claim->on_launch([this, channel = claim->channel()] {
      guarded([&] {
        if (builder_.launch_handler()) builder_.launch_handler()(*this, channel);
      });
    });
  }
  gtk_main();
  loop_->running = false;
  if (failure_) std::rethrow_exception(failure_);
  return exit_code_;
}

Result<std::shared_ptr<WindowHandle>> GtkApp::build_window(const WindowSettings& settings) {
  if (!loop_->on_main_thread()) return err("windows can only be built on the main thread");
  const auto& label = settings.window.label;
  if (label.empty()) return err("a window label must not be empty");
  if (windows_.count(label)) {
    return err("a webview with label `" + label + "` already exists");
  }
  trace_event(label, "build-window");
  auto created = create_native_window(
      *this, settings, BridgeScripts{bridge_page_script(), bridge_transport_script(key_)});
  if (!created) return err(created.error());
  auto native = std::move(*created);
  windows_.emplace(label, native);
  return std::shared_ptr<WindowHandle>(
      std::make_shared<GtkWindowHandle>(label, native, loop_, builder_.window_answer_limit()));
}

Result<Menu> GtkApp::build_menu(Menu menu) {
  std::set<std::string> ids;
  for (const auto& sub : menu.submenus) {
    if (sub.text.empty()) return err("a submenu has an empty text");
    for (const auto& item : sub.items) {
      if (item.text.empty()) return err("menu item `" + item.id + "` has an empty text");
      if (item.id.empty()) return err("menu item `" + item.text + "` has an empty id");
      if (!ids.insert(item.id).second) return err("menu item id `" + item.id + "` is not unique");
      if (item.accelerator) {
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(item.accelerator->c_str(), &key, &mods);
        if (key == 0) return err("menu item `" + item.id + "` has an invalid accelerator");
      }
    }
  }
  return menu;
}

std::vector<std::string> GtkApp::window_labels() {
  std::vector<std::string> labels;
  for (const auto& [label, w] : windows_) labels.push_back(label);
  return labels;
}

std::shared_ptr<WindowHandle> GtkApp::get_webview_window(std::string_view label) {
  const auto it = windows_.find(label);
  if (it == windows_.end()) return nullptr;
  return std::make_shared<GtkWindowHandle>(it->first, it->second, loop_,
                                           builder_.window_answer_limit());
}

Result<std::filesystem::path> GtkApp::app_data_dir() const {
  return user_data_dir(config_.product.identifier);
}

void GtkApp::exit(int code) {
  if (!loop_->running) return;
  auto loop = loop_;
  // Queued even on the main thread: the current handler finishes (and replies) first.
  post_to_main([this, loop, code] {
    if (loop->running) quit(code);
  });
}

std::function<void(int code)> GtkApp::exit_request() {
  // Holds the loop state, not the application: the loop runs only while the application lives,
  // and a request posted after the loop ended finds it stopped and does nothing.
  return [app = this, loop = loop_](int code) {
    if (!loop->running) return;
    post_to_main([app, loop, code] {
      if (loop->running) app->quit(code);
    });
  };
}

void GtkApp::spawn(std::function<void()> task) {
  // A failing task writes the crash log and ends its own thread only.
  std::thread([task = std::move(task)] { guarded_thread_body(task); }).detach();
}

NativeWindowRef GtkApp::find(std::string_view label) {
  const auto it = windows_.find(label);
  return NativeWindowRef(it == windows_.end() ? nullptr : it->second.get());
}

std::vector<NativeWindowRef> GtkApp::windows() {
  std::vector<NativeWindowRef> out;
  for (auto& [label, w] : windows_) out.emplace_back(w.get());
  return out;
}

void GtkApp::window_destroyed(NativeWindow& window) {
  // No handler calls into a window that is going away; this one's own "destroy" handler, which
  // runs now, is freed once it returns.
  window.signals.clear();
  if (window.webview) g_object_set_data(G_OBJECT(window.webview), kNativeWindowKey, nullptr);
  window.window = nullptr;
  window.webview = nullptr;
  window.content = nullptr;
  windows_.erase(window.label);  // `window` is gone after this line
  if (windows_.empty()) quit(0);
}

void GtkApp::menu_activated(const std::string& item_id) {
  guarded([&] {
    for (const auto& handler : builder_.menu_handlers()) handler(*this, item_id);
  });
}

void GtkApp::navigation_attempt(NativeWindow& window, const char* uri,
                                WebKitPolicyDecision* decision) {
  bool allow = false;
  // The hook judges every URL with the program's own parser; a stricter pre-check here would
  // refuse URLs that browsers accept ("?q=100%") without the hook ever seeing them.
  if (uri) {
    allow = true;
    if (window.navigation_hook) {
      guarded([&] { allow = window.navigation_hook(uri); });
    }
  }
  if (!decision) return;
  if (allow) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
}

namespace {

std::string_view without_fragment(std::string_view url) {
  return url.substr(0, url.find('#'));
}

// Takes the remembered `url` out of `list`: true when it was there.
bool take(std::deque<std::string>& list, std::string_view url) {
  const auto it = std::find_if(list.begin(), list.end(), [&](const std::string& u) {
    return without_fragment(u) == without_fragment(url);
  });
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

void remember(std::deque<std::string>& list, std::string url) {
  if (list.size() >= kStartedNavigations) list.pop_front();
  list.push_back(std::move(url));
}

}  // namespace

void GtkApp::top_navigation_began(NativeWindow& window, const char* url) {
  window.top_chain.reset();
  if (!url || !window.top_navigation_hook) return;
  TopNavigation chain;
  chain.url = url;
  if (take(window.program_loads, url)) {
    chain.starter = NavigationStarter::program;
  } else if (take(window.page_navigations, url)) {
    chain.starter = NavigationStarter::page;
  }
  auto& recent = window.recent_navigations;
  // The latest decision for this URL is the one that started it.
  const auto it = std::find_if(recent.rbegin(), recent.rend(),
                               [&](const TopNavigation& n) { return n.url == url; });
  if (it != recent.rend()) {
    chain.initiator_url = it->initiator_url;
    chain.user_gesture = it->user_gesture;
    recent.erase(std::prev(it.base()));
  }
  window.top_chain = std::move(chain);
  window.top_chain_at = url;
}

void GtkApp::top_navigation_redirected(NativeWindow& window, const char* url) {
  if (window.top_chain && url) window.top_chain_at = url;
}

bool GtkApp::top_navigation_started(NativeWindow& window, const char* url) {
  if (!url || !window.top_navigation_hook) return true;
  TopNavigation navigation;
  navigation.url = url;
  // A chain whose requests the shell saw from the first one; any other response is judged with
  // nothing known of its starter.
  if (window.top_chain && without_fragment(window.top_chain_at) == without_fragment(url)) {
    navigation = *window.top_chain;
    if (navigation.url != url) navigation.final_url = url;
  } else if (take(window.program_loads, url)) {
    navigation.starter = NavigationStarter::program;
  }
  window.top_chain.reset();
  navigation.page_url = window.committed_url;
  bool allow = false;
  guarded([&] { allow = window.top_navigation_hook(navigation); });
  return allow;
}

void GtkApp::page_navigation_reported(NativeWindow& window, std::string url) {
  remember(window.page_navigations, std::move(url));
}

void program_load(NativeWindow& window, const std::string& url) {
  // Remembered as the engine writes it, which is how its first request will name it.
  const auto parsed = parse_url(url);
  remember(window.program_loads, parsed ? parsed->href() : url);
  webkit_web_view_load_uri(window.webview, url.c_str());
}

void program_reload(NativeWindow& window) {
  const gchar* uri = webkit_web_view_get_uri(window.webview);
  if (uri) remember(window.program_loads, uri);
  webkit_web_view_reload(window.webview);
}

void program_show_html(NativeWindow& window, const std::string& html) {
  remember(window.program_loads, "about:blank");
  // No base URI: the document is about:blank, an origin the gate grants nothing.
  webkit_web_view_load_html(window.webview, html.c_str(), nullptr);
}

void GtkApp::script_message(NativeWindow& window, JSCValue* value,
                            WebKitScriptMessageReply* reply) {
  // A message that is not a string has no key to read: dropped like a wrong key.
  GCharPtr text(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr);
  // The document that made the call: the view's URI moves to a pending navigation's target
  // before that navigation commits.
  CallSource source{window.label, window.label, window.committed_url};
  std::optional<std::string> answer;
  guarded([&] {
    answer = router_.route(text ? std::string_view(text.get()) : std::string_view(), source);
  });
  if (!answer) {
    if (failure_) return;
    window.hold_dropped(reply);
    return;
  }
  JSCContext* context = jsc_value_get_context(value);
  // One string crosses back; the bridge script parses it as data, never as script.
  GObjectPtr<JSCValue> result(jsc_value_new_string(context, answer->c_str()));
  webkit_script_message_reply_return_value(reply, result.get());
}

Result<void> GtkWindowHandle::request(std::function<void(NativeWindow&)> op) {
  if (!loop_->running) return err("the event loop has ended");
  if (window_.expired()) return err("window `" + label_ + "` no longer exists");
  post_to_main([window = window_, op = std::move(op)] {
    if (auto w = window.lock(); w && w->window) op(*w);
  });
  return ok();
}

Result<void> GtkWindowHandle::show() {
  return request([](NativeWindow& w) { gtk_widget_show(GTK_WIDGET(w.window)); });
}

Result<void> GtkWindowHandle::set_focus() {
  return request([](NativeWindow& w) { gtk_window_present(w.window); });
}

Result<void> GtkWindowHandle::close() {
  return request([](NativeWindow& w) { gtk_window_close(w.window); });
}

Result<void> GtkWindowHandle::set_fullscreen(bool fullscreen) {
  return request([fullscreen](NativeWindow& w) { request_fullscreen(w, fullscreen); });
}

Result<bool> GtkWindowHandle::is_fullscreen() {
  if (loop_->on_main_thread()) {
    auto w = window_.lock();
    if (!w || !w->window) return err("window `" + label_ + "` no longer exists");
    return w->fullscreen;
  }
  auto answer = std::make_shared<std::promise<Result<bool>>>();
  auto future = answer->get_future();
  auto queued = request([answer](NativeWindow& w) { answer->set_value(w.fullscreen); });
  if (!queued) return err(queued.error());
  if (future.wait_for(answer_limit_) != std::future_status::ready) {
    return err("window `" + label_ + "` did not answer in time");
  }
  return future.get();
}

}  // namespace gtk

namespace detail {

Result<int> run_backend(const Builder& builder, AppConfig config) {
  gtk::route_glib_log_through_copy_to_stderr();
  if (auto skipped = gtk::compat::skip_dmabuf_renderer(); !skipped) return err(skipped.error());
  if (!gtk_init_check(nullptr, nullptr)) {
    const auto display = get_env("DISPLAY");
    std::string text =
        "failed to open display: cannot open display " + display.value_or("(DISPLAY not set)");
    // On Wayland GTK also needs the runtime directory; say what was there.
    if (const auto wayland = get_env("WAYLAND_DISPLAY")) {
      text += " or Wayland display " + *wayland +
              (get_env("XDG_RUNTIME_DIR") ? "" : " (XDG_RUNTIME_DIR not set)");
    }
    return err(text);
  }
  gtk::trace_event("app", "gtk-ready");
  auto key = make_invoke_key();
  if (!key) return err(key.error());
  gtk::GtkApp app(builder, std::move(config), std::move(*key));
  gtk::refuse_downloads(webkit_web_context_get_default());
  gtk::register_schemes(app, builder);
  return app.run_loop();
}

}  // namespace detail
}  // namespace norvo::shell
