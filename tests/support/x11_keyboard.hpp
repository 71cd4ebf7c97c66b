#pragma once
// Real key and button events on the X display (XTest), as a user at the till makes them.

// Last in the including file: Xlib's macros (None, True, Bool ...) break other headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <vector>

namespace norvo::test {

class X11Keyboard {
 public:
  X11Keyboard() : display_(XOpenDisplay(nullptr)) {}
  ~X11Keyboard() {
    if (display_) XCloseDisplay(display_);
  }
  X11Keyboard(const X11Keyboard&) = delete;
  X11Keyboard& operator=(const X11Keyboard&) = delete;
  bool ok() const { return display_ != nullptr; }

  /// Presses and releases `key` with the modifier keys held, in the focused window.
  void press(KeySym key, const std::vector<KeySym>& modifiers = {}) {
    for (KeySym m : modifiers) XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, m), True, 0);
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, key), True, 0);
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, key), False, 0);
    for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) {
      XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, *m), False, 0);
    }
    XSync(display_, False);
  }

  /// A click at the left edge of the screen, half way down: the window under it gets the focus.
  void click_left_edge() {
    Screen* s = DefaultScreenOfDisplay(display_);
    XTestFakeMotionEvent(display_, -1, 20, HeightOfScreen(s) / 2, 0);
    XTestFakeButtonEvent(display_, 1, True, 0);
    XTestFakeButtonEvent(display_, 1, False, 0);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

}  // namespace norvo::test
