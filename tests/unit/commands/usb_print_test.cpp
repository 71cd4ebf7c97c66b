// The USB side of the print commands and the printer list, through dispatch, over the link-time
// fake libusb: success texts with the four-digit ids, bytes reaching the device, reply key order.

#include <gtest/gtest.h>

#include <libusb-1.0/libusb.h>

#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "fake_app.hpp"
#include "fake_libusb.hpp"

namespace norvo::commands {
namespace {

namespace fake = norvo::usbfake;
using Bytes = std::vector<std::uint8_t>;

// A printer-class device with a bulk OUT endpoint and the product string "TM-T20".
fake::Device printer(std::uint16_t vendor, std::uint16_t product) {
  fake::Device d;
  d.descriptor.bLength = LIBUSB_DT_DEVICE_SIZE;
  d.descriptor.bDescriptorType = LIBUSB_DT_DEVICE;
  d.descriptor.idVendor = vendor;
  d.descriptor.idProduct = product;
  d.descriptor.iProduct = 2;
  d.descriptor.bNumConfigurations = 1;
  d.configs.push_back(fake::Config{1, {{{0, 0, 7, {{0x01, LIBUSB_TRANSFER_TYPE_BULK}}}}}, 0});
  d.strings[{0, 0}] = {0, {4, LIBUSB_DT_STRING, 0x09, 0x04}};
  d.strings[{2, 0x0409}] = {0,
                            {14, LIBUSB_DT_STRING, 'T', 0, 'M', 0, '-', 0, 'T', 0, '2', 0, '0', 0}};
  return d;
}

struct Outcome {
  bool ok;
  std::string dump;
};

Outcome call(const std::string& command, const nlohmann::json& payload) {
  test::FakeApp app;
  shell::InvokeCall c;
  c.command = command;
  c.payload = payload;
  auto reply = dispatch(app, c);
  if (!reply) return {false, "not handled"};
  return {reply->ok, reply->value.dump()};
}

nlohmann::json usb(nlohmann::json extra) {
  nlohmann::json payload = {{"printerType", "usb"}, {"address", "ignored"}, {"port", 9100}};
  if (!extra.is_null()) payload.update(extra);
  return payload;
}

class UsbCommands : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
};

TEST_F(UsbCommands, TicketAndRawJobsReachTheDevice) {
  fake::model().devices.push_back(printer(0x04B8, 0x0202));
  auto ticket =
      call("print_ticket",
           usb({{"vendorId", 1208}, {"productId", 514}, {"lines", {{{"text", "Hola"}}}}}));
  EXPECT_TRUE(ticket.ok);
  EXPECT_EQ(ticket.dump, R"("Ticket enviado a USB 04b8:0202")");
  EXPECT_EQ(fake::model().devices[0].received.size(), 31u);

  fake::model().devices[0].received.clear();
  auto raw =
      call("print_raw", usb({{"vendorId", 1208}, {"productId", 514}, {"data", {27, 64, 7}}}));
  EXPECT_TRUE(raw.ok);
  EXPECT_EQ(raw.dump, R"("Impreso (3 bytes) en USB 04b8:0202")");
  EXPECT_EQ(fake::model().devices[0].received, (Bytes{27, 64, 7}));
  EXPECT_EQ(fake::model().handles, 0);
  EXPECT_EQ(fake::model().contexts, 0);
}

TEST_F(UsbCommands, IdsAreFourLowerCaseHexDigits) {
  fake::model().devices.push_back(printer(0x000A, 0xBEEF));
  auto raw =
      call("print_raw",
           usb({{"vendorId", 10}, {"productId", 0xBEEF}, {"data", nlohmann::json::array()}}));
  EXPECT_EQ(raw.dump, R"("Impreso (0 bytes) en USB 000a:beef")");
}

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
  EXPECT_EQ(list.dump, R"([{"kind":"usb","address":"","port":0,"vendor_id":1208,"product_id":514,)"
                       R"("description":"TM-T20"}])");
}

TEST_F(UsbCommands, SetUpFailuresPassUnchanged) {
  fake::model().init_error = LIBUSB_ERROR_NO_MEM;
  const std::string text = R"("Error inicializando USB: Insufficient memory")";
  EXPECT_EQ(call("list_usb_printers_cmd", nlohmann::json::object()).dump, text);
  EXPECT_EQ(call("test_printer", usb({})).dump, text);
  auto print = call("print_raw", usb({{"vendorId", 1}, {"productId", 2}, {"data", {1}}}));
  EXPECT_FALSE(print.ok);
  EXPECT_EQ(print.dump, text);
}

}  // namespace
}  // namespace norvo::commands
