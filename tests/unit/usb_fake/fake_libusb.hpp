#pragma once
// A scriptable in-memory USB bus behind the libusb functions the transport calls (link-time fake).

#include <libusb-1.0/libusb.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace norvo::usbfake {

struct Endpoint {
  std::uint8_t address = 0;
  std::uint8_t attributes = 0;
};

struct AltSetting {
  std::uint8_t number = 0;
  std::uint8_t alternate = 0;
  std::uint8_t cls = 0;
  std::vector<Endpoint> endpoints;
};

struct Config {
  std::uint8_t value = 1;
  std::vector<std::vector<AltSetting>> interfaces;  // each interface: its alternate settings
  int read_error = 0;                               // libusb_get_config_descriptor result
};

/// The answer to one GET_DESCRIPTOR(string) request: a libusb error, or the reply bytes.
struct StringReply {
  int error = 0;
  std::vector<std::uint8_t> bytes;
};

/// Bulk OUT behaviour, run when the transfer is submitted: returns the libusb result and sets
/// *transferred.
using BulkFn = std::function<int(unsigned char endpoint, std::span<const std::uint8_t> data,
                                 int* transferred, unsigned timeout)>;

/// Bulk IN behaviour, run when the transfer is submitted: fills `buffer`, returns the libusb result
/// and sets *transferred.
using BulkInFn = std::function<int(unsigned char endpoint, std::span<std::uint8_t> buffer,
                                   int* transferred, unsigned timeout)>;

struct Device {
  libusb_device_descriptor descriptor{};
  std::vector<Config> configs;
  int active_config = 0;  // index into configs
  int descriptor_error = 0;
  int descriptor_error_from_read = 0;  // reads numbered from 0; this one and later fail
  int active_config_error = 0;
  int open_error = 0;
  int claim_error = 0;
  int release_error = 0;
  int auto_detach_error =
      0;  // libusb_set_auto_detach_kernel_driver result (NOT_SUPPORTED: no kernel drivers)
  std::set<int> drivers;         // interfaces a kernel driver holds now (a plain claim is busy)
  bool driver_available = true;  // a kernel driver binds an interface offered to it
  int driver_query_error = 0;    // libusb_kernel_driver_active result when not 0
  std::set<int> held_elsewhere;  // interfaces another program has claimed (claims are busy)
  std::map<std::pair<std::uint8_t, std::uint16_t>, StringReply> strings;  // missing: a stall
  BulkFn bulk;       // unset: accepts everything into `received`
  BulkInFn bulk_in;  // unset: a silent printer, IN transfers wait until cancelled or timed out
  int alt_setting_error = 0;           // libusb_set_interface_alt_setting result
  std::vector<std::uint8_t> received;  // bytes taken by the default bulk behaviour
  // A stalled printer (paper out): an OUT transfer takes `hang_accepts` bytes, then nothing more
  // until it is cancelled or its time limit passes (real time).
  bool bulk_hangs = false;
  int hang_accepts = 0;
  int descriptor_reads = 0;
};

struct Model {
  int init_error = 0;
  int list_error = 0;
  std::vector<Device> devices;
  std::vector<std::string> log;
  int calls = 0;  // every fake entry point counts here; real libusb never would
  int contexts = 0;
  int lists = 0;
  int live_devices = 0;  // libusb_device objects with references left
  int handles = 0;
  int claimed = 0;
  int configs = 0;                  // configuration descriptors not yet freed
  int transfers = 0;                // transfers allocated and not yet freed
  std::vector<int> event_errors;    // what the next waits for events return, first to last
  std::function<void()> on_submit;  // runs once a transfer is submitted (a signal arriving)
};

/// Appends to the log; safe from any thread.
void log_line(std::string line);
/// A copy of the log; safe from any thread.
std::vector<std::string> log_copy();

/// The one model every fake function works on.
Model& model();
/// Forgets every device, counter and log line.
void reset();

}  // namespace norvo::usbfake
