// The status requests over USB: written to the printer interface's bulk OUT endpoint, answered on
// its bulk IN endpoint.

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "services/printing/printer_status.hpp"
#include "services/printing/usb_device.hpp"
#include "services/printing/usb_error.hpp"
#include "services/printing/usb_handles.hpp"
#include "services/printing/usb_transfer.hpp"

namespace norvo::printing {
namespace {

using Clock = std::chrono::steady_clock;
using detail::usb_failure;

constexpr std::uint8_t kPrinterClass = 7;

// The numbers come from the descriptors, not from array positions, because libusb claims and
// selects by descriptor number. Both endpoint addresses include their direction bit, as transfers
// need.
struct BulkPair {
  int interface_number;
  int alternate;
  bool several_alternates;  // the interface has more than one alternate setting
  unsigned char out;
  unsigned char in;
};

// Returns the first bulk endpoint of the given direction, or nullopt. Direction is a bit of the
// address and the type is held in the low bits of the attributes, so both are masked before
// comparing.
std::optional<unsigned char> bulk_endpoint(const libusb_interface_descriptor& alt,
                                           unsigned char direction) {
  for (int e = 0; e < alt.bNumEndpoints; ++e) {
    const libusb_endpoint_descriptor& ep = alt.endpoint[e];
    if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == direction &&
        (ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_BULK) {
      return ep.bEndpointAddress;
    }
  }
  return std::nullopt;
}

// The first printer-class alternate setting with both bulk endpoints; the failure says which
// endpoint no printer-class setting has (OUT when none has a bulk OUT endpoint).
Result<BulkPair> find_bulk_pair(const libusb_config_descriptor& config) {
  // Remembers across all settings whether an OUT endpoint was seen, which decides the error text
  // after the loops.
  bool has_out = false;
  for (int i = 0; i < config.bNumInterfaces; ++i) {
    const libusb_interface& itf = config.interface[i];
    for (int a = 0; a < itf.num_altsetting; ++a) {
      const libusb_interface_descriptor& alt = itf.altsetting[a];
      if (alt.bInterfaceClass != kPrinterClass) continue;
      const auto out = bulk_endpoint(alt, LIBUSB_ENDPOINT_OUT);
      // Both endpoints must belong to the same setting, since only one setting of an interface is
      // active at a time.
      if (!out) continue;
      has_out = true;
      if (const auto in = bulk_endpoint(alt, LIBUSB_ENDPOINT_IN)) {
        return BulkPair{alt.bInterfaceNumber, alt.bAlternateSetting, itf.num_altsetting > 1, *out,
                        *in};
      }
    }
  }
  if (!has_out) return err("No se encontro endpoint Bulk OUT en la impresora USB");
  return err("No se encontro endpoint Bulk IN en la impresora USB");
}

// Rounds up so that 0.4 ms left still gives a 1 ms wait. A deadline already past gives a negative
// span, which transfer_timeout also raises to 1 ms, never to libusb's unlimited 0.
unsigned int ms_until(Clock::time_point deadline) {
  return detail::transfer_timeout(
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
}

// Carries the status exchange over one claimed interface. It borrows the context and the handle,
// so both must outlive it, and the interface must stay claimed while it is in use.
class UsbStatusLink : public StatusLink {
 public:
  UsbStatusLink(libusb_context* ctx, libusb_device_handle* handle, const BulkPair& pair,
                std::string ids, std::stop_token stop)
      : ctx_(ctx), handle_(handle), pair_(pair), ids_(std::move(ids)), stop_(std::move(stop)) {}

  Result<void> send(std::span<const std::uint8_t> request, Clock::time_point deadline) override {
    // libusb takes a mutable buffer even for OUT transfers; it never writes to it.
    std::uint8_t copy[8];
    const int length = static_cast<int>(std::min(request.size(), sizeof copy));
    std::copy_n(request.begin(), length, copy);
    const detail::BulkResult sent =
        detail::bulk_transfer(ctx_, handle_, pair_.out, copy, length, ms_until(deadline), stop_);
    // Tested before rc, because a stopped transfer also carries a negative rc and would otherwise
    // be reported as a write error.
    if (sent.stopped) return cancelled();
    if (sent.rc < 0) return usb_failure("Error escribiendo en USB: ", sent.rc);
    // A transfer can succeed and still move fewer bytes than asked, so a short count is a failure
    // of its own.
    if (sent.transferred != length) {
      return err("Datos incompletos: se enviaron " + std::to_string(sent.transferred) + " de " +
                 std::to_string(length) + " bytes");
    }
    return ok();
  }

  // Hands out one byte per call. A transfer that brings 3 bytes serves this call and the next two,
  // which then return without touching the device or looking at the deadline.
  Result<StatusRead> read(Clock::time_point deadline) override {
    while (pending_.empty()) {
      // Running out of time is not an error: the caller gets a default StatusRead.
      if (Clock::now() >= deadline) return StatusRead{};
      // A whole high-speed packet: a device that sends more than asked would overflow.
      std::uint8_t buf[512];
      const detail::BulkResult got = detail::bulk_transfer(ctx_, handle_, pair_.in, buf, sizeof buf,
                                                           ms_until(deadline), stop_);
      if (got.stopped) return cancelled();
      // Stored before rc is examined, because a transfer that timed out may still have delivered
      // bytes.
      pending_.insert(pending_.end(), buf, buf + std::max(got.transferred, 0));
      // With bytes at hand the timeout is ignored and the first of them is returned below.
      if (got.rc == LIBUSB_ERROR_TIMEOUT) {
        if (pending_.empty()) return StatusRead{};
        break;
      }
      if (got.rc < 0) return usb_failure("Error leyendo de USB: ", got.rc);
      // A zero-length packet says "nothing yet": ask again a little later.
      if (got.transferred == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::uint8_t byte = pending_.front();
    pending_.pop_front();
    return StatusRead{StatusRead::kByte, byte};
  }

 private:
  // The client is ending (a signal): the claim is released and the driver attached on return.
  Error cancelled() const {
    return err("Consulta de estado de la impresora USB " + ids_ +
               " cancelada al cerrar el programa");
  }

  libusb_context* ctx_;
  libusb_device_handle* handle_;
  BulkPair pair_;
  std::string ids_;
  std::stop_token stop_;
  // Bytes received but not yet handed out, oldest first; they carry over from one read to the
  // next.
  std::deque<std::uint8_t> pending_;
};

}  // namespace

// Each step needs the ones before it: context, list, device, handle, claim, link. The locals are
// destroyed in reverse, so an early return at any point releases the claim before closing the
// handle, and exits the context last.
Result<PrinterStatus> usb_printer_status(std::uint16_t vendor_id, std::uint16_t product_id,
                                         const StatusTimeouts& timeouts, std::stop_token stop) {
  // Fixed before any USB work, so the time spent opening and claiming counts against the total.
  const auto total_deadline = Clock::now() + timeouts.total;
  auto ctx = detail::open_context();
  if (!ctx) return std::move(ctx).take_error();
  auto list = detail::list_devices(ctx->get());
  if (!list) return std::move(list).take_error();
  const std::string ids = detail::ids_text(vendor_id, product_id);
  const std::optional<detail::UsbDeviceRef> device =
      detail::select_device(*list, vendor_id, product_id);
  if (!device) return err("Dispositivo USB " + ids + " no encontrado");

  libusb_device_handle* raw_handle = nullptr;
  if (const int rc = libusb_open(device->get(), &raw_handle); rc < 0) {
    return usb_failure("No se pudo abrir el dispositivo USB " + ids + ": ", rc);
  }
  const detail::UsbHandle handle(raw_handle);

  // The configuration descriptor lives only inside this lambda. The result holds plain numbers, so
  // nothing points into the descriptor once it is freed.
  const Result<BulkPair> pair = [&]() -> Result<BulkPair> {
    libusb_config_descriptor* raw_config = nullptr;
    if (const int rc = libusb_get_active_config_descriptor(device->get(), &raw_config); rc < 0) {
      return usb_failure("Error leyendo configuracion USB activa: ", rc);
    }
    const detail::UsbConfig config(raw_config);
    return find_bulk_pair(*config);
  }();
  if (!pair) return err(pair.error());

  // Has to precede the claim, since that is when libusb detaches a kernel driver. The result is
  // ignored: where detaching is not supported, the claim below shows whether the interface can be
  // had.
  libusb_set_auto_detach_kernel_driver(handle.get(), 1);
  if (const int rc = libusb_claim_interface(handle.get(), pair->interface_number); rc < 0) {
    return usb_failure(
        "Error reclamando interfaz USB " + std::to_string(pair->interface_number) + ": ", rc);
  }
  // Declared after the handle so that its destructor runs while the handle is still open.
  detail::ClaimedInterface claim(handle.get(), pair->interface_number);
  // Only the chosen setting has the IN endpoint when the interface offers several.
  if (pair->several_alternates) {
    // libusb requires the interface to be claimed before its alternate setting is changed.
    if (const int rc =
            libusb_set_interface_alt_setting(handle.get(), pair->interface_number, pair->alternate);
        rc < 0) {
      return usb_failure(
          "Error seleccionando interfaz USB " + std::to_string(pair->interface_number) + ": ", rc);
    }
  }

  UsbStatusLink link(ctx->get(), handle.get(), *pair, ids, std::move(stop));
  auto status = query_status(link, "USB " + ids, timeouts, total_deadline);
  // The query's own error is returned, and the claim's destructor does the release.
  if (!status) return status;
  // Released by hand because the destructor drops libusb's result. A failed release turns even a
  // good status into an error.
  if (const int released = claim.release(); released < 0) {
    return usb_failure("Error liberando interfaz USB: ", released);
  }
  return status;
}

}  // namespace norvo::printing
