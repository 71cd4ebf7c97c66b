// The USB side of the print commands and the printer list, through dispatch, over the link-time
// fake libusb: success texts with the four-digit ids, bytes reaching the device, reply key order.

#include <gtest/gtest.h>

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.hpp"
#include "fake_app.hpp"
#include "fake_libusb.hpp"
#include "services/printing/print_commands.hpp"

namespace norvo::commands {
namespace {

namespace fake = norvo::usbfake;
using Bytes = std::vector<std::uint8_t>;

// A printer-class device with a bulk OUT endpoint and the product string "TM-T20".
fake::Device printer(std::uint16_t vendor, std::uint16_t product) {
  // The descriptor fields the tests leave alone stay zero; a test that needs more endpoints or
  // settings changes the returned device before adding it to the model.
  fake::Device d;
  d.descriptor.bLength = LIBUSB_DT_DEVICE_SIZE;
  d.descriptor.bDescriptorType = LIBUSB_DT_DEVICE;
  d.descriptor.idVendor = vendor;
  d.descriptor.idProduct = product;
  d.descriptor.iProduct = 2;
  d.descriptor.bNumConfigurations = 1;
  // One interface, number 0, with a single alternate setting 0 of class 7, the USB printer class.
  // In the endpoint address 0x01 the top bit is clear, which marks the OUT direction.
  d.configs.push_back(fake::Config{1, {{{0, 0, 7, {{0x01, LIBUSB_TRANSFER_TYPE_BULK}}}}}, 0});
  // String index 0 lists the languages, low byte first: 0x09, 0x04 is 0x0409, the language under
  // which the product string is stored next.
  d.strings[{0, 0}] = {0, {4, LIBUSB_DT_STRING, 0x09, 0x04}};
  // Index 2 matches iProduct above. The length byte counts the two header bytes and six UTF-16
  // characters of two bytes each: 2 + 12 = 14.
  d.strings[{2, 0x0409}] = {0,
                            {14, LIBUSB_DT_STRING, 'T', 0, 'M', 0, '-', 0, 'T', 0, '2', 0, '0', 0}};
  return d;
}

// The reply flattened for comparison. The dump is JSON text, so a plain string reply carries its
// quotes in the expected values.
struct Outcome {
  bool ok;
  std::string dump;
};

// Sends one command through dispatch with a new FakeApp for each call. Attached devices and
// counters live in the fake libusb model instead, so they carry over from one call to the next
// within a test.
Outcome call(const std::string& command, const nlohmann::json& payload,
             const printing::PrintOptions& options = {}) {
  test::FakeApp app;
  shell::InvokeCall c;
  c.command = command;
  c.payload = payload;
  auto reply = dispatch(app, c, options);
  // An empty reply means that dispatch did not take the command; the text keeps this apart from a
  // command that ran and failed.
  if (!reply) return {false, "not handled"};
  return {reply->ok, reply->value.dump()};
}

// Builds a payload for the USB branch. Keys in extra are added to the common ones and replace
// those of the same name.
nlohmann::json usb(nlohmann::json extra) {
  nlohmann::json payload = {{"printerType", "usb"}, {"address", "ignored"}, {"port", 9100}};
  // An empty brace argument arrives as null, and update() throws on anything but an object.
  if (!extra.is_null()) payload.update(extra);
  return payload;
}

class UsbCommands : public ::testing::Test {
 protected:
  // The fake's model is shared by all tests, so devices, logs and injected errors of the previous
  // test must be dropped first.
  void SetUp() override { fake::reset(); }
};

TEST_F(UsbCommands, TicketAndRawJobsReachTheDevice) {
  fake::model().devices.push_back(printer(0x04B8, 0x0202));
  // The payload gives the ids in decimal, the reply in hex: 1208 is 0x04B8 and 514 is 0x0202.
  auto ticket =
      call("print_ticket",
           usb({{"vendorId", 1208}, {"productId", 514}, {"lines", {{{"text", "Hola"}}}}}));
  EXPECT_TRUE(ticket.ok);
  EXPECT_EQ(ticket.dump, R"("Ticket enviado a USB 04b8:0202")");
  EXPECT_EQ(fake::model().devices[0].received.size(), 31u);

  // The ticket's bytes are dropped so that the exact comparison below sees the raw job alone.
  fake::model().devices[0].received.clear();
  auto raw =
      call("print_raw", usb({{"vendorId", 1208}, {"productId", 514}, {"data", {27, 64, 7}}}));
  EXPECT_TRUE(raw.ok);
  EXPECT_EQ(raw.dump, R"("Impreso (3 bytes) en USB 04b8:0202")");
  EXPECT_EQ(fake::model().devices[0].received, (Bytes{27, 64, 7}));
  // Both counters must be back at zero, so neither job may leave a device handle or a libusb
  // context open.
  EXPECT_EQ(fake::model().handles, 0);
  EXPECT_EQ(fake::model().contexts, 0);
}

// 10 needs padding to 000a, and 0xBEEF must come out in lower case. The empty array is made
// explicitly because an empty brace list would not give a JSON array; a job of no bytes still gets
// the success text.
TEST_F(UsbCommands, IdsAreFourLowerCaseHexDigits) {
  fake::model().devices.push_back(printer(0x000A, 0xBEEF));
  auto raw =
      call("print_raw",
           usb({{"vendorId", 10}, {"productId", 0xBEEF}, {"data", nlohmann::json::array()}}));
  EXPECT_EQ(raw.dump, R"("Impreso (0 bytes) en USB 000a:beef")");
}

// Two devices with the same ids count as two, so the count is not made by distinct id. The test
// command must send nothing to the device.
TEST_F(UsbCommands, TestPrinterCountsAttachedPrinters) {
  EXPECT_EQ(call("test_printer", usb({})).dump, R"("No se encontraron impresoras USB conectadas")");
  fake::model().devices.push_back(printer(0x04B8, 0x0202));
  fake::model().devices.push_back(printer(0x04B8, 0x0202));
  auto two = call("test_printer", usb({}));
  EXPECT_TRUE(two.ok);
  EXPECT_EQ(two.dump, "\"2 impresora(s) USB detectada(s)\"");
  EXPECT_TRUE(fake::model().devices[0].received.empty());
}

TEST_F(UsbCommands, PrinterListKeepsFieldOrder) {
  fake::model().devices.push_back(printer(0x04B8, 0x0202));
  auto list = call("list_usb_printers_cmd", nlohmann::json::object());
  EXPECT_TRUE(list.ok);
  // "kind" stands before "address", so a reply with its keys sorted by name would fail here. The
  // description is the device's product string.
  EXPECT_EQ(list.dump, R"([{"kind":"usb","address":"","port":0,"vendor_id":1208,"product_id":514,)"
                       R"("description":"TM-T20"}])");
}

TEST_F(UsbCommands, SetUpFailuresPassUnchanged) {
  // Initialization fails before any device is looked up, so the three commands give the same text
  // although no printer is attached and the ids match nothing.
  fake::model().init_error = LIBUSB_ERROR_NO_MEM;
  const std::string text = R"("Error inicializando USB: Insufficient memory")";
  EXPECT_EQ(call("list_usb_printers_cmd", nlohmann::json::object()).dump, text);
  EXPECT_EQ(call("test_printer", usb({})).dump, text);
  auto print = call("print_raw", usb({{"vendorId", 1}, {"productId", 2}, {"data", {1}}}));
  EXPECT_FALSE(print.ok);
  EXPECT_EQ(print.dump, text);
}

// ---- printer_status over the bulk endpoints ----

// What a status printer heard and has yet to answer; shared with the fake's callbacks.
struct StatusWire {
  // Each OUT transfer is recorded as one entry, whatever it holds, so the tests can check how the
  // queries were split and ordered.
  std::vector<Bytes> requests;
  std::deque<std::uint8_t> queued;
};

// A printer-class device with bulk OUT 0x01 and bulk IN 0x82 that answers DLE EOT n with
// `answer(n)` (nothing when nullopt).
fake::Device status_printer(std::shared_ptr<StatusWire> wire,
                            std::function<std::optional<std::uint8_t>(int)> answer) {
  fake::Device d = printer(0x04B8, 0x0202);
  // The IN endpoint goes after the OUT one. The failure cases rely on this order: pop_back takes
  // away IN, erasing the first takes away OUT. In 0x82 the top bit is set, which marks the IN
  // direction.
  d.configs[0].interfaces[0][0].endpoints.push_back({0x82, LIBUSB_TRANSFER_TYPE_BULK});
  // The callbacks hold the shared pointer by value, so the copy of the device placed in the model
  // still writes to the wire the test looks at.
  d.bulk = [wire, answer](unsigned char, std::span<const std::uint8_t> data, int* transferred,
                          unsigned) {
    wire->requests.emplace_back(data.begin(), data.end());
    // Only the three-byte form 10 04 n is answered; any other write is recorded and accepted in
    // silence.
    if (data.size() == 3 && data[0] == 0x10 && data[1] == 0x04) {
      if (auto byte = answer(data[2])) wire->queued.push_back(*byte);
    }
    *transferred = static_cast<int>(data.size());
    return 0;
  };
  d.bulk_in = [wire](unsigned char, std::span<std::uint8_t> buffer, int* transferred, unsigned) {
    // With nothing queued the timeout code comes back at once, so a silent printer costs the test
    // no real waiting.
    if (wire->queued.empty()) return static_cast<int>(LIBUSB_ERROR_TIMEOUT);
    // Hands over what fits and leaves the rest queued for the next read.
    const std::size_t n = std::min(buffer.size(), wire->queued.size());
    std::copy_n(wire->queued.begin(), n, buffer.begin());
    wire->queued.erase(wire->queued.begin(), wire->queued.begin() + static_cast<long>(n));
    *transferred = static_cast<int>(n);
    return 0;
  };
  return d;
}

nlohmann::json usb_ids() {
  return usb({{"vendorId", 1208}, {"productId", 514}});
}

// Lowers the answer limit to 50 ms, a figure that also appears in the expected text for a silent
// printer.
printing::PrintOptions short_answers() {
  printing::PrintOptions options;
  options.status.answer = std::chrono::milliseconds(50);
  return options;
}

TEST_F(UsbCommands, StatusIsAskedOnBulkOutAndAnsweredOnBulkIn) {
  auto wire = std::make_shared<StatusWire>();
  // Query 4 gets 0x1E, which is 0x12 with bits 2 and 3 also set; this is what the reply reports as
  // paper near its end. The other three get 0x12 and leave the cover, drawer and error fields
  // clear.
  fake::model().devices.push_back(status_printer(
      wire, [](int n) { return std::optional<std::uint8_t>(n == 4 ? 0x1E : 0x12); }));
  auto status = call("printer_status", usb_ids());
  EXPECT_TRUE(status.ok) << status.dump;
  EXPECT_EQ(status.dump,
            R"({"online":true,"paper":"near_end","cover_open":false,"drawer_open":false,)"
            R"("error":null})");
  // One status call makes four separate writes, with n running from 1 to 4 in that order.
  EXPECT_EQ(
      wire->requests,
      (std::vector<Bytes>{{0x10, 0x04, 1}, {0x10, 0x04, 2}, {0x10, 0x04, 3}, {0x10, 0x04, 4}}));
  const auto& log = fake::model().log;
  EXPECT_NE(std::find(log.begin(), log.end(), "claim 0 0"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "release 0 0"), log.end());
  // rfind with position 0 is a prefix test, so this counts the log entries that begin with "alt ".
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.rfind("alt ", 0) == 0; }),
            0)
      << "a single alternate setting is never selected";
  EXPECT_EQ(fake::model().handles, 0);
  EXPECT_EQ(fake::model().contexts, 0);
  EXPECT_EQ(fake::model().claimed, 0);
  EXPECT_EQ(fake::model().live_devices, 0);
}

TEST_F(UsbCommands, StatusSelectsTheAlternateSettingThatHasTheInEndpoint) {
  auto wire = std::make_shared<StatusWire>();
  fake::Device d = status_printer(wire, [](int) { return std::optional<std::uint8_t>(0x12); });
  // Setting 0 prints only; setting 1 also answers (the usual bidirectional layout).
  d.configs[0].interfaces[0] = {
      {0, 0, 7, {{0x01, LIBUSB_TRANSFER_TYPE_BULK}}},
      {0, 1, 7, {{0x01, LIBUSB_TRANSFER_TYPE_BULK}, {0x82, LIBUSB_TRANSFER_TYPE_BULK}}}};
  fake::model().devices.push_back(d);
  auto status = call("printer_status", usb_ids());
  EXPECT_TRUE(status.ok) << status.dump;
  const auto& log = fake::model().log;
  // The last number is the alternate setting. Setting 0 has no IN endpoint, so the call has to
  // select setting 1 to hear an answer.
  EXPECT_NE(std::find(log.begin(), log.end(), "alt 0 0 1"), log.end());
}

// Each change is applied to a working status printer before it is attached. It is a plain function
// pointer, so the lambdas cannot capture and get the device and wire as arguments.
struct UsbStatusFailure {
  const char* name;
  void (*change)(fake::Device&, StatusWire&);
  const char* text;
};

TEST_F(UsbCommands, StatusFailuresAreClearTexts) {
  const UsbStatusFailure cases[] = {
      {"silent",
       [](fake::Device& d, StatusWire&) {
         // Replaces the reader outright, so the failure comes on the first query and the text
         // names query 1.
         d.bulk_in = [](unsigned char, std::span<std::uint8_t>, int*, unsigned) {
           return static_cast<int>(LIBUSB_ERROR_TIMEOUT);
         };
       },
       "La impresora USB 04b8:0202 no respondio a la consulta de estado 1 en 50 ms"},
      {"in endpoint stalls",
       [](fake::Device& d, StatusWire&) {
         d.bulk_in = [](unsigned char, std::span<std::uint8_t>, int*, unsigned) {
           return static_cast<int>(LIBUSB_ERROR_PIPE);
         };
       },
       "Error leyendo de USB: Pipe error"},
      {"out endpoint fails",
       [](fake::Device& d, StatusWire&) {
         d.bulk = [](unsigned char, std::span<const std::uint8_t>, int*, unsigned) {
           return static_cast<int>(LIBUSB_ERROR_NO_DEVICE);
         };
       },
       "Error escribiendo en USB: No such device (it may have been disconnected)"},
      {"garbage answer", [](fake::Device&, StatusWire& w) { w.queued.push_back(0x00); },
       "Respuesta ilegible de la impresora USB 04b8:0202 a la consulta de estado 1: 0x00"},
      {"no in endpoint",
       [](fake::Device& d, StatusWire&) { d.configs[0].interfaces[0][0].endpoints.pop_back(); },
       "No se encontro endpoint Bulk IN en la impresora USB"},
      {"no out endpoint",
       [](fake::Device& d, StatusWire&) {
         // Erasing the first endpoint leaves only IN, so the search for OUT is the one that fails.
         d.configs[0].interfaces[0][0].endpoints.erase(
             d.configs[0].interfaces[0][0].endpoints.begin());
       },
       "No se encontro endpoint Bulk OUT en la impresora USB"},
      {"claim busy", [](fake::Device& d, StatusWire&) { d.claim_error = LIBUSB_ERROR_BUSY; },
       "Error reclamando interfaz USB 0: Resource busy"},
      {"alternate setting refused",
       [](fake::Device& d, StatusWire&) {
         // Setting 1 is a full copy of setting 0, which then loses its IN endpoint. Only setting 1
         // can answer, so it must be selected, and the injected error hits that step.
         d.configs[0].interfaces[0].push_back(d.configs[0].interfaces[0][0]);
         d.configs[0].interfaces[0][1].alternate = 1;
         d.configs[0].interfaces[0][0].endpoints.pop_back();
         d.alt_setting_error = LIBUSB_ERROR_IO;
       },
       "Error seleccionando interfaz USB 0: Input/Output Error"},
      {"absent", [](fake::Device& d, StatusWire&) { d.descriptor.idProduct = 0x0203; },
       "Dispositivo USB 04b8:0202 no encontrado"},
  };
  for (const UsbStatusFailure& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole test, so each case clears the model itself.
    fake::reset();
    auto wire = std::make_shared<StatusWire>();
    // The printer answers no query by itself. In the garbage case, the byte queued beforehand is
    // therefore the first and only one to be read.
    fake::Device d = status_printer(wire, [](int) { return std::optional<std::uint8_t>(); });
    c.change(d, *wire);
    fake::model().devices.push_back(d);
    auto status = call("printer_status", usb_ids(), short_answers());
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(status.dump, nlohmann::json(c.text).dump());
    // These hold for each case, whichever step failed: no handle, claimed interface or context may
    // outlive the call.
    EXPECT_EQ(fake::model().handles, 0);
    EXPECT_EQ(fake::model().claimed, 0);
    EXPECT_EQ(fake::model().contexts, 0);
  }
}

// A stop scenario with the exact end of the fake's log. The first entry of after_cancel is also
// the point from which the log is compared.
struct StoppedStatus {
  const char* name;
  void (*script)(fake::Device&);
  bool stop_first;                        // the client was already ending when the call came
  std::vector<std::string> after_cancel;  // the fake's log from the cancel on (or the claim on)
};

// The client is asked to end (SIGTERM) during a status call: the stop request, made on another
// thread as the signal watcher makes it, cuts the transfer short although its limit is a minute
// away; the interface is released and the kernel driver attached again.
TEST_F(UsbCommands, StopRequestCutsAStatusCallShortAndGivesTheDriverBack) {
  // The order matters: the interface is released before the kernel driver is attached again, since
  // libusb refuses to attach to a claimed interface, and both need the handle that is closed after
  // them.
  const std::vector<std::string> give_back = {"release 0 0", "attach 0 0",         "close 0",
                                              "unref 0",     "free_device_list 1", "exit"};
  auto then_give_back = [&](std::vector<std::string> first) {
    first.insert(first.end(), give_back.begin(), give_back.end());
    return first;
  };
  // The first two cases are stopped in the middle of a transfer and must log a cancel. The third
  // is stopped beforehand: the interface is still claimed and given back, but no transfer is there
  // to cancel.
  const StoppedStatus cases[] = {
      {"silent printer", [](fake::Device& d) { d.bulk_in = nullptr; }, false,
       then_give_back({"cancel"})},
      {"printer takes no request",
       [](fake::Device& d) {
         d.bulk_hangs = true;
         d.hang_accepts = 0;
       },
       false, then_give_back({"cancel"})},
      {"already ending", [](fake::Device&) {}, true, then_give_back({"claim 0 0", "detach 0 0"})},
  };
  for (const StoppedStatus& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    auto wire = std::make_shared<StatusWire>();
    fake::Device d = status_printer(wire, [](int) { return std::optional<std::uint8_t>(0x12); });
    // Interface 0 starts with a kernel driver attached, so the call has something to detach and
    // must restore it.
    d.drivers = {0};
    c.script(d);
    fake::model().devices.push_back(d);
    printing::PrintOptions options;
    // Both limits are far beyond the 100 ms at which the stop comes, so a timeout cannot be what
    // ends the call.
    options.status.answer = std::chrono::minutes(1);
    options.status.total = std::chrono::minutes(1);
    std::stop_source ending;
    options.usb.stop = ending.get_token();
    if (c.stop_first) ending.request_stop();
    // The thread also runs in the case stopped beforehand, where its second request_stop has no
    // effect.
    std::thread signal_watcher([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ending.request_stop();
    });
    auto status = call("printer_status", usb_ids(), options);
    // Joined before the checks, because the thread refers to the stop source of this iteration and
    // a std::thread destroyed while joinable ends the program.
    signal_watcher.join();
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(
        status.dump,
        R"("Consulta de estado de la impresora USB 04b8:0202 cancelada al cerrar el programa")");
    const auto log = fake::log_copy();
    // If the entry is missing, the range is empty and the comparison fails cleanly. Otherwise the
    // whole tail must match, so an extra or reordered call after the cancel is caught too.
    const auto from = std::find(log.begin(), log.end(), c.after_cancel.front());
    EXPECT_EQ(std::vector<std::string>(from, log.end()), c.after_cancel);
    // A call that starts after the stop request must not send even its first query.
    if (c.stop_first) {
      EXPECT_TRUE(wire->requests.empty());
    }
    // The driver set must equal the one the case began with, and the counters below must show that
    // the cancelled transfer was freed as well.
    EXPECT_EQ(fake::model().devices[0].drivers, std::set<int>{0});
    EXPECT_EQ(fake::model().claimed, 0);
    EXPECT_EQ(fake::model().handles, 0);
    EXPECT_EQ(fake::model().transfers, 0);
    EXPECT_EQ(fake::model().contexts, 0);
  }
}

}  // namespace
}  // namespace norvo::commands
