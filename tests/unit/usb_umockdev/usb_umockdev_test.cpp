// The USB transport on the real libusb, against devices emulated by umockdev: sysfs attributes for
// enumeration and a usbdevfs ioctl handler that answers control transfers, takes bulk OUT bytes,
// and can refuse a claim, stop taking data, or vanish.

#include <dlfcn.h>
#include <errno.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "services/printing/print_commands.hpp"
#include "services/printing/printer_status.hpp"
#include "services/printing/usb.hpp"
#include "usb_testbed.hpp"

namespace norvo::printing {
namespace {

using test::usb::Behaviour;
using test::usb::Bytes;
using test::usb::cat;
using test::usb::config_descriptor;
using test::usb::descriptors;
using test::usb::device_descriptors;
using test::usb::interface_descriptor;
using test::usb::kBulkIn;
using test::usb::kBulkOut;
using test::usb::kInterruptIn;
using test::usb::string_reply;
using ::testing::Contains;
using ::testing::ElementsAre;

constexpr std::uint16_t kVendor = 0x04B8;
constexpr std::uint16_t kProduct = 0x0202;
constexpr std::uint16_t kEnglish = 0x0409;

/// One emulated USB bus; devices on it live as long as the fixture.
class UsbUmockdev : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the preloaded library redirects /sys and /dev; without it the host's bus would be seen.
    if (dlopen("libumockdev-preload.so.0", RTLD_LAZY | RTLD_NOLOAD) == nullptr) {
      GTEST_SKIP() << "the umockdev preload is not active: run this binary under umockdev-wrapper";
    }
    bus_.emplace();
  }

  Behaviour& add(int port, int devnum, const std::vector<std::uint8_t>& desc) {
    return bus_->add(port, devnum, desc);
  }

  std::filesystem::path node_file(int devnum) const { return bus_->node_file(devnum); }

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

  std::optional<test::usb::Testbed> bus_;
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
  const auto status = printer_status(PrinterTarget{"usb", "", 0, kVendor, kProduct, ""}, options);
  watcher.join();
  EXPECT_EQ(status.error(),
            "Consulta de estado de la impresora USB 04b8:0202 cancelada al cerrar el programa");
  const std::lock_guard lock(b.mu);
  EXPECT_TRUE(b.driver_bound);
  EXPECT_THAT(b.log, ElementsAre("disconnect_claim 0", "bulk 0x01 3", "bulk in 0x82 512", "discard",
                                 "release 0", "connect 0"));
}

TEST_F(UsbUmockdev, PrinterWithoutBulkInCannotReportItsStatus) {
  add(1, 2, descriptors(kVendor, kProduct, 0, 7, {kBulkOut}));
  EXPECT_EQ(usb_printer_status(kVendor, kProduct).error(),
            "No se encontro endpoint Bulk IN en la impresora USB");
}

}  // namespace
}  // namespace norvo::printing
