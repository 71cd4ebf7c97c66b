#pragma once
// An emulated USB bus for tests: umockdev devices whose usbfs node a scripted printer serves
// (control transfers, bulk OUT and IN, claims, the kernel driver). The process that opens the
// devices runs with the umockdev preload: this one, or a child started with it.

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvo::test::usb {

inline std::vector<std::uint8_t> string_reply(const std::u16string& text) {
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
  for (char16_t c : text) {
    bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return bytes;
}

using Bytes = std::vector<std::uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline std::uint8_t lo(std::uint16_t v) {
  return static_cast<std::uint8_t>(v & 0xFF);
}
inline std::uint8_t hi(std::uint16_t v) {
  return static_cast<std::uint8_t>(v >> 8);
}

inline Bytes interface_descriptor(std::uint8_t number, std::uint8_t alternate, std::uint8_t cls,
                                  std::uint8_t endpoints) {
  return {9, 4, number, alternate, endpoints, cls, 1, 2, 0};
}

// One configuration: its header, then the interface and endpoint descriptors in `body`.
inline Bytes config_descriptor(std::uint8_t value, std::uint8_t interfaces, const Bytes& body) {
  const auto total = static_cast<std::uint16_t>(9 + body.size());
  return cat({{9, 2, lo(total), hi(total), interfaces, value, 0, 0xC0, 50}, body});
}

// The device descriptor followed by every configuration, as the kernel's `descriptors` attribute
// holds them.
inline Bytes device_descriptors(std::uint16_t vendor, std::uint16_t product, std::uint8_t i_product,
                                std::initializer_list<Bytes> configs) {
  Bytes d = {
      18,   1,    0x00,       0x02,       0,           0,
      0,    64,   lo(vendor), hi(vendor), lo(product), hi(product),
      0x00, 0x01, 1,          i_product,  0,           static_cast<std::uint8_t>(configs.size())};
  for (const auto& c : configs) d.insert(d.end(), c.begin(), c.end());
  return d;
}

// Device with one configuration holding one interface of `cls` with the given endpoints.
inline Bytes descriptors(std::uint16_t vendor, std::uint16_t product, std::uint8_t i_product,
                         std::uint8_t cls, std::initializer_list<Bytes> endpoints) {
  Bytes body = interface_descriptor(0, 0, cls, static_cast<std::uint8_t>(endpoints.size()));
  for (const auto& ep : endpoints) body.insert(body.end(), ep.begin(), ep.end());
  return device_descriptors(vendor, product, i_product, {config_descriptor(1, 1, body)});
}

inline const Bytes kBulkOut = {7, 5, 0x01, 2, 0x00, 0x02, 0};
inline const Bytes kBulkIn = {7, 5, 0x82, 2, 0x00, 0x02, 0};
inline const Bytes kInterruptIn = {7, 5, 0x81, 3, 8, 0, 10};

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
  // A slow printer: an answer comes this long after its request; bulk IN transfers meanwhile end
  // with nothing (a zero-length packet: "nothing yet").
  std::chrono::milliseconds answer_delay{0};
  std::chrono::steady_clock::time_point asked;  // when the last status request came
  std::vector<std::string> log;
  std::deque<UMockdevIoctlData*> done;      // URBs waiting to be reaped (owned references)
  std::vector<UMockdevIoctlData*> pending;  // URBs the device has not finished

  ~Behaviour() {
    for (auto* urb : done) g_object_unref(urb);
    for (auto* urb : pending) g_object_unref(urb);
  }
};

inline UMockdevIoctlData* resolve(UMockdevIoctlData* data, std::size_t offset, std::size_t len) {
  GError* error = nullptr;
  UMockdevIoctlData* out = umockdev_ioctl_data_resolve(data, offset, len, &error);
  if (error != nullptr) {
    ADD_FAILURE() << "resolve: " << error->message;
    g_error_free(error);
  }
  return out;
}

inline void log_line(Behaviour& b, const char* fmt, unsigned a, unsigned c = 0, unsigned d = 0,
                     unsigned e = 0) {
  char buf[96];
  std::snprintf(buf, sizeof buf, fmt, a, c, d, e);
  b.log.emplace_back(buf);
}

inline void submit(Behaviour& b, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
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
      b.asked = std::chrono::steady_clock::now();
      const auto answer = b.status_answers.find(bytes[i + 2]);
      if (answer != b.status_answers.end()) b.to_host.push_back(answer->second);
    }
  } else if (urb->type == USBDEVFS_URB_TYPE_BULK) {
    // Bulk IN: what the printer has to say, or nothing until the host gives up and discards.
    log_line(b, "bulk in 0x%02x %u", urb->endpoint, static_cast<unsigned>(length));
    const bool held = std::chrono::steady_clock::now() - b.asked < b.answer_delay;
    const std::size_t n = held ? 0 : std::min(b.to_host.size(), length);
    std::copy_n(b.to_host.begin(), n, bytes);
    b.to_host.erase(b.to_host.begin(), b.to_host.begin() + static_cast<long>(n));
    urb->actual_length = static_cast<int>(n);
    finished = held || n > 0;
  } else {
    urb->status = -EPIPE;
  }
  (finished ? b.done.push_back(urb_data) : b.pending.push_back(urb_data));
  umockdev_ioctl_client_complete(client, 0, 0);
  if (buffer != nullptr) g_object_unref(buffer);
}

inline gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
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

/// One emulated bus; its devices and their behaviours live as long as it.
class Testbed {
 public:
  Testbed() : testbed_(umockdev_testbed_new()) {}
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;
  ~Testbed() {
    g_object_unref(testbed_);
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

  /// The folder a process started with the preload finds the bus in (its UMOCKDEV_DIR).
  std::string root() const {
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    std::string out = root;
    g_free(root);
    return out;
  }

 private:
  UMockdevTestbed* testbed_ = nullptr;
  std::vector<UMockdevIoctlBase*> handlers_;
  std::vector<std::unique_ptr<Behaviour>> behaviours_;
};

}  // namespace norvo::test::usb
