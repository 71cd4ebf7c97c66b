#include "services/printing/usb.hpp"

#include <libusb-1.0/libusb.h>

#include <array>
#include <climits>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/printing/usb_descriptor.hpp"
#include "services/printing/usb_device.hpp"
#include "services/printing/usb_error.hpp"
#include "services/printing/usb_handles.hpp"
#include "services/printing/usb_transfer.hpp"

namespace norvo::printing {
namespace {

using detail::bulk_transfer;
using detail::BulkResult;
using detail::ClaimedInterface;
using detail::ids_text;
using detail::list_devices;
using detail::open_context;
using detail::select_device;
using detail::transfer_timeout;
using detail::usb_failure;
using detail::UsbConfig;
using detail::UsbContext;
using detail::UsbDeviceList;
using detail::UsbDeviceRef;
using detail::UsbHandle;

constexpr std::uint8_t kPrinterClass = 7;
constexpr unsigned kStringTimeoutMs = 500;

// The request libusb_get_string_descriptor makes, with our own framing and decoding.
Result<std::vector<std::uint8_t>> read_string_descriptor(libusb_device_handle* handle,
                                                         std::uint8_t index,
                                                         std::uint16_t language) {
  std::array<unsigned char, 255> buf{};
  const int n = libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                        static_cast<std::uint16_t>((LIBUSB_DT_STRING << 8) | index),
                                        language, buf.data(), buf.size(), kStringTimeoutMs);
  if (n < 0) return err(std::string(usb_error_text(n)));
  return std::vector<std::uint8_t>(buf.begin(), buf.begin() + n);
}

std::optional<std::string> product_string(libusb_device_handle* handle, std::uint8_t i_product) {
  auto reply = read_string_descriptor(handle, 0, 0);
  if (!reply) return std::nullopt;
  auto languages = detail::parse_language_list(*reply);
  if (!languages || languages->empty() || i_product == 0) return std::nullopt;
  auto text = read_string_descriptor(handle, i_product, languages->front());
  if (!text) return std::nullopt;
  auto decoded = detail::decode_string_descriptor(*text);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// The interface numbers of the printer-class interfaces in `config`.
std::vector<int> printer_interfaces(const libusb_config_descriptor& config) {
  std::vector<int> numbers;
  for (int i = 0; i < config.bNumInterfaces; ++i) {
    const libusb_interface& itf = config.interface[i];
    for (int a = 0; a < itf.num_altsetting; ++a) {
      if (itf.altsetting[a].bInterfaceClass == kPrinterClass) {
        numbers.push_back(itf.altsetting[a].bInterfaceNumber);
        break;
      }
    }
  }
  return numbers;
}

// A client ended by SIGKILL during a job leaves its printer interface without the kernel's
// printer driver (no /dev/usb/lp*) until the printer is unplugged. Every printer-class interface
// of the active configuration that has no driver gets it back, unless a program holds it: a claim
// succeeds only on an interface nobody holds, and is released at once. `skip` is the interface
// the caller claims itself. Nothing here fails the caller.
void restore_printer_drivers(libusb_device_handle* handle, const std::vector<int>& interfaces,
                             int skip = -1) {
  for (const int number : interfaces) {
    if (number == skip) continue;
    // 1: a driver holds it; negative: no kernel drivers on this platform, or the device is gone.
    if (libusb_kernel_driver_active(handle, number) != 0) continue;
    if (libusb_claim_interface(handle, number) != 0) continue;
    if (libusb_release_interface(handle, number) == 0) libusb_attach_kernel_driver(handle, number);
  }
}

// The product string, or the fallback; printer drivers lost by an earlier client come back.
std::string describe(libusb_device* device, const libusb_device_descriptor& desc) {
  libusb_device_handle* raw = nullptr;
  if (libusb_open(device, &raw) == 0) {
    const UsbHandle handle(raw);
    auto text = product_string(handle.get(), desc.iProduct);
    libusb_config_descriptor* raw_config = nullptr;
    if (libusb_get_active_config_descriptor(device, &raw_config) == 0) {
      const UsbConfig config(raw_config);
      restore_printer_drivers(handle.get(), printer_interfaces(*config));
    }
    if (text) return std::move(*text);
  }
  return "Impresora " + ids_text(desc.idVendor, desc.idProduct);
}

bool has_printer_interface(libusb_device* device, std::uint8_t configurations) {
  for (std::uint8_t c = 0; c < configurations; ++c) {
    libusb_config_descriptor* raw = nullptr;
    if (libusb_get_config_descriptor(device, c, &raw) < 0) continue;
    const UsbConfig config(raw);
    for (int i = 0; i < config->bNumInterfaces; ++i) {
      const libusb_interface& itf = config->interface[i];
      for (int a = 0; a < itf.num_altsetting; ++a) {
        if (itf.altsetting[a].bInterfaceClass == kPrinterClass) return true;
      }
    }
  }
  return false;
}

std::optional<PrinterInfo> examine(libusb_device* listed) {
  const UsbDeviceRef device(listed);
  libusb_device_descriptor desc{};
  if (libusb_get_device_descriptor(device.get(), &desc) < 0) return std::nullopt;
  if (desc.bNumConfigurations == 0) return std::nullopt;
  if (!has_printer_interface(device.get(), desc.bNumConfigurations)) return std::nullopt;
  return PrinterInfo{"usb", "", 0, desc.idVendor, desc.idProduct, describe(device.get(), desc)};
}

struct BulkTarget {
  int interface_number;
  unsigned char endpoint;
};

// Every alternate setting counts; none is selected, so the device keeps its current one.
std::optional<BulkTarget> find_bulk_out(const libusb_config_descriptor& config) {
  for (int i = 0; i < config.bNumInterfaces; ++i) {
    const libusb_interface& itf = config.interface[i];
    for (int a = 0; a < itf.num_altsetting; ++a) {
      const libusb_interface_descriptor& alt = itf.altsetting[a];
      if (alt.bInterfaceClass != kPrinterClass || alt.bNumEndpoints == 0) continue;
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_OUT &&
            (ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_BULK) {
          return BulkTarget{alt.bInterfaceNumber, ep.bEndpointAddress};
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace

nlohmann::ordered_json to_json(const PrinterInfo& info) {
  return nlohmann::ordered_json{{"kind", info.kind},
                                {"address", info.address},
                                {"port", info.port},
                                {"vendor_id", info.vendor_id},
                                {"product_id", info.product_id},
                                {"description", info.description}};
}

std::string to_json_text(const PrinterInfo& info) {
  return to_json(info).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::vector<PrinterInfo>> discover_usb_printers() {
  auto ctx = open_context();
  if (!ctx) return std::move(ctx).take_error();
  auto list = list_devices(ctx->get());
  if (!list) return std::move(list).take_error();

  std::vector<PrinterInfo> printers;
  for (libusb_device* device : list->devices()) {
    if (auto info = examine(device)) printers.push_back(std::move(*info));
  }
  return printers;
}

Result<void> print_to_usb(std::uint16_t vendor_id, std::uint16_t product_id,
                          std::span<const std::uint8_t> data, const UsbOptions& options) {
  // One libusb transfer carries at most INT_MAX bytes; a larger job is refused, never cut.
  if (data.size() > static_cast<std::size_t>(INT_MAX)) {
    return err("Trabajo demasiado grande para USB: " + std::to_string(data.size()) +
               " bytes (maximo " + std::to_string(INT_MAX) + ")");
  }
  auto ctx = open_context();
  if (!ctx) return std::move(ctx).take_error();
  auto list = list_devices(ctx->get());
  if (!list) return std::move(list).take_error();

  const std::optional<UsbDeviceRef> device = select_device(*list, vendor_id, product_id);
  if (!device) return err("Dispositivo USB " + ids_text(vendor_id, product_id) + " no encontrado");

  libusb_device_descriptor desc{};
  if (const int rc = libusb_get_device_descriptor(device->get(), &desc); rc < 0) {
    return usb_failure("Error leyendo descriptor: ", rc);
  }

  libusb_device_handle* raw_handle = nullptr;
  if (const int rc = libusb_open(device->get(), &raw_handle); rc < 0) {
    return usb_failure(
        "No se pudo abrir el dispositivo USB " + ids_text(vendor_id, product_id) + ": ", rc);
  }
  const UsbHandle handle(raw_handle);

  std::optional<BulkTarget> target;
  std::vector<int> printer_numbers;
  {
    libusb_config_descriptor* raw_config = nullptr;
    if (const int rc = libusb_get_active_config_descriptor(device->get(), &raw_config); rc < 0) {
      return usb_failure("Error leyendo configuracion USB activa: ", rc);
    }
    const UsbConfig config(raw_config);
    target = find_bulk_out(*config);
    printer_numbers = printer_interfaces(*config);
  }
  if (!target) return err("No se encontro endpoint Bulk OUT en la impresora USB");

  restore_printer_drivers(handle.get(), printer_numbers, target->interface_number);
  // Linux binds its printer driver to every printer interface: libusb detaches it for the claim
  // and attaches it again on release. Where no kernel driver can stand in the way this returns
  // LIBUSB_ERROR_NOT_SUPPORTED and changes nothing; the claim decides either way.
  libusb_set_auto_detach_kernel_driver(handle.get(), 1);
  if (const int rc = libusb_claim_interface(handle.get(), target->interface_number); rc < 0) {
    return usb_failure(
        "Error reclamando interfaz USB " + std::to_string(target->interface_number) + ": ", rc);
  }
  ClaimedInterface claim(handle.get(), target->interface_number);

  // libusb takes a mutable buffer even for OUT transfers; it never writes to it.
  unsigned char empty = 0;
  unsigned char* buffer =
      data.empty()
          ? &empty
          : const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(data.data()));
  const int length = static_cast<int>(data.size());
  const BulkResult sent = bulk_transfer(ctx->get(), handle.get(), target->endpoint, buffer, length,
                                        transfer_timeout(options.bulk_timeout), options.stop);
  if (sent.stopped) {
    // The client is ending (a signal): the claim is released and the driver attached on return.
    return err("Impresion USB cancelada al cerrar el programa: se enviaron " +
               std::to_string(sent.transferred) + " de " + std::to_string(length) + " bytes");
  }
  const int rc = sent.rc;
  const int transferred = sent.transferred;
  const bool partial_ok =
      (rc == LIBUSB_ERROR_TIMEOUT || rc == LIBUSB_ERROR_INTERRUPTED) && transferred > 0;
  if (rc < 0 && !partial_ok) return usb_failure("Error escribiendo en USB: ", rc);
  if (transferred != length) {
    return err("Datos incompletos: se enviaron " + std::to_string(transferred) + " de " +
               std::to_string(length) + " bytes");
  }

  if (const int released = claim.release(); released < 0) {
    return usb_failure("Error liberando interfaz USB: ", released);
  }
  return ok();
}

}  // namespace norvo::printing
