/*
 * Translates libusb result codes into error kinds, and kinds into fixed English texts, by
 * searching one constant table. A code becomes text in two steps, first its kind and then that
 * kind's row, so a new kind needs its own row here to get its own text.
 */
#include "services/printing/usb_error.hpp"

#include <libusb-1.0/libusb.h>

#include <array>
#include <optional>

namespace norvo::printing {
namespace {

struct Row {
  UsbError error;
  std::optional<int> code;  // the libusb code; nullopt for kinds of our own
  std::string_view text;
};

// One row per kind: its libusb code and its text, side by side.
constexpr auto kRows = std::to_array<Row>({
    {UsbError::kIo, LIBUSB_ERROR_IO, "Input/Output Error"},
    {UsbError::kInvalidParam, LIBUSB_ERROR_INVALID_PARAM, "Invalid parameter"},
    {UsbError::kAccess, LIBUSB_ERROR_ACCESS, "Access denied (insufficient permissions)"},
    {UsbError::kNoDevice, LIBUSB_ERROR_NO_DEVICE, "No such device (it may have been disconnected)"},
    {UsbError::kNotFound, LIBUSB_ERROR_NOT_FOUND, "Entity not found"},
    {UsbError::kBusy, LIBUSB_ERROR_BUSY, "Resource busy"},
    {UsbError::kTimeout, LIBUSB_ERROR_TIMEOUT, "Operation timed out"},
    {UsbError::kOverflow, LIBUSB_ERROR_OVERFLOW, "Overflow"},
    {UsbError::kPipe, LIBUSB_ERROR_PIPE, "Pipe error"},
    {UsbError::kInterrupted, LIBUSB_ERROR_INTERRUPTED,
     "System call interrupted (perhaps due to signal)"},
    {UsbError::kNoMem, LIBUSB_ERROR_NO_MEM, "Insufficient memory"},
    {UsbError::kNotSupported, LIBUSB_ERROR_NOT_SUPPORTED,
     "Operation not supported or unimplemented on this platform"},
    {UsbError::kMalformedDescriptor, std::nullopt, "Malformed descriptor"},
    {UsbError::kOther, std::nullopt, "Other error"},
});

}  // namespace

UsbError usb_error_from_code(int code) {
  for (const Row& row : kRows) {
    // An empty optional never equals an int, so the rows without a libusb code cannot be matched
    // here.
    if (row.code == code) return row.error;
  }
  // LIBUSB_ERROR_OTHER has no row and ends here, as does any unknown code.
  return UsbError::kOther;
}

std::string_view usb_error_text(UsbError error) {
  for (const Row& row : kRows) {
    if (row.error == error) return row.text;
  }
  // Reached only for an enum value that has no row.
  return "Other error";
}

}  // namespace norvo::printing
