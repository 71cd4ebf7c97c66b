#pragma once
// The first steps every USB call takes: a context, the device list, the device with given ids.

#include <cstdint>
#include <optional>
#include <string>

#include "lib/result.hpp"
#include "services/printing/usb_handles.hpp"

namespace norvo::printing::detail {

/// `prefix` followed by the UsbError text of the libusb result `code`.
Error usb_failure(std::string prefix, int code);

/// "vvvv:pppp", four lower-case hexadecimal digits each.
std::string ids_text(std::uint16_t vendor_id, std::uint16_t product_id);

/// A new context; fails with "Error inicializando USB: " + text.
Result<UsbContext> open_context();

/// The context's device list; fails with "Error listando dispositivos USB: " + text.
Result<UsbDeviceList> list_devices(libusb_context* ctx);

/// The first device of the list with both ids (a readable descriptor), referenced.
std::optional<UsbDeviceRef> select_device(const UsbDeviceList& list, std::uint16_t vendor_id,
                                          std::uint16_t product_id);

}  // namespace norvo::printing::detail
