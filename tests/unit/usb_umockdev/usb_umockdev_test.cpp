// The USB transport on the real libusb, against devices emulated by umockdev: sysfs attributes for
// enumeration and a usbdevfs ioctl handler that answers control transfers, takes bulk OUT bytes,
// and can refuse a claim, stop taking data, or vanish.

#include <dlfcn.h>
#include <errno.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "services/printing/print_commands.hpp"
#include "services/printing/printer_status.hpp"
#include "services/printing/usb.hpp"

namespace norvo::printing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

constexpr std::uint16_t kVendor = 0x04B8;
constexpr std::uint16_t kProduct = 0x0202;
constexpr std::uint16_t kEnglish = 0x0409;

std::vector<std::uint8_t> string_reply(const std::u16string& text) {
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
  for (char16_t c : text) {
    bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return bytes;
}

using Bytes = std::vector<std::uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::uint8_t lo(std::uint16_t v) {
  return static_cast<std::uint8_t>(v & 0xFF);
}
std::uint8_t hi(std::uint16_t v) {
  return static_cast<std::uint8_t>(v >> 8);
}

Bytes interface_descriptor(std::uint8_t number, std::uint8_t alternate, std::uint8_t cls,
                           std::uint8_t endpoints) {
  return {9, 4, number, alternate, endpoints, cls, 1, 2, 0};
}

// One configuration: its header, then the interface and endpoint descriptors in `body`.
Bytes config_descriptor(std::uint8_t value, std::uint8_t interfaces, const Bytes& body) {
  const auto total = static_cast<std::uint16_t>(9 + body.size());
  return cat({{9, 2, lo(total), hi(total), interfaces, value, 0, 0xC0, 50}, body});
}

// The device descriptor followed by every configuration, as the kernel's `descriptors` attribute
// holds them.
Bytes device_descriptors(std::uint16_t vendor, std::uint16_t product, std::uint8_t i_product,
                         std::initializer_list<Bytes> configs) {
  Bytes d = {
      18,   1,    0x00,       0x02,       0,           0,
      0,    64,   lo(vendor), hi(vendor), lo(product), hi(product),
      0x00, 0x01, 1,          i_product,  0,           static_cast<std::uint8_t>(configs.size())};
  for (const auto& c : configs) d.insert(d.end(), c.begin(), c.end());
  return d;
}

// Device with one configuration holding one interface of `cls` with the given endpoints.
Bytes descriptors(std::uint16_t vendor, std::uint16_t product, std::uint8_t i_product,
                  std::uint8_t cls, std::initializer_list<Bytes> endpoints) {
  Bytes body = interface_descriptor(0, 0, cls, static_cast<std::uint8_t>(endpoints.size()));
  for (const auto& ep : endpoints) body.insert(body.end(), ep.begin(), ep.end());
  return device_descriptors(vendor, product, i_product, {config_descriptor(1, 1, body)});
}

const Bytes kBulkOut = {7, 5, 0x01, 2, 0x00, 0x02, 0};
const Bytes kBulkIn = {7, 5, 0x82, 2, 0x00, 0x02, 0};
const Bytes kInterruptIn = {7, 5, 0x81, 3, 8, 0, 10};

/// What one emulated device does on its usbfs node; touched from the testbed's worker thread.
struct Behaviour {
  std::mutex mu;
  std::map<std::pair<std::uint8_t, std::uint16_t>, std::vector<std::uint8_t>> strings;
  std::size_t accept_limit = SIZE_MAX;  // bulk OUT bytes taken before the device stops
  int claim_errno = 0;
  int submit_errno = 0;
  bool silent_control = false;   // control requests are never answered
  bool disconnect_claim = true;  // the kernel knows USBDEVFS_DISCONNECT_CLAIM
  std::string driver;            // the kernel driver that binds interface 0 when connected
  bool driver_bound = false;     // that driver holds interface 0 now (a claim is busy)
  std::vector<std::uint8_t> received;
  std::map<std::uint8_t, std::uint8_t> status_answers;  // DLE EOT n -> the byte sent back on IN
  std::deque<std::uint8_t> to_host;                     // bytes waiting for a bulk IN transfer
  std::vector<std::string> log;
  std::deque<UMockdevIoctlData*> done;      // URBs waiting to be reaped (owned references)
  std::vector<UMockdevIoctlData*> pending;  // URBs the device has not finished

  ~Behaviour() {
    for (auto* urb : done) g_object_unref(urb);
    for (auto* urb : pending) g_object_unref(urb);
  }
};

UMockdevIoctlData* resolve(UMockdevIoctlData* data, std::size_t offset, std::size_t len) {
  GError* error = nullptr;
  UMockdevIoctlData* out = umockdev_ioctl_data_resolve(data, offset, len, &error);
  if (error != nullptr) {
    ADD_FAILURE() << "resolve: " << error->message;
    g_error_free(error);
  }
  return out;
}

void log_line(Behaviour& b, const char* fmt, unsigned a, unsigned c = 0, unsigned d = 0,
              unsigned e = 0) {
  char buf[96];
  std::snprintf(buf, sizeof buf, fmt, a, c, d, e);
  b.log.emplace_back(buf);
}

void submit(Behaviour& b, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  UMockdevIoctlData* urb_data = resolve(arg, 0, sizeof(usbdevfs_urb));
  auto* urb = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
  if (b.submit_errno != 0) {
    log_line(b, "submit refused %u", urb->type);
    umockdev_ioctl_client_complete(client, -1, b.submit_errno);
    g_object_unref(urb_data);
    return;
  }
  const auto length = static_cast<std::size_t>(urb->buffer_length);
  UMockdevIoctlData* buffer =
      length > 0 ? resolve(urb_data, offsetof(usbdevfs_urb, buffer), length) : nullptr;
  std::uint8_t* bytes = buffer != nullptr ? buffer->data : nullptr;
  bool finished = true;
  urb->status = 0;
  urb->actual_length = 0;
  if (urb->type == USBDEVFS_URB_TYPE_CONTROL && length >= 8) {
    const unsigned value = bytes[2] | (bytes[3] << 8);
    const unsigned index = bytes[4] | (bytes[5] << 8);
    const unsigned wlength = bytes[6] | (bytes[7] << 8);
    log_line(b, "control 0x%02x %u 0x%04x 0x%04x", bytes[0], bytes[1], value, index);
    log_line(b, "control length %u", wlength);
    if (b.silent_control) {
      b.pending.push_back(urb_data);
      umockdev_ioctl_client_complete(client, 0, 0);
      if (buffer != nullptr) g_object_unref(buffer);
      return;
    }
    const auto it = b.strings.find({static_cast<std::uint8_t>(value & 0xFF), index});
    if (bytes[0] == 0x80 && bytes[1] == 6 && (value >> 8) == 3 && it != b.strings.end()) {
      const std::size_t n = std::min<std::size_t>(it->second.size(), wlength);
      std::memcpy(bytes + 8, it->second.data(), n);
      urb->actual_length = static_cast<int>(n);
    } else {
      urb->status = -EPIPE;  // a stall, as a device answers a request it does not support
    }
  } else if (urb->type == USBDEVFS_URB_TYPE_BULK && (urb->endpoint & 0x80) == 0) {
    log_line(b, "bulk 0x%02x %u", urb->endpoint, static_cast<unsigned>(length));
    const std::size_t room =
        b.accept_limit > b.received.size() ? b.accept_limit - b.received.size() : 0;
    const std::size_t n = std::min(room, length);
    if (n > 0) b.received.insert(b.received.end(), bytes, bytes + n);
    urb->actual_length = static_cast<int>(n);
    finished = n == length;
    for (std::size_t i = 0; i + 2 < n; ++i) {
      if (bytes[i] != 0x10 || bytes[i + 1] != 0x04) continue;
      const auto answer = b.status_answers.find(bytes[i + 2]);
      if (answer != b.status_answers.end()) b.to_host.push_back(answer->second);
    }
  } else if (urb->type == USBDEVFS_URB_TYPE_BULK) {
    // Bulk IN: what the printer has to say, or nothing until the host gives up and discards.
    log_line(b, "bulk in 0x%02x %u", urb->endpoint, static_cast<unsigned>(length));
    const std::size_t n = std::min(b.to_host.size(), length);
    std::copy_n(b.to_host.begin(), n, bytes);
    b.to_host.erase(b.to_host.begin(), b.to_host.begin() + static_cast<long>(n));
    urb->actual_length = static_cast<int>(n);
    finished = n > 0;
  } else {
    urb->status = -EPIPE;
  }
  (finished ? b.done.push_back(urb_data) : b.pending.push_back(urb_data));
  umockdev_ioctl_client_complete(client, 0, 0);
  if (buffer != nullptr) g_object_unref(buffer);
}

gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
  auto& b = *static_cast<Behaviour*>(user);
  const std::lock_guard lock(b.mu);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  const gulong request = umockdev_ioctl_client_get_request(client);
  if (request == USBDEVFS_GET_CAPABILITIES) {
    UMockdevIoctlData* caps = resolve(arg, 0, sizeof(std::uint32_t));
    const std::uint32_t value =
        USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
    std::memcpy(caps->data, &value, sizeof value);
    umockdev_ioctl_client_complete(client, 0, 0);
    g_object_unref(caps);
  } else if (request == USBDEVFS_CLAIMINTERFACE || request == USBDEVFS_RELEASEINTERFACE) {
    UMockdevIoctlData* number = resolve(arg, 0, sizeof(unsigned));
    unsigned n = 0;
    std::memcpy(&n, number->data, sizeof n);
    const bool claim = request == USBDEVFS_CLAIMINTERFACE;
    log_line(b, claim ? "claim %u" : "release %u", n);
    const int error = !claim ? 0 : b.driver_bound ? EBUSY : b.claim_errno;
    umockdev_ioctl_client_complete(client, error != 0 ? -1 : 0, error);
    g_object_unref(number);
  } else if (request == USBDEVFS_DISCONNECT_CLAIM) {
    UMockdevIoctlData* data = resolve(arg, 0, sizeof(usbdevfs_disconnect_claim));
    const auto* dc = reinterpret_cast<const usbdevfs_disconnect_claim*>(data->data);
    log_line(b, "disconnect_claim %u", dc->interface);
    int error = !b.disconnect_claim ? ENOTTY : b.claim_errno;
    if (error == 0 && b.driver_bound) {
      // Only "except usbfs" is asked for: any kernel driver is disconnected before the claim.
      if ((dc->flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) == 0 || b.driver == dc->driver) {
        error = EBUSY;
      } else {
        b.driver_bound = false;
      }
    }
    umockdev_ioctl_client_complete(client, error != 0 ? -1 : 0, error);
    g_object_unref(data);
  } else if (request == USBDEVFS_GETDRIVER) {
    UMockdevIoctlData* data = resolve(arg, 0, sizeof(usbdevfs_getdriver));
    auto* gd = reinterpret_cast<usbdevfs_getdriver*>(data->data);
    log_line(b, "getdriver %u", gd->interface);
    if (b.driver_bound) {
      std::snprintf(gd->driver, sizeof gd->driver, "%s", b.driver.c_str());
      umockdev_ioctl_client_complete(client, 0, 0);
    } else {
      umockdev_ioctl_client_complete(client, -1, ENODATA);
    }
    g_object_unref(data);
  } else if (request == USBDEVFS_IOCTL) {
    UMockdevIoctlData* data = resolve(arg, 0, sizeof(usbdevfs_ioctl));
    const auto* io = reinterpret_cast<const usbdevfs_ioctl*>(data->data);
    int error = 0;
    if (io->ioctl_code == int(USBDEVFS_DISCONNECT)) {
      log_line(b, "disconnect %u", unsigned(io->ifno));
      error = b.driver_bound ? 0 : ENODATA;
      b.driver_bound = false;
    } else if (io->ioctl_code == int(USBDEVFS_CONNECT)) {
      // The kernel probes the free interface again; its driver binds when there is one.
      log_line(b, "connect %u", unsigned(io->ifno));
      b.driver_bound = !b.driver.empty();
    } else {
      error = ENOTTY;
    }
    umockdev_ioctl_client_complete(client, error != 0 ? -1 : 0, error);
    g_object_unref(data);
  } else if (request == USBDEVFS_SUBMITURB) {
    submit(b, client, arg);
  } else if (request == USBDEVFS_DISCARDURB) {
    unsigned long address = 0;
    std::memcpy(&address, arg->data, sizeof address);
    const auto it = std::find_if(b.pending.begin(), b.pending.end(),
                                 [&](UMockdevIoctlData* u) { return u->client_addr == address; });
    if (it == b.pending.end()) {
      umockdev_ioctl_client_complete(client, -1, EINVAL);
    } else {
      reinterpret_cast<usbdevfs_urb*>((*it)->data)->status = -ENOENT;
      b.done.push_back(*it);
      b.pending.erase(it);
      b.log.emplace_back("discard");
      umockdev_ioctl_client_complete(client, 0, 0);
    }
  } else if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
    if (b.done.empty()) {
      umockdev_ioctl_client_complete(client, -1, EAGAIN);
    } else {
      UMockdevIoctlData* slot = resolve(arg, 0, sizeof(void*));
      UMockdevIoctlData* urb = b.done.front();
      b.done.pop_front();
      umockdev_ioctl_data_set_ptr(slot, 0, urb);
      umockdev_ioctl_client_complete(client, 0, 0);
      g_object_unref(slot);
      g_object_unref(urb);
    }
  } else {
    log_line(b, "ioctl 0x%08x", static_cast<unsigned>(request));
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
  }
  return TRUE;
}

/// One emulated USB bus; devices on it live as long as the fixture.
class UsbUmockdev : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the preloaded library redirects /sys and /dev; without it the host's bus would be seen.
    if (dlopen("libumockdev-preload.so.0", RTLD_LAZY | RTLD_NOLOAD) == nullptr) {
      GTEST_SKIP() << "the umockdev preload is not active: run this binary under umockdev-wrapper";
    }
    testbed_ = umockdev_testbed_new();
  }

  void TearDown() override {
    if (testbed_ != nullptr) g_object_unref(testbed_);
    for (auto* h : handlers_) g_object_unref(h);
  }

  /// Adds device 1-<port> with node /dev/bus/usb/001/<devnum>, served by a new Behaviour.
  Behaviour& add(int port, int devnum, const std::vector<std::uint8_t>& desc) {
    const std::string name = "1-" + std::to_string(port);
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", devnum);
    const std::string devnum_attr = std::to_string(devnum) + "\n";
    // usb_device nodes are char major 189, minor (bus - 1) * 128 + devnum - 1.
    const std::string dev_attr = "189:" + std::to_string(devnum - 1) + "\n";
    char devnum_prop[8];
    std::snprintf(devnum_prop, sizeof devnum_prop, "%03d", devnum);
    gchar* syspath = umockdev_testbed_add_device(
        testbed_, "usb", name.c_str(), nullptr,
        // attributes
        "busnum", "1\n", "devnum", devnum_attr.c_str(), "dev", dev_attr.c_str(), "speed", "480\n",
        "bConfigurationValue", "1\n", nullptr,
        // properties
        "DEVNAME", node, "DEVTYPE", "usb_device", "BUSNUM", "001", "DEVNUM", devnum_prop, nullptr);
    EXPECT_NE(syspath, nullptr);
    std::vector<std::uint8_t> raw = desc;
    umockdev_testbed_set_attribute_binary(testbed_, syspath, "descriptors", raw.data(),
                                          static_cast<gint>(raw.size()));
    g_free(syspath);
    // The node itself is an empty file in the testbed; the attached handler serves its ioctls.
    const std::filesystem::path file = node_file(devnum);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream{file};

    behaviours_.push_back(std::make_unique<Behaviour>());
    Behaviour& b = *behaviours_.back();
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(on_ioctl), &b);
    GError* error = nullptr;
    EXPECT_TRUE(umockdev_testbed_attach_ioctl(testbed_, node, handler, &error))
        << (error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    handlers_.push_back(handler);
    return b;
  }

  /// The testbed file behind /dev/bus/usb/001/<devnum>.
  std::filesystem::path node_file(int devnum) const {
    char node[32];
    std::snprintf(node, sizeof node, "dev/bus/usb/001/%03d", devnum);
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    std::filesystem::path file = std::filesystem::path(root) / node;
    g_free(root);
    return file;
  }

  Behaviour& add_printer(int port = 1, int devnum = 2, std::uint8_t i_product = 2) {
    Behaviour& b =
        add(port, devnum, descriptors(kVendor, kProduct, i_product, 7, {kBulkOut, kBulkIn}));
    b.strings[{0, 0}] = string_reply(u"\x0409");
    b.strings[{2, kEnglish}] = string_reply(u"Caja 80mm Receipt");
    return b;
  }

  static std::vector<std::string> log_of(Behaviour& b) {
    const std::lock_guard lock(b.mu);
    return b.log;
  }

  UMockdevTestbed* testbed_ = nullptr;
  std::vector<UMockdevIoctlBase*> handlers_;
  std::vector<std::unique_ptr<Behaviour>> behaviours_;
};

std::vector<std::uint8_t> job(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return bytes;
}

TEST_F(UsbUmockdev, DiscoveryReadsTheProductStringThroughControlTransfers) {
  Behaviour& keyboard = add(2, 3, descriptors(0x046D, 0xC31C, 2, 3, {kInterruptIn}));
  Behaviour& printer = add_printer();
  auto printers = discover_usb_printers();
  ASSERT_TRUE(printers.ok()) << printers.error();
  EXPECT_THAT(*printers,
              ElementsAre(PrinterInfo{"usb", "", 0, kVendor, kProduct, "Caja 80mm Receipt"}));
  // Then the interface, found without a driver and held by nobody, is offered to the drivers.
  EXPECT_THAT(log_of(printer), ElementsAre("control 0x80 6 0x0300 0x0000", "control length 255",
                                           "control 0x80 6 0x0302 0x0409", "control length 255",
                                           "getdriver 0", "claim 0", "release 0", "connect 0"));
  EXPECT_TRUE(log_of(keyboard).empty());  // a device without a printer interface is not opened
}

struct FallbackCase {
  const char* name;
  std::uint8_t i_product;
  void (*change)(Behaviour&);
  const char* description;
};

void PrintTo(const FallbackCase& c, std::ostream* out) {
  *out << c.name;
}

class UsbUmockdevDescription : public UsbUmockdev,
                               public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(UsbUmockdevDescription, ComesFromTheProductStringOrTheFallback) {
  const FallbackCase& c = GetParam();
  Behaviour& b = add_printer(1, 2, c.i_product);
  {
    const std::lock_guard lock(b.mu);
    c.change(b);
  }
  auto printers = discover_usb_printers();
  ASSERT_TRUE(printers.ok()) << printers.error();
  ASSERT_EQ(printers->size(), 1u);
  EXPECT_EQ((*printers)[0].description, c.description);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsbUmockdevDescription,
    ::testing::Values(FallbackCase{"ProductStringStalls", 2,
                                   [](Behaviour& b) {
                                     b.strings.erase({2, kEnglish});
                                   },
                                   "Impresora 04b8:0202"},
                      FallbackCase{"LanguageListStalls", 2, [](Behaviour& b) { b.strings.clear(); },
                                   "Impresora 04b8:0202"},
                      FallbackCase{"IProductZero", 0, [](Behaviour&) {}, "Impresora 04b8:0202"},
                      FallbackCase{"EmptyLanguageList", 2,
                                   [](Behaviour& b) {
                                     b.strings[{0, 0}] = {2, 3};
                                   },
                                   "Impresora 04b8:0202"},
                      FallbackCase{"EmptyProductString", 2,
                                   [](Behaviour& b) {
                                     b.strings[{2, kEnglish}] = {2, 3};
                                   },
                                   ""}),
    [](const ::testing::TestParamInfo<FallbackCase>& info) { return info.param.name; });

TEST_F(UsbUmockdev, NoDeviceAttachedIsAnEmptyList) {
  auto printers = discover_usb_printers();
  ASSERT_TRUE(printers.ok()) << printers.error();
  EXPECT_TRUE(printers->empty());
}

// Slow on purpose: proves the real 500 ms limit of a string read on a device that never answers.
TEST_F(UsbUmockdev, SilentDeviceGetsTheFallbackAfterTheStringTimeout) {
  Behaviour& b = add_printer();
  {
    const std::lock_guard lock(b.mu);
    b.silent_control = true;
  }
  const auto start = std::chrono::steady_clock::now();
  auto printers = discover_usb_printers();
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(printers.ok()) << printers.error();
  ASSERT_EQ(printers->size(), 1u);
  EXPECT_EQ((*printers)[0].description, "Impresora 04b8:0202");
  EXPECT_GE(waited, std::chrono::milliseconds(490));
  EXPECT_THAT(log_of(b), Contains("discard"));
}

TEST_F(UsbUmockdev, DeviceThatCannotBeOpenedIsListedWithTheFallback) {
  add_printer();
  std::filesystem::remove(node_file(2));  // enumerated through sysfs, but no node to open
  auto printers = discover_usb_printers();
  ASSERT_TRUE(printers.ok()) << printers.error();
  EXPECT_THAT(*printers,
              ElementsAre(PrinterInfo{"usb", "", 0, kVendor, kProduct, "Impresora 04b8:0202"}));
  EXPECT_EQ(print_to_usb(kVendor, kProduct, job(3)).error(),
            "No se pudo abrir el dispositivo USB 04b8:0202: No such device (it may have been "
            "disconnected)");
}

TEST_F(UsbUmockdev, PrintWritesTheExactBytes) {
  Behaviour& b = add_printer();
  const auto bytes = job(5000);
  const auto result = print_to_usb(kVendor, kProduct, bytes);
  ASSERT_TRUE(result.ok()) << result.error();
  const std::lock_guard lock(b.mu);
  EXPECT_EQ(b.received, bytes);
  // libusb asks for any kernel driver to be set aside in the claim, and for the interface to be
  // offered to the drivers again after the release.
  EXPECT_THAT(b.log, ElementsAre("disconnect_claim 0", "bulk 0x01 5000", "release 0", "connect 0"));
}

TEST_F(UsbUmockdev, PrintToAnAbsentDeviceIsNotFound) {
  add_printer();
  EXPECT_EQ(print_to_usb(kVendor, 0x0203, job(3)).error(),
            "Dispositivo USB 04b8:0203 no encontrado");
}

TEST_F(UsbUmockdev, DeviceThatStopsTakingDataGivesAPartialCount) {
  Behaviour& b = add_printer();
  {
    const std::lock_guard lock(b.mu);
    b.accept_limit = 100;
  }
  const auto bytes = job(1000);
  const auto result =
      print_to_usb(kVendor, kProduct, bytes, UsbOptions{std::chrono::milliseconds(200)});
  EXPECT_EQ(result.error(), "Datos incompletos: se enviaron 100 de 1000 bytes");
  const std::lock_guard lock(b.mu);
  EXPECT_EQ(b.received, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 100));
  EXPECT_THAT(b.log, Contains("discard"));
}

// Slow on purpose (10 s): proves the real default bulk limit on a device that takes nothing.
TEST_F(UsbUmockdev, DeviceThatTakesNothingTimesOutAfterTenSeconds) {
  Behaviour& b = add_printer();
  {
    const std::lock_guard lock(b.mu);
    b.accept_limit = 0;
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(print_to_usb(kVendor, kProduct, job(64)).error(),
            "Error escribiendo en USB: Operation timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(9900));
}

TEST_F(UsbUmockdev, EndpointOnAlternateSettingOneIsUsedWithoutSelectingIt) {
  const Bytes body = cat({interface_descriptor(0, 0, 3, 0), interface_descriptor(1, 0, 7, 0),
                          interface_descriptor(1, 1, 7, 2), kBulkIn, kBulkOut});
  Behaviour& b =
      add(1, 2, device_descriptors(kVendor, kProduct, 0, {config_descriptor(1, 2, body)}));
  ASSERT_TRUE(print_to_usb(kVendor, kProduct, job(16)).ok());
  // No SETINTERFACE (or any other request) reaches the device: only the claim, the write and
  // the release of interface 1 (with the driver offered the interface again).
  EXPECT_THAT(log_of(b),
              ElementsAre("disconnect_claim 1", "bulk 0x01 16", "release 1", "connect 1"));
}

TEST_F(UsbUmockdev, PrinterInterfaceOnlyInTheInactiveSecondConfiguration) {
  const Bytes vendor_specific = cat({interface_descriptor(0, 0, 255, 1), kBulkOut});
  const Bytes printer = cat({interface_descriptor(0, 0, 7, 1), kBulkOut});
  add(1, 2,
      device_descriptors(
          kVendor, kProduct, 0,
          {config_descriptor(1, 1, vendor_specific), config_descriptor(2, 1, printer)}));
  auto printers = discover_usb_printers();
  ASSERT_TRUE(printers.ok()) << printers.error();
  EXPECT_THAT(*printers,
              ElementsAre(PrinterInfo{"usb", "", 0, kVendor, kProduct, "Impresora 04b8:0202"}));
  EXPECT_EQ(print_to_usb(kVendor, kProduct, job(4)).error(),
            "No se encontro endpoint Bulk OUT en la impresora USB");
}

TEST_F(UsbUmockdev, BusyInterfaceCannotBeClaimed) {
  Behaviour& b = add_printer();
  {
    const std::lock_guard lock(b.mu);
    b.claim_errno = EBUSY;
  }
  EXPECT_EQ(print_to_usb(kVendor, kProduct, job(3)).error(),
            "Error reclamando interfaz USB 0: Resource busy");
}

// The kernel's printer driver holds the interface, as on a stock Linux machine after plugging.
struct DriverPath {
  const char* name;
  bool disconnect_claim;
  std::vector<std::string> claim_steps;
};

void PrintTo(const DriverPath& c, std::ostream* out) {
  *out << c.name;
}

class UsbUmockdevKernelDriver : public UsbUmockdev,
                                public ::testing::WithParamInterface<DriverPath> {
 protected:
  Behaviour& add_printer_with_driver() {
    Behaviour& b = add_printer();
    const std::lock_guard lock(b.mu);
    b.disconnect_claim = GetParam().disconnect_claim;
    b.driver = "usblp";
    b.driver_bound = true;
    return b;
  }
};

TEST_P(UsbUmockdevKernelDriver, JobGoesThroughAndTheDriverIsConnectedAgain) {
  Behaviour& b = add_printer_with_driver();
  const auto bytes = job(3000);
  const auto result = print_to_usb(kVendor, kProduct, bytes);
  ASSERT_TRUE(result.ok()) << result.error();
  const std::lock_guard lock(b.mu);
  EXPECT_EQ(b.received, bytes);
  EXPECT_TRUE(b.driver_bound);
  std::vector<std::string> expected = GetParam().claim_steps;
  expected.insert(expected.end(), {"bulk 0x01 3000", "release 0", "connect 0"});
  EXPECT_EQ(b.log, expected);
}

TEST_P(UsbUmockdevKernelDriver, FailedJobStillConnectsTheDriverAgain) {
  Behaviour& b = add_printer_with_driver();
  {
    const std::lock_guard lock(b.mu);
    b.accept_limit = 10;
  }
  EXPECT_EQ(
      print_to_usb(kVendor, kProduct, job(40), UsbOptions{std::chrono::milliseconds(100)}).error(),
      "Datos incompletos: se enviaron 10 de 40 bytes");
  const std::lock_guard lock(b.mu);
  EXPECT_TRUE(b.driver_bound);
  EXPECT_THAT(b.log, Contains("connect 0"));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UsbUmockdevKernelDriver,
    ::testing::Values(DriverPath{"DisconnectAndClaimInOneStep", true, {"disconnect_claim 0"}},
                      DriverPath{"OlderKernelWithoutDisconnectClaim",
                                 false,
                                 {"disconnect_claim 0", "getdriver 0", "disconnect 0", "claim 0"}}),
    [](const ::testing::TestParamInfo<DriverPath>& info) { return info.param.name; });

TEST_F(UsbUmockdev, UnpluggedDeviceFailsTheWrite) {
  Behaviour& b = add_printer();
  {
    const std::lock_guard lock(b.mu);
    b.submit_errno = ENODEV;
  }
  EXPECT_EQ(print_to_usb(kVendor, kProduct, job(3)).error(),
            "Error escribiendo en USB: No such device (it may have been disconnected)");
}

// The client is asked to end (SIGTERM) while the printer takes nothing (paper out): the stop
// request, made on another thread as the signal watcher makes it, discards the URB at once; the
// interface is released and offered to the kernel's printer driver again.
TEST_F(UsbUmockdev, StopRequestDiscardsAStalledTransferAndGivesTheDriverBack) {
  Behaviour& b = add_printer();
  {
    const std::lock_guard lock(b.mu);
    b.accept_limit = 0;
    b.driver = "usblp";
    b.driver_bound = true;
  }
  std::stop_source ending;
  std::thread watcher([&] {
    // Once the transfer is under way.
    for (int i = 0; i < 2000; ++i) {
      {
        const std::lock_guard lock(b.mu);
        if (!b.pending.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ending.request_stop();
  });
  // The default 10 s limit: a transfer left running ends in a time-out instead.
  const auto result =
      print_to_usb(kVendor, kProduct, job(64), UsbOptions{.stop = ending.get_token()});
  watcher.join();
  EXPECT_EQ(result.error(),
            "Impresion USB cancelada al cerrar el programa: se enviaron 0 de 64 bytes");
  const std::lock_guard lock(b.mu);
  EXPECT_TRUE(b.driver_bound);
  EXPECT_THAT(b.log, ElementsAre("disconnect_claim 0", "bulk 0x01 64", "discard", "release 0",
                                 "connect 0"));
}

// A client killed during a job (SIGKILL cannot be caught) left the interface without usblp.
struct LostDriverCase {
  const char* name;
  const char* driver;  // what holds interface 0 when the listing looks
  bool bound;
  std::vector<std::string> steps;
  bool bound_after;
};

void PrintTo(const LostDriverCase& c, std::ostream* out) {
  *out << c.name;
}

class UsbUmockdevLostDriver : public UsbUmockdev,
                              public ::testing::WithParamInterface<LostDriverCase> {};

TEST_P(UsbUmockdevLostDriver, ListingGivesItBackUnlessAProgramHoldsTheInterface) {
  const LostDriverCase& c = GetParam();
  Behaviour& b = add_printer();
  {
    const std::lock_guard lock(b.mu);
    b.driver = c.driver;
    b.driver_bound = c.bound;
  }
  auto printers = discover_usb_printers();
  ASSERT_TRUE(printers.ok()) << printers.error();
  ASSERT_EQ(printers->size(), 1u);
  EXPECT_EQ((*printers)[0].description, "Caja 80mm Receipt");
  const std::lock_guard lock(b.mu);
  std::vector<std::string> steps;
  for (const auto& line : b.log) {
    if (line.rfind("control", 0) != 0) steps.push_back(line);
  }
  EXPECT_EQ(steps, c.steps);
  EXPECT_EQ(b.driver_bound, c.bound_after);
  EXPECT_EQ(b.driver, c.driver);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsbUmockdevLostDriver,
    ::testing::Values(
        LostDriverCase{"DriverLost",
                       "usblp",
                       false,
                       {"getdriver 0", "claim 0", "release 0", "connect 0"},
                       true},
        LostDriverCase{"DriverBound", "usblp", true, {"getdriver 0"}, true},
        // libusb reports an interface claimed through usbfs as "no kernel driver": the claim
        // tells, and the interface is left to the program that holds it.
        LostDriverCase{"AnotherProgramHoldsIt", "usbfs", true, {"getdriver 0", "claim 0"}, true}),
    [](const ::testing::TestParamInfo<LostDriverCase>& info) { return info.param.name; });

TEST_F(UsbUmockdev, StatusRequestsGoOutAndAnswersComeBackOnBulkIn) {
  Behaviour& b = add_printer();
  {
    const std::lock_guard lock(b.mu);
    b.status_answers = {{1, 0x12}, {2, 0x12}, {3, 0x12}, {4, 0x7E}};
  }
  const auto status = usb_printer_status(kVendor, kProduct);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status->paper, "out");
  EXPECT_TRUE(status->online);
  const std::lock_guard lock(b.mu);
  EXPECT_EQ(b.received, (Bytes{0x10, 0x04, 1, 0x10, 0x04, 2, 0x10, 0x04, 3, 0x10, 0x04, 4}));
  EXPECT_THAT(b.log,
              ElementsAre("disconnect_claim 0", "bulk 0x01 3", "bulk in 0x82 512", "bulk 0x01 3",
                          "bulk in 0x82 512", "bulk 0x01 3", "bulk in 0x82 512", "bulk 0x01 3",
                          "bulk in 0x82 512", "release 0", "connect 0"));
}

TEST_F(UsbUmockdev, SilentPrinterGetsTheNoAnswerTextAndTheTransferIsDiscarded) {
  Behaviour& b = add_printer();
  StatusTimeouts timeouts;
  timeouts.answer = std::chrono::milliseconds(150);
  const auto start = std::chrono::steady_clock::now();
  const auto status = usb_printer_status(kVendor, kProduct, timeouts);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));
  EXPECT_EQ(status.error(),
            "La impresora USB 04b8:0202 no respondio a la consulta de estado 1 en 150 ms");
  EXPECT_THAT(log_of(b), Contains("discard"));
  EXPECT_THAT(log_of(b), Contains("connect 0"));
}

// The client is asked to end (SIGTERM) while a silent printer is asked for its state: the stop
// request the print job watches discards the pending IN transfer at once, a minute before its
// limit; the interface is released and offered to the kernel's printer driver again.
TEST_F(UsbUmockdev, StopRequestDiscardsAStatusReadThatGetsNoAnswerAndGivesTheDriverBack) {
  Behaviour& b = add_printer();
  {
    const std::lock_guard lock(b.mu);
    b.driver = "usblp";
    b.driver_bound = true;
  }
  PrintOptions options;
  options.status.answer = std::chrono::minutes(1);
  options.status.total = std::chrono::minutes(1);
  std::stop_source ending;
  options.usb.stop = ending.get_token();
  std::thread watcher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ending.request_stop();
  });
  const auto status = printer_status(PrinterTarget{"usb", "", 0, kVendor, kProduct}, options);
  watcher.join();
  EXPECT_EQ(status.error(),
            "Consulta de estado de la impresora USB 04b8:0202 cancelada al cerrar el programa");
  const std::lock_guard lock(b.mu);
  EXPECT_TRUE(b.driver_bound);
  EXPECT_THAT(b.log, ElementsAre("disconnect_claim 0", "bulk 0x01 3", "bulk in 0x82 512",
                                 "discard", "release 0", "connect 0"));
}

TEST_F(UsbUmockdev, PrinterWithoutBulkInCannotReportItsStatus) {
  add(1, 2, descriptors(kVendor, kProduct, 0, 7, {kBulkOut}));
  EXPECT_EQ(usb_printer_status(kVendor, kProduct).error(),
            "No se encontro endpoint Bulk IN en la impresora USB");
}

}  // namespace
}  // namespace norvo::printing
