/*
 * Opens a libusb context, lists its devices and picks one by vendor and product id, wrapping each
 * result in an owner that cleans up after itself. The context must outlive the list. Failures
 * become a caller's prefix plus the fixed libusb text.
 */
#include "services/printing/usb_device.hpp"

#include <utility>

#include "services/printing/usb_descriptor.hpp"
#include "services/printing/usb_error.hpp"

namespace norvo::printing::detail {

Error usb_failure(std::string prefix, int code) {
  return err(std::move(prefix) += usb_error_text(code));
}

std::string ids_text(std::uint16_t vendor_id, std::uint16_t product_id) {
  return hex4(vendor_id) + ":" + hex4(product_id);
}

Result<UsbContext> open_context() {
  libusb_context* ctx = nullptr;
  if (const int rc = libusb_init(&ctx); rc < 0) return usb_failure("Error inicializando USB: ", rc);
  return UsbContext(ctx);
}

Result<UsbDeviceList> list_devices(libusb_context* ctx) {
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(ctx, &list);
  if (count < 0) {
    return usb_failure("Error listando dispositivos USB: ", static_cast<int>(count));
  }
  return UsbDeviceList(list, static_cast<std::size_t>(count));
}

std::optional<UsbDeviceRef> select_device(const UsbDeviceList& list, std::uint16_t vendor_id,
                                          std::uint16_t product_id) {
  for (libusb_device* device : list.devices()) {
    libusb_device_descriptor desc{};
    // An unreadable descriptor skips that device instead of ending the search.
    if (libusb_get_device_descriptor(device, &desc) < 0) continue;
    // The new reference keeps the device alive even after the list is freed and drops its own.
    if (desc.idVendor == vendor_id && desc.idProduct == product_id) return UsbDeviceRef(device);
  }
  return std::nullopt;
}

}  // namespace norvo::printing::detail
