#include "services/printing/usb_error.hpp"

#include <libusb-1.0/libusb.h>

namespace norvo::printing {

UsbError usb_error_from_code(int code) {
  switch (code) {
    case LIBUSB_ERROR_IO:
      return UsbError::kIo;
    case LIBUSB_ERROR_INVALID_PARAM:
      return UsbError::kInvalidParam;
    case LIBUSB_ERROR_ACCESS:
      return UsbError::kAccess;
    case LIBUSB_ERROR_NO_DEVICE:
      return UsbError::kNoDevice;
    case LIBUSB_ERROR_NOT_FOUND:
      return UsbError::kNotFound;
    case LIBUSB_ERROR_BUSY:
      return UsbError::kBusy;
    case LIBUSB_ERROR_TIMEOUT:
      return UsbError::kTimeout;
    case LIBUSB_ERROR_OVERFLOW:
      return UsbError::kOverflow;
    case LIBUSB_ERROR_PIPE:
      return UsbError::kPipe;
    case LIBUSB_ERROR_INTERRUPTED:
      return UsbError::kInterrupted;
    case LIBUSB_ERROR_NO_MEM:
      return UsbError::kNoMem;
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return UsbError::kNotSupported;
    default:
      return UsbError::kOther;
  }
}

std::string_view usb_error_text(UsbError error) {
  switch (error) {
    case UsbError::kIo:
      return "Input/Output Error";
    case UsbError::kInvalidParam:
      return "Invalid parameter";
    case UsbError::kAccess:
      return "Access denied (insufficient permissions)";
    case UsbError::kNoDevice:
      return "No such device (it may have been disconnected)";
    case UsbError::kNotFound:
      return "Entity not found";
    case UsbError::kBusy:
      return "Resource busy";
    case UsbError::kTimeout:
      return "Operation timed out";
    case UsbError::kOverflow:
      return "Overflow";
    case UsbError::kPipe:
      return "Pipe error";
    case UsbError::kInterrupted:
      return "System call interrupted (perhaps due to signal)";
    case UsbError::kNoMem:
      return "Insufficient memory";
    case UsbError::kNotSupported:
      return "Operation not supported or unimplemented on this platform";
    case UsbError::kMalformedDescriptor:
      return "Malformed descriptor";
    case UsbError::kOther:
      return "Other error";
  }
  return "Other error";
}

}  // namespace norvo::printing
