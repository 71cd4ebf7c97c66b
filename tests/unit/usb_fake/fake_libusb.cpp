// Definitions of the libusb entry points our transport calls, over the in-memory model.
// Linking this instead of libusb-1.0 turns every call into a scripted, logged event.

#include "fake_libusb.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

// libusb.h declares this type and the next two without defining them, so the fake can give them
// its own contents. They have to stay in the global namespace under these names to match the
// header.
struct libusb_context {
  int unused = 0;
};

// Refers to its scripted Device by position in model().devices. Each listing creates new objects,
// so two listings give different pointers for the same index, yet both work on the same Device
// state.
struct libusb_device {
  std::size_t index = 0;
  int refs = 1;
};

// `device` stays valid because libusb_open takes a reference that libusb_close gives back.
// `claimed` belongs to this handle, while model().claimed is the total over the open handles.
struct libusb_device_handle {
  libusb_device* device = nullptr;
  std::set<int> claimed;
  bool auto_detach = false;
  std::set<int> detached;  // interfaces whose kernel driver this handle took away
};

namespace norvo::usbfake {

// A function-local static is built on first use, so the model is ready even for a caller that runs
// during static initialisation.
Model& model() {
  static Model m;
  return m;
}

namespace {

// Guards the log and the transfers in flight: cancels come from other threads.
std::mutex g_mutex;
// Signalled by a cancel, to wake an event wait that would otherwise sleep until the nearest
// deadline.
std::condition_variable g_changed;

}  // namespace

// Takes g_mutex, which is not recursive, so a caller has to log before it locks. `calls` rises
// with each line: a claim that takes away a kernel driver adds two, "claim" and "detach".
void log_line(std::string line) {
  const std::lock_guard lock(g_mutex);
  model().log.push_back(std::move(line));
  ++model().calls;
}

std::vector<std::string> log_copy() {
  const std::lock_guard lock(g_mutex);
  return model().log;
}

namespace {

// The attribute makes the compiler check the arguments against the format string: the format is
// parameter 1 and the values start at 2.
void log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log(const char* fmt, ...) {
  char buf[160];
  va_list args;
  va_start(args, fmt);
  // Bounded by the buffer: a longer line is cut and still ends in a zero byte.
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  log_line(buf);
}

// A submitted transfer until its completion is handed back by the event wait.
struct InFlight {
  libusb_transfer* transfer;
  bool finished = false;  // status and length are final
  bool cancelled = false;
  std::chrono::steady_clock::time_point deadline;
};
// Kept in order of submission, which decides who is served first when several transfers are ready.
std::vector<InFlight> g_in_flight;

// The bulk scripts answer with libusb error codes, but a transfer reports a status, so the code is
// translated here. A code without its own case, such as LIBUSB_ERROR_IO, becomes
// LIBUSB_TRANSFER_ERROR.
libusb_transfer_status status_of(int rc) {
  switch (rc) {
    case 0:
      return LIBUSB_TRANSFER_COMPLETED;
    case LIBUSB_ERROR_TIMEOUT:
      return LIBUSB_TRANSFER_TIMED_OUT;
    case LIBUSB_ERROR_PIPE:
      return LIBUSB_TRANSFER_STALL;
    case LIBUSB_ERROR_OVERFLOW:
      return LIBUSB_TRANSFER_OVERFLOW;
    case LIBUSB_ERROR_NO_DEVICE:
      return LIBUSB_TRANSFER_NO_DEVICE;
    default:
      return LIBUSB_TRANSFER_ERROR;
  }
}

// at() throws when the index no longer exists, for example for a device still held after reset().
// The reference points into the vector, so adding devices can invalidate it.
Device& device_of(libusb_device* dev) {
  return model().devices.at(dev->index);
}

// Drops a reference without logging. That way closing a handle or freeing a list leaves no "unref"
// lines; those come from explicit libusb_unref_device calls.
void unref(libusb_device* dev) {
  if (--dev->refs == 0) {
    --model().live_devices;
    delete dev;
  }
}

// Builds the nested arrays libusb would return, each level from its own new[].
// libusb_free_config_descriptor has to mirror this shape exactly, and it finds its way by the
// counts stored here. The empty braces zero the fields that aren't set.
libusb_config_descriptor* build_config(const Config& layout) {
  auto* config = new libusb_config_descriptor{};
  config->bLength = LIBUSB_DT_CONFIG_SIZE;
  config->bDescriptorType = LIBUSB_DT_CONFIG;
  config->bConfigurationValue = layout.value;
  config->bNumInterfaces = static_cast<std::uint8_t>(layout.interfaces.size());
  auto* interfaces = new libusb_interface[layout.interfaces.size()]{};
  for (std::size_t i = 0; i < layout.interfaces.size(); ++i) {
    const auto& alts = layout.interfaces[i];
    auto* settings = new libusb_interface_descriptor[alts.size()]{};
    for (std::size_t a = 0; a < alts.size(); ++a) {
      settings[a].bLength = LIBUSB_DT_INTERFACE_SIZE;
      settings[a].bDescriptorType = LIBUSB_DT_INTERFACE;
      settings[a].bInterfaceNumber = alts[a].number;
      settings[a].bAlternateSetting = alts[a].alternate;
      settings[a].bInterfaceClass = alts[a].cls;
      settings[a].bNumEndpoints = static_cast<std::uint8_t>(alts[a].endpoints.size());
      auto* eps = new libusb_endpoint_descriptor[alts[a].endpoints.size()]{};
      for (std::size_t e = 0; e < alts[a].endpoints.size(); ++e) {
        eps[e].bLength = LIBUSB_DT_ENDPOINT_SIZE;
        eps[e].bDescriptorType = LIBUSB_DT_ENDPOINT;
        eps[e].bEndpointAddress = alts[a].endpoints[e].address;
        eps[e].bmAttributes = alts[a].endpoints[e].attributes;
        eps[e].wMaxPacketSize = 64;
      }
      // Attached after it is filled, because the descriptor's own pointer is to const and would
      // not allow the writes above.
      settings[a].endpoint = eps;
    }
    interfaces[i].altsetting = settings;
    interfaces[i].num_altsetting = static_cast<int>(alts.size());
  }
  config->interface = interfaces;
  ++model().configs;
  return config;
}

}  // namespace

// Drops the transfers in flight without running their callbacks or freeing them. Release libusb
// objects before calling this: freeing an old transfer afterwards would take the `transfers`
// counter from 0 to -1.
void reset() {
  const std::lock_guard lock(g_mutex);
  model() = Model{};
  g_in_flight.clear();
}

}  // namespace norvo::usbfake

using norvo::usbfake::Device;
using norvo::usbfake::model;
namespace fake = norvo::usbfake;

extern "C" {

int libusb_init(libusb_context** ctx) {
  fake::log("init");
  // The attempt is already logged when the scripted error returns, so a failed call still shows in
  // the log. The context counter and *ctx stay untouched.
  if (model().init_error != 0) return model().init_error;
  *ctx = new libusb_context{};
  ++model().contexts;
  return 0;
}

void libusb_exit(libusb_context* ctx) {
  fake::log("exit");
  // A null context stands for libusb's default one, which was not counted here, so the counter
  // must not drop.
  if (ctx == nullptr) return;
  --model().contexts;
  delete ctx;
}

// Allocates one slot more than there are devices for the closing null, which the loop in
// libusb_free_device_list needs to stop. With 3 devices the array has 4 slots, live_devices rises
// by 3 and the result is 3.
ssize_t libusb_get_device_list(libusb_context*, libusb_device*** list) {
  fake::log("get_device_list");
  if (model().list_error != 0) return model().list_error;
  const std::size_t n = model().devices.size();
  auto** out = new libusb_device*[n + 1];
  for (std::size_t i = 0; i < n; ++i) out[i] = new libusb_device{i, 1};
  out[n] = nullptr;
  model().live_devices += static_cast<int>(n);
  ++model().lists;
  *list = out;
  return static_cast<ssize_t>(n);
}

void libusb_free_device_list(libusb_device** list, int unref_devices) {
  fake::log("free_device_list %d", unref_devices);
  if (list == nullptr) return;
  // With 0 the array goes but each device keeps the list's reference, which the caller then has to
  // drop. With 1, a device that was also passed to libusb_ref_device goes from 2 references to 1
  // and lives on.
  if (unref_devices != 0) {
    for (libusb_device** d = list; *d != nullptr; ++d) fake::unref(*d);
  }
  --model().lists;
  delete[] list;
}

libusb_device* libusb_ref_device(libusb_device* dev) {
  fake::log("ref %zu", dev->index);
  ++dev->refs;
  return dev;
}

void libusb_unref_device(libusb_device* dev) {
  fake::log("unref %zu", dev->index);
  fake::unref(dev);
}

int libusb_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) {
  fake::log("get_device_descriptor %zu", dev->index);
  Device& d = fake::device_of(dev);
  // Counts failed reads too. With descriptor_error_from_read at 1, read 0 succeeds and reads 1, 2
  // and so on fail, which imitates a device that goes bad after it was first seen.
  const int read = d.descriptor_reads++;
  if (d.descriptor_error != 0 && read >= d.descriptor_error_from_read) return d.descriptor_error;
  *desc = d.descriptor;
  return 0;
}

int libusb_get_config_descriptor(libusb_device* dev, uint8_t index,
                                 libusb_config_descriptor** config) {
  fake::log("get_config_descriptor %zu %u", dev->index, index);
  Device& d = fake::device_of(dev);
  if (index >= d.configs.size()) return LIBUSB_ERROR_NOT_FOUND;
  if (d.configs[index].read_error != 0) return d.configs[index].read_error;
  *config = fake::build_config(d.configs[index]);
  return 0;
}

int libusb_get_active_config_descriptor(libusb_device* dev, libusb_config_descriptor** config) {
  fake::log("get_active_config_descriptor %zu", dev->index);
  Device& d = fake::device_of(dev);
  if (d.active_config_error != 0) return d.active_config_error;
  // active_config is a position in `configs`, not the bConfigurationValue. A negative position
  // gives the result libusb uses for an unconfigured device.
  if (d.active_config < 0 || static_cast<std::size_t>(d.active_config) >= d.configs.size()) {
    return LIBUSB_ERROR_NOT_FOUND;
  }
  *config = fake::build_config(d.configs[static_cast<std::size_t>(d.active_config)]);
  return 0;
}

void libusb_free_config_descriptor(libusb_config_descriptor* config) {
  fake::log("free_config_descriptor");
  if (config == nullptr) return;
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& itf = config->interface[i];
    // Freed from the inside out: the endpoint arrays are reached through the settings, and the
    // settings through the interfaces.
    for (int a = 0; a < itf.num_altsetting; ++a) delete[] itf.altsetting[a].endpoint;
    delete[] itf.altsetting;
  }
  delete[] config->interface;
  delete config;
  --model().configs;
}

int libusb_open(libusb_device* dev, libusb_device_handle** handle) {
  fake::log("open %zu", dev->index);
  Device& d = fake::device_of(dev);
  if (d.open_error != 0) return d.open_error;
  ++dev->refs;  // an open handle holds its device, as in libusb
  *handle = new libusb_device_handle{dev, {}, false, {}};
  ++model().handles;
  return 0;
}

void libusb_close(libusb_device_handle* handle) {
  // The index is read before the unref below, which deletes the device if this handle held the
  // last reference.
  fake::log("close %zu", handle->device->index);
  // Closing the file drops every claim still held, as the kernel does, but attaches no kernel
  // driver again: only a release does.
  model().claimed -= static_cast<int>(handle->claimed.size());
  fake::unref(handle->device);
  --model().handles;
  delete handle;
}

int libusb_control_transfer(libusb_device_handle* handle, uint8_t request_type, uint8_t request,
                            uint16_t value, uint16_t index, unsigned char* data, uint16_t length,
                            unsigned int timeout) {
  fake::log("control 0x%02x %u 0x%04x 0x%04x %u %u", request_type, request, value, index, length,
            timeout);
  Device& d = fake::device_of(handle->device);
  // Serves string descriptors and stalls on the rest. The high byte of `value` is the descriptor
  // type, 3 for strings, the low byte is the string's number, and `index` is the language. So
  // value 0x0302 with index 0x0409 looks up {2, 0x0409}.
  if (request_type != 0x80 || request != LIBUSB_REQUEST_GET_DESCRIPTOR || (value >> 8) != 3) {
    return LIBUSB_ERROR_PIPE;
  }
  const auto it = d.strings.find({static_cast<std::uint8_t>(value & 0xFF), index});
  if (it == d.strings.end()) return LIBUSB_ERROR_PIPE;
  if (it->second.error != 0) return it->second.error;
  // A short buffer cuts the reply, as on the bus: 20 scripted bytes with a length of 4 copy 4 and
  // return 4.
  const std::size_t n = std::min<std::size_t>(it->second.bytes.size(), length);
  std::memcpy(data, it->second.bytes.data(), n);
  return static_cast<int>(n);
}

int libusb_set_auto_detach_kernel_driver(libusb_device_handle* handle, int enable) {
  fake::log("auto_detach %zu %d", handle->device->index, enable);
  Device& d = fake::device_of(handle->device);
  if (d.auto_detach_error != 0) return d.auto_detach_error;
  handle->auto_detach = enable != 0;
  return 0;
}

int libusb_claim_interface(libusb_device_handle* handle, int number) {
  fake::log("claim %zu %d", handle->device->index, number);
  Device& d = fake::device_of(handle->device);
  if (d.claim_error != 0) return d.claim_error;
  if (d.held_elsewhere.count(number) != 0) return LIBUSB_ERROR_BUSY;
  if (d.drivers.count(number) != 0) {
    // A kernel driver blocks the claim unless auto-detach was enabled on this handle first. When
    // it was, the driver leaves the Device itself, so other handles see it gone too.
    if (!handle->auto_detach) return LIBUSB_ERROR_BUSY;
    d.drivers.erase(number);
    fake::log("detach %zu %d", handle->device->index, number);
  }
  // Claiming again on the same handle succeeds but inserts nothing, so the total stays equal to
  // the sum of the handles' sets.
  if (handle->claimed.insert(number).second) ++model().claimed;
  return 0;
}

int libusb_release_interface(libusb_device_handle* handle, int number) {
  fake::log("release %zu %d", handle->device->index, number);
  Device& d = fake::device_of(handle->device);
  // Like the kernel, the claim is gone even when the release reports an error.
  if (handle->claimed.erase(number) == 0) return LIBUSB_ERROR_NOT_FOUND;
  --model().claimed;
  // Returns before the attach step, so after a failed release the claim is gone and no driver has
  // come back.
  if (d.release_error != 0) return d.release_error;
  // With auto-detach, libusb offers the interface to the kernel's drivers after every successful
  // release, whether it had detached one or not.
  if (handle->auto_detach) {
    fake::log("attach %zu %d", handle->device->index, number);
    // The offer is logged either way; a driver binds just when the device has one available.
    if (d.driver_available) d.drivers.insert(number);
  }
  return 0;
}

int libusb_kernel_driver_active(libusb_device_handle* handle, int number) {
  fake::log("driver_active %zu %d", handle->device->index, number);
  Device& d = fake::device_of(handle->device);
  if (d.driver_query_error != 0) return d.driver_query_error;
  // An interface claimed through usbfs by any program counts as "no kernel driver", as in libusb.
  return d.drivers.count(number) != 0 ? 1 : 0;
}

int libusb_attach_kernel_driver(libusb_device_handle* handle, int number) {
  fake::log("attach %zu %d", handle->device->index, number);
  Device& d = fake::device_of(handle->device);
  // The handle has to release the interface before a driver can be attached, so the order of those
  // two calls matters to the caller.
  if (handle->claimed.count(number) != 0) return LIBUSB_ERROR_BUSY;
  if (d.drivers.count(number) != 0) return LIBUSB_ERROR_BUSY;
  if (!d.driver_available) return LIBUSB_ERROR_NOT_FOUND;
  d.drivers.insert(number);
  return 0;
}

libusb_transfer* libusb_alloc_transfer(int iso_packets) {
  auto* transfer = new libusb_transfer{};
  transfer->num_iso_packets = iso_packets;
  const std::lock_guard lock(fake::g_mutex);
  ++model().transfers;
  return transfer;
}

void libusb_free_transfer(libusb_transfer* transfer) {
  if (transfer == nullptr) return;
  const std::lock_guard lock(fake::g_mutex);
  --model().transfers;
  delete transfer;
}

// Runs the script at once on the caller's thread, but the outcome reaches the callback later,
// through libusb_handle_events_completed. A scripted failure is therefore reported in the
// transfer's status, and the submit itself still returns 0.
int libusb_submit_transfer(libusb_transfer* transfer) {
  libusb_device_handle* handle = transfer->dev_handle;
  fake::log("bulk %zu 0x%02x %d %u", handle->device->index, transfer->endpoint, transfer->length,
            transfer->timeout);
  Device& d = fake::device_of(handle->device);
  const std::span<std::uint8_t> bytes(transfer->buffer, static_cast<std::size_t>(transfer->length));
  fake::InFlight flight{transfer, false, false, {}};
  flight.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(transfer->timeout);
  transfer->actual_length = 0;
  if ((transfer->endpoint & LIBUSB_ENDPOINT_IN) != 0) {
    // Without a script the printer is silent: the transfer waits to be cancelled or timed out.
    if (d.bulk_in) {
      int transferred = 0;
      const int rc = d.bulk_in(transfer->endpoint, bytes, &transferred, transfer->timeout);
      transfer->actual_length = transferred;
      transfer->status = fake::status_of(rc);
      flight.finished = true;
    }
  } else if (d.bulk_hangs) {
    // With hang_accepts at 5 and a 20-byte transfer, 5 bytes go to `received` and actual_length is
    // 5. The flight stays unfinished, so a cancel or the deadline ends it, and the 5 remains as
    // the partial count.
    const auto n = std::min(d.hang_accepts, transfer->length);
    d.received.insert(d.received.end(), bytes.begin(), bytes.begin() + n);
    transfer->actual_length = n;
  } else {
    int transferred = 0;
    int rc = 0;
    if (d.bulk) {
      rc = d.bulk(transfer->endpoint, bytes, &transferred, transfer->timeout);
    } else {
      d.received.insert(d.received.end(), bytes.begin(), bytes.end());
      transferred = transfer->length;
    }
    transfer->actual_length = transferred;
    transfer->status = fake::status_of(rc);
    flight.finished = true;
  }
  {
    // Locked this late so that the bulk scripts above run without the mutex and may log.
    const std::lock_guard lock(fake::g_mutex);
    fake::g_in_flight.push_back(flight);
  }
  // Runs after the transfer is listed and the mutex released, so a hook that cancels finds the
  // transfer and doesn't deadlock.
  if (model().on_submit) model().on_submit();
  return 0;
}

int libusb_cancel_transfer(libusb_transfer* transfer) {
  fake::log("cancel");
  const std::lock_guard lock(fake::g_mutex);
  for (auto& flight : fake::g_in_flight) {
    // A finished transfer can't be cancelled any more: its real result stands, and the caller gets
    // LIBUSB_ERROR_NOT_FOUND.
    if (flight.transfer != transfer || flight.finished) continue;
    // The cancel just marks the transfer; its callback still comes from the event wait, so the
    // caller must keep handling events before freeing it. actual_length keeps what was accepted so
    // far.
    flight.cancelled = true;
    flight.finished = true;
    transfer->status = LIBUSB_TRANSFER_CANCELLED;
    fake::g_changed.notify_all();
    return 0;
  }
  return LIBUSB_ERROR_NOT_FOUND;
}

int libusb_handle_events_completed(libusb_context*, int* completed) {
  std::unique_lock lock(fake::g_mutex);
  // Each call uses up one scripted error before looking at the transfers. They stay in flight, so
  // a caller that retries can still get its completion.
  if (!model().event_errors.empty()) {
    const int rc = model().event_errors.front();
    model().event_errors.erase(model().event_errors.begin());
    return rc;
  }
  // Waits like poll() for the first transfer to finish, or its time limit to pass.
  for (;;) {
    // Checked again in each round, before a callback is chosen, so a caller whose flag is already
    // set returns without delivering another transfer.
    if (completed != nullptr && *completed != 0) return 0;
    auto next = fake::g_in_flight.end();
    for (auto it = fake::g_in_flight.begin(); it != fake::g_in_flight.end(); ++it) {
      if (it->finished) {
        next = it;
        break;
      }
      if (std::chrono::steady_clock::now() >= it->deadline) {
        it->transfer->status = LIBUSB_TRANSFER_TIMED_OUT;
        it->finished = true;
        next = it;
        break;
      }
    }
    if (next != fake::g_in_flight.end()) {
      libusb_transfer* transfer = next->transfer;
      // Removed and unlocked before the callback runs, because the callback may free or resubmit
      // the transfer, and both take the mutex. The pointer was copied first, since erase
      // invalidates the iterator. One call delivers at most one transfer.
      fake::g_in_flight.erase(next);
      lock.unlock();
      transfer->callback(transfer);
      return 0;
    }
    // With nothing in flight there is no deadline to wait for, so it returns instead of blocking.
    if (fake::g_in_flight.empty()) return 0;
    auto earliest = fake::g_in_flight.front().deadline;
    for (const auto& flight : fake::g_in_flight) earliest = std::min(earliest, flight.deadline);
    // Releases the mutex while it sleeps, which lets a cancel from another thread in. With
    // deadlines 100 ms and 30 ms away it sleeps about 30 ms at most, then the loop scans again,
    // whatever woke it.
    fake::g_changed.wait_until(lock, earliest);
  }
}

// The chosen setting is kept in the log alone; a test checks it by the "alt" line, which holds
// device, interface and setting.
int libusb_set_interface_alt_setting(libusb_device_handle* handle, int number, int alternate) {
  fake::log("alt %zu %d %d", handle->device->index, number, alternate);
  return fake::device_of(handle->device).alt_setting_error;
}

}  // extern "C"
