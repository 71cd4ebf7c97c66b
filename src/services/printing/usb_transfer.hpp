#pragma once
// The one bulk transfer both USB paths make (a print job, a status request or its answer): a stop
// request cuts it short from any thread.

#include <libusb-1.0/libusb.h>

#include <chrono>
#include <stop_token>

namespace norvo::printing::detail {

struct BulkResult {
  int rc = 0;  // a libusb result, as libusb_bulk_transfer gives it
  int transferred = 0;
  bool stopped = false;  // cut short by a stop request; nothing is sent once one was made
};

/// One bulk transfer on `endpoint` (its direction bit says which way), as libusb_bulk_transfer
/// makes it within `timeout` ms, but cancelled as soon as `stop` is requested.
BulkResult bulk_transfer(libusb_context* ctx, libusb_device_handle* handle, unsigned char endpoint,
                         unsigned char* buffer, int length, unsigned int timeout,
                         std::stop_token stop);

/// A transfer's time limit in libusb's terms: at least 1 ms (0 means "no limit" to libusb).
unsigned int transfer_timeout(std::chrono::milliseconds timeout);

}  // namespace norvo::printing::detail
