/*
 * Runs a bulk transfer through libusb's asynchronous calls while blocking the caller, so that a
 * stop request can cancel it midway. The caller submits, then handles events until the callback
 * sets a flag in its frame. After submission, nothing may return before that, as libusb still uses
 * the transfer, the flag and the buffer.
 */
#include "services/printing/usb_transfer.hpp"

#include <climits>
#include <memory>

namespace norvo::printing::detail {
namespace {

struct TransferFree {
  void operator()(libusb_transfer* transfer) const { libusb_free_transfer(transfer); }
};
using UsbTransfer = std::unique_ptr<libusb_transfer, TransferFree>;

extern "C" void LIBUSB_CALL mark_completed(libusb_transfer* transfer) {
  *static_cast<int*>(transfer->user_data) = 1;
}

// Cancelled and failed transfers both fall to the default I/O error; the caller tells a stop apart
// by the separate flag.
int transfer_status_code(libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
      return 0;
    case LIBUSB_TRANSFER_TIMED_OUT:
      return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL:
      return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_OVERFLOW:
      return LIBUSB_ERROR_OVERFLOW;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return LIBUSB_ERROR_NO_DEVICE;
    default:
      return LIBUSB_ERROR_IO;
  }
}

}  // namespace

BulkResult bulk_transfer(libusb_context* ctx, libusb_device_handle* handle, unsigned char endpoint,
                         unsigned char* buffer, int length, unsigned int timeout,
                         std::stop_token stop) {
  if (stop.stop_requested()) return {LIBUSB_ERROR_INTERRUPTED, 0, true};
  // Zero is the number of isochronous packets, which bulk transfers do not use.
  const UsbTransfer transfer(libusb_alloc_transfer(0));
  if (!transfer) return {LIBUSB_ERROR_NO_MEM, 0, false};
  int completed = 0;
  libusb_fill_bulk_transfer(transfer.get(), handle, endpoint, buffer, length, mark_completed,
                            &completed, timeout);
  if (const int rc = libusb_submit_transfer(transfer.get()); rc < 0) return {rc, 0, false};
  {
    // Destroyed before the transfer is freed; its destructor waits for a cancel in progress.
    const std::stop_callback cancel(stop, [&] { libusb_cancel_transfer(transfer.get()); });
    while (completed == 0) {
      const int rc = libusb_handle_events_completed(ctx, &completed);
      // As libusb's own synchronous transfers do: a failed wait cancels, the completion still
      // comes; a signal only interrupts the wait.
      if (rc < 0 && rc != LIBUSB_ERROR_INTERRUPTED) libusb_cancel_transfer(transfer.get());
    }
  }
  // Both tests are needed: a failed wait also cancels, and a stop may arrive after the transfer
  // has already completed.
  const bool stopped = transfer->status == LIBUSB_TRANSFER_CANCELLED && stop.stop_requested();
  // The length is passed on even with an error, since a timeout can follow partial data.
  return {transfer_status_code(transfer->status), transfer->actual_length, stopped};
}

unsigned int transfer_timeout(std::chrono::milliseconds timeout) {
  if (timeout.count() < 1) return 1;
  if (timeout.count() > UINT_MAX) return UINT_MAX;
  return static_cast<unsigned int>(timeout.count());
}

}  // namespace norvo::printing::detail
