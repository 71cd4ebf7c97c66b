#pragma once
// Synthetic keys and clicks on the X display, through the XTest extension, and the text of its
// clipboard.

#include <poll.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Last in any file that includes it: Xlib's macros (None, True, Bool ...) break other headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace norvo::test {

class XInput {
 public:
  XInput() : display_(XOpenDisplay(nullptr)) {}
  ~XInput() {
    if (display_) XCloseDisplay(display_);
  }
  XInput(const XInput&) = delete;
  XInput& operator=(const XInput&) = delete;
  bool ok() const { return display_ != nullptr; }

  /// Presses `key` with the modifier keys held, in the focused window.
  void press(KeySym key, const std::vector<KeySym>& modifiers = {}) {
    for (KeySym m : modifiers) XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, m), True, 0);
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, key), True, 0);
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, key), False, 0);
    for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) {
      XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, *m), False, 0);
    }
    XSync(display_, False);
  }

  /// A click near the right edge of the screen, half way down: the full-screen window under it
  /// gets the focus.
  void click_right_edge() { click_at(WidthOfScreen(DefaultScreenOfDisplay(display_)) - 20); }

  /// A click near the left edge of the screen, half way down: the window under it gets the focus.
  /// On a full-screen client page that is the page's background, so nothing on it is activated.
  void click_left_edge() { click_at(20); }

  /// The CLIPBOARD selection as UTF-8 text; nullopt when nobody owns it or its owner does not
  /// answer within `limit`.
  std::optional<std::string> clipboard(std::chrono::milliseconds limit) {
    const Atom selection = XInternAtom(display_, "CLIPBOARD", False);
    // A copy reaches the clipboard a moment after its key (in the client, through the web process).
    for (auto end = std::chrono::steady_clock::now() + limit;
         XGetSelectionOwner(display_, selection) == None;
         std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
    }
    Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    const Atom property = XInternAtom(display_, "NORVO_TEST_CLIPBOARD", False);
    XConvertSelection(display_, selection, utf8, property, w, CurrentTime);
    XFlush(display_);
    std::optional<std::string> text;
    for (auto end = std::chrono::steady_clock::now() + limit;
         !text && std::chrono::steady_clock::now() < end;) {
      if (!XPending(display_)) {
        pollfd p{ConnectionNumber(display_), POLLIN, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type != SelectionNotify) continue;
      if (event.xselection.property == None) break;
      Atom type;
      int format;
      unsigned long count, after;
      unsigned char* data = nullptr;
      XGetWindowProperty(display_, w, property, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                         &count, &after, &data);
      if (data) {
        text = std::string(reinterpret_cast<char*>(data), count);
        XFree(data);
      }
    }
    XDestroyWindow(display_, w);
    return text;
  }

  /// Whether a window of the display (at any depth) has the name `name` (WM_NAME).
  bool has_window_named(const std::string& name) { return find(DefaultRootWindow(display_), name); }

 private:
  void click_at(int x) {
    XTestFakeMotionEvent(display_, -1, x, HeightOfScreen(DefaultScreenOfDisplay(display_)) / 2, 0);
    XTestFakeButtonEvent(display_, 1, True, 0);
    XTestFakeButtonEvent(display_, 1, False, 0);
    XSync(display_, False);
  }

  bool find(Window w, const std::string& name) {
    char* title = nullptr;
    if (XFetchName(display_, w, &title) && title) {
      const bool match = name == title;
      XFree(title);
      if (match) return true;
    }
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, w, &root, &parent, &children, &count)) return false;
    bool found = false;
    for (unsigned int i = 0; i < count && !found; ++i) found = find(children[i], name);
    if (children) XFree(children);
    return found;
  }

  Display* display_;
};

}  // namespace norvo::test
