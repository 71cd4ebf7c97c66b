#pragma once
// The kind of a failed libusb step, with the fixed English text that USB messages append.

#include <string_view>

namespace norvo::printing {

/// One kind per libusb error code, plus the two kinds of our own string-descriptor reads.
enum class UsbError {
  kIo,
  kInvalidParam,
  kAccess,
  kNoDevice,
  kNotFound,
  kBusy,
  kTimeout,
  kOverflow,
  kPipe,
  kInterrupted,
  kNoMem,
  kNotSupported,
  kMalformedDescriptor,
  kOther,
};

/// Maps a libusb result code to its kind; any code without a row of its own is kOther.
UsbError usb_error_from_code(int code);

/// The fixed English text of a kind, e.g. "Resource busy".
std::string_view usb_error_text(UsbError error);

/// Shorthand for usb_error_text(usb_error_from_code(code)).
inline std::string_view usb_error_text(int code) {
  return usb_error_text(usb_error_from_code(code));
}

}  // namespace norvo::printing
