#pragma once
// Owners of the libusb resources one USB call acquires; each releases its resource exactly once.

#include <libusb-1.0/libusb.h>

#include <cstddef>
#include <memory>
#include <span>
#include <utility>

namespace norvo::printing::detail {

struct ContextExit {
  void operator()(libusb_context* ctx) const { libusb_exit(ctx); }
};
/// A libusb context, exited on destruction.
using UsbContext = std::unique_ptr<libusb_context, ContextExit>;

struct HandleClose {
  void operator()(libusb_device_handle* handle) const { libusb_close(handle); }
};
/// An open device handle, closed on destruction (the kernel drops any claim still held).
using UsbHandle = std::unique_ptr<libusb_device_handle, HandleClose>;

struct ConfigFree {
  void operator()(libusb_config_descriptor* config) const { libusb_free_config_descriptor(config); }
};
/// A configuration descriptor, freed on destruction.
using UsbConfig = std::unique_ptr<libusb_config_descriptor, ConfigFree>;

/// The device list of a context, freed with unreferencing on destruction.
class UsbDeviceList {
 public:
  UsbDeviceList() = default;
  UsbDeviceList(libusb_device** list, std::size_t count) : list_(list), count_(count) {}
  UsbDeviceList(UsbDeviceList&& other) noexcept
      : list_(std::exchange(other.list_, nullptr)), count_(std::exchange(other.count_, 0)) {}
  UsbDeviceList& operator=(UsbDeviceList&&) = delete;
  ~UsbDeviceList() {
    if (list_ != nullptr) libusb_free_device_list(list_, 1);
  }
  std::span<libusb_device* const> devices() const { return {list_, count_}; }

 private:
  libusb_device** list_ = nullptr;
  std::size_t count_ = 0;
};

/// One extra reference on a device, dropped on destruction.
class UsbDeviceRef {
 public:
  UsbDeviceRef() = default;
  explicit UsbDeviceRef(libusb_device* device) : device_(libusb_ref_device(device)) {}
  UsbDeviceRef(UsbDeviceRef&& other) noexcept : device_(std::exchange(other.device_, nullptr)) {}
  UsbDeviceRef& operator=(UsbDeviceRef&&) = delete;
  ~UsbDeviceRef() {
    if (device_ != nullptr) libusb_unref_device(device_);
  }
  libusb_device* get() const { return device_; }

 private:
  libusb_device* device_ = nullptr;
};

/// A claimed interface; released on destruction unless release() already ran. The release, not
/// the close, gives an interface back to a kernel driver detached for the claim.
class ClaimedInterface {
 public:
  ClaimedInterface(libusb_device_handle* handle, int number) : handle_(handle), number_(number) {}
  ClaimedInterface(const ClaimedInterface&) = delete;
  ClaimedInterface& operator=(const ClaimedInterface&) = delete;
  ~ClaimedInterface() {
    if (handle_ != nullptr) libusb_release_interface(handle_, number_);
  }
  /// Releases the claim now and returns libusb's result; the claim counts as gone either way.
  int release() { return libusb_release_interface(std::exchange(handle_, nullptr), number_); }

 private:
  libusb_device_handle* handle_;
  int number_;
};

}  // namespace norvo::printing::detail
