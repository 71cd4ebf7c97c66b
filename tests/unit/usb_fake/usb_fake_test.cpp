// The USB transport against the link-time fake libusb: every message, the partial-transfer rule,
// descriptor decoding, and that each call gives back everything it acquired.

#include <dlfcn.h>
#include <sys/mman.h>

#include <climits>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_libusb.hpp"
#include "services/printing/usb.hpp"
#include "services/printing/usb_descriptor.hpp"
#include "services/printing/usb_error.hpp"

namespace norvo::printing {
namespace {

namespace fake = norvo::usbfake;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The two ids appear as the literal text "04b8:0202" in the expected messages and as 1208 and 514
// in the JSON test, so changing either one means changing those strings too.
constexpr std::uint16_t kVendor = 0x04B8;
constexpr std::uint16_t kProduct = 0x0202;
constexpr std::uint16_t kEnglish = 0x0409;

// Bit 7 of an endpoint address gives its direction: 0x01 is OUT (towards the device), and 0x82 has
// the bit set, so it is IN.
const fake::Endpoint kBulkOut{0x01, LIBUSB_TRANSFER_TYPE_BULK};
const fake::Endpoint kBulkIn{0x82, LIBUSB_TRANSFER_TYPE_BULK};

// Builds the bytes a device sends for a string descriptor: total length, type, then UTF-16 units
// with the low byte first. "Ticket 80" has 9 units, so the first byte is 2 + 18 = 20. Units are
// copied unchecked, which lets tests pass lone surrogates. The length must fit one byte: 126 units
// give 254, while 127 would wrap to 0.
std::vector<std::uint8_t> string_reply(const std::u16string& text) {
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(2 + 2 * text.size()), LIBUSB_DT_STRING};
  for (char16_t c : text) {
    bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return bytes;
}

// The language list has the same framing as a string, with 16-bit ids in place of characters:
// {0x0409} becomes the bytes 4, 3, 0x09, 0x04.
std::vector<std::uint8_t> language_reply(std::initializer_list<std::uint16_t> ids) {
  return string_reply(std::u16string(ids.begin(), ids.end()));
}

// A device with one configuration holding the given interfaces.
fake::Device device(std::uint16_t vendor, std::uint16_t product,
                    std::vector<std::vector<fake::AltSetting>> interfaces) {
  // Each alternate setting is written as interface number, setting number, class, endpoints.
  // iProduct is 2, so the product string must be stored in `strings` under index 2. A test that
  // replaces `configs` with more entries must also raise bNumConfigurations by hand.
  fake::Device d;
  d.descriptor.bLength = LIBUSB_DT_DEVICE_SIZE;
  d.descriptor.bDescriptorType = LIBUSB_DT_DEVICE;
  d.descriptor.idVendor = vendor;
  d.descriptor.idProduct = product;
  d.descriptor.iProduct = 2;
  d.descriptor.bNumConfigurations = 1;
  d.configs.push_back(fake::Config{1, std::move(interfaces), 0});
  return d;
}

// A printer with a readable English product string "Ticket 80".
fake::Device printer(std::uint16_t vendor = kVendor, std::uint16_t product = kProduct) {
  // Class 7 is the USB printer class. `strings` is keyed by descriptor index and language id, and
  // each value pairs a result code (0 for success) with the reply bytes; index 0 with language 0
  // holds the language list that a reader needs before it can ask for index 2.
  fake::Device d = device(vendor, product, {{{0, 0, 7, {kBulkOut, kBulkIn}}}});
  d.strings[{0, 0}] = {0, language_reply({kEnglish})};
  d.strings[{2, kEnglish}] = {0, string_reply(u"Ticket 80")};
  return d;
}

// A class 3 (HID) device with strings as readable as the printer's, so when discovery leaves it
// out the reason is its class and not a failed read.
fake::Device keyboard() {
  fake::Device d = device(0x046D, 0xC31C, {{{0, 0, 3, {{0x81, LIBUSB_TRANSFER_TYPE_INTERRUPT}}}}});
  d.strings[{0, 0}] = {0, language_reply({kEnglish})};
  d.strings[{2, kEnglish}] = {0, string_reply(u"Keyboard")};
  return d;
}

// The pattern runs 1, 8, 15 and so on modulo 256. As 7 is odd, 256 consecutive bytes are all
// different, so lost, repeated or reordered bytes show up when `received` is compared with the
// job.
std::vector<std::uint8_t> job(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return bytes;
}

// rfind with position 0 matches at the start of the line only, so "attach" does not pick up a
// "detach" line. The order of the log is kept.
std::vector<std::string> lines_starting(const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& line : fake::model().log) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

// The count is clamped to the log's size; without that, a log shorter than n would give an
// iterator before begin(). A short log is returned whole and fails the comparison with a readable
// difference.
std::vector<std::string> log_tail(std::size_t n) {
  const auto& log = fake::model().log;
  return {log.end() - static_cast<std::ptrdiff_t>(std::min(n, log.size())), log.end()};
}

// The fake keeps its state in one shared model, so each test starts from a reset. TearDown sees
// the counters as they stand after the last reset: a test that resets between cases has to check
// its earlier cases itself, as the table tests below do.
class UsbFake : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
  // Every path gives back all it took: contexts, lists, device references, handles, claims.
  void TearDown() override {
    const fake::Model& m = fake::model();
    EXPECT_EQ(m.contexts, 0);
    EXPECT_EQ(m.lists, 0);
    EXPECT_EQ(m.live_devices, 0);
    EXPECT_EQ(m.handles, 0);
    EXPECT_EQ(m.claimed, 0);
    // Config descriptors and transfers are counted as well, because each one obtained from libusb
    // needs its own free call.
    EXPECT_EQ(m.configs, 0);
    EXPECT_EQ(m.transfers, 0);
  }
  fake::Model& m() { return fake::model(); }
};

// ---------------------------------------------------------------- linkage, error kinds, JSON

TEST_F(UsbFake, RealLibusbIsNotLinked) {
  // RTLD_DEFAULT searches the global symbols of the whole process, so this also notices a real
  // libusb pulled in indirectly by another library.
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "libusb_get_version"), nullptr)
      << "libusb-1.0 is loaded into the fake test";
  m().devices.push_back(printer());
  auto printers = discover_usb_printers();
  ASSERT_TRUE(printers.ok()) << printers.error();
  EXPECT_EQ(printers->size(), 1u);  // real libusb finds no device on this machine
  // The call counter shows that discovery really went through the fake's functions.
  EXPECT_GT(m().calls, 0);
}

TEST(UsbErrorTable, EveryCodeHasItsText) {
  // -13 lies just past LIBUSB_ERROR_NOT_SUPPORTED (-12) and -1000 far below LIBUSB_ERROR_OTHER
  // (-99). Both must fall back to "Other error", so a code the table does not know still yields a
  // text.
  const std::vector<std::pair<int, std::string>> table = {
      {LIBUSB_ERROR_IO, "Input/Output Error"},
      {LIBUSB_ERROR_INVALID_PARAM, "Invalid parameter"},
      {LIBUSB_ERROR_ACCESS, "Access denied (insufficient permissions)"},
      {LIBUSB_ERROR_NO_DEVICE, "No such device (it may have been disconnected)"},
      {LIBUSB_ERROR_NOT_FOUND, "Entity not found"},
      {LIBUSB_ERROR_BUSY, "Resource busy"},
      {LIBUSB_ERROR_TIMEOUT, "Operation timed out"},
      {LIBUSB_ERROR_OVERFLOW, "Overflow"},
      {LIBUSB_ERROR_PIPE, "Pipe error"},
      {LIBUSB_ERROR_INTERRUPTED, "System call interrupted (perhaps due to signal)"},
      {LIBUSB_ERROR_NO_MEM, "Insufficient memory"},
      {LIBUSB_ERROR_NOT_SUPPORTED, "Operation not supported or unimplemented on this platform"},
      {LIBUSB_ERROR_OTHER, "Other error"},
      {-13, "Other error"},
      {-1000, "Other error"},
  };
  for (const auto& [code, text] : table) EXPECT_EQ(usb_error_text(code), text) << code;
  // This kind stands for a reply that arrived but is badly framed. It has no libusb code of its
  // own, so it is checked through the enum instead of the table.
  EXPECT_EQ(usb_error_text(UsbError::kMalformedDescriptor), "Malformed descriptor");
  EXPECT_EQ(usb_error_from_code(LIBUSB_ERROR_BUSY), UsbError::kBusy);
}

TEST(PrinterInfoJson, CompactWithKeysInDeclarationOrder) {
  const PrinterInfo info{"usb", "", 0, 0x04B8, 0x0202, "Impresora 04b8:0202"};
  // The ids are written as decimal numbers: 0x04B8 is 1208 and 0x0202 is 514. The fixed key order
  // and the lack of spaces are part of the expected text.
  EXPECT_EQ(to_json_text(info),
            R"({"kind":"usb","address":"","port":0,"vendor_id":1208,"product_id":514,)"
            R"("description":"Impresora 04b8:0202"})");
  // 65535 is the largest 16-bit id. Quotes in the description must be escaped, while the UTF-8
  // bytes C3 B1 pass through unchanged. The expected text needs an ordinary literal for that part,
  // since \xC3 is not interpreted inside a raw string.
  const PrinterInfo quoted{"usb", "", 0, 1, 65535, "Caja \"1\" \xC3\xB1"};
  EXPECT_EQ(to_json_text(quoted),
            R"({"kind":"usb","address":"","port":0,"vendor_id":1,"product_id":65535,)"
            "\"description\":\"Caja \\\"1\\\" \xC3\xB1\"}");
}

// ---------------------------------------------------------------- string descriptors

TEST(UsbStringDescriptor, DecodingAndFraming) {
  struct Case {
    std::vector<std::uint8_t> reply;
    std::string expected;  // text, or the error text
    bool ok;
  };
  // Two kinds of failure are kept apart: bad framing gives "Malformed descriptor", and well-framed
  // bytes that are not valid UTF-16 give "Other error". A bare header {2, 3} is a valid empty
  // string. The pair D83D DDA8 decodes as 0x10000 + (0x3D << 10) + 0x1A8 = 0x1F5A8, which takes
  // four UTF-8 bytes. In {3, 3, 65} the length byte is truthful, so it is the odd size alone that
  // rejects it.
  const std::vector<Case> cases = {
      {string_reply(u"Ticket 80"), "Ticket 80", true},
      {{2, 3}, "", true},
      {string_reply(u"Impresi\u00f3n \u20ac"), "Impresi\xC3\xB3n \xE2\x82\xAC", true},
      {string_reply(u"\xD83D\xDDA8"), "\xF0\x9F\x96\xA8", true},  // U+1F5A8 printer
      {string_reply(u"a\xD83D"), "Other error", false},           // high surrogate at the end
      {string_reply(u"\xD83Dx"), "Other error", false},           // high surrogate, no low
      {string_reply(u"\xDDA8"), "Other error", false},            // lone low surrogate
      {{}, "Malformed descriptor", false},
      {{1}, "Malformed descriptor", false},
      {{3, 3, 65}, "Malformed descriptor", false},     // odd length
      {{6, 3, 65, 0}, "Malformed descriptor", false},  // first byte says more than came
      {{2, 3, 65, 0}, "Malformed descriptor", false},  // first byte says less than came
  };
  for (const auto& c : cases) {
    auto text = detail::decode_string_descriptor(c.reply);
    // This has to stop the test on a mismatch, because the next line reads either the value or the
    // error according to c.ok.
    ASSERT_EQ(text.ok(), c.ok) << c.expected;
    EXPECT_EQ(c.ok ? *text : text.error(), c.expected);
  }
  // The ids must come back in the device's order, since the product string is read in the first
  // language listed.
  auto languages = detail::parse_language_list(language_reply({0x0C0A, 0x0409}));
  ASSERT_TRUE(languages.ok());
  EXPECT_THAT(*languages, ElementsAre(0x0C0A, 0x0409));
  // The length byte 5 matches the size, but three payload bytes leave half an id at the end, so
  // the whole list is refused instead of being cut to 0x0409.
  EXPECT_EQ(detail::parse_language_list(std::vector<std::uint8_t>{5, 3, 9, 4, 0}).error(),
            "Malformed descriptor");
  // The result is padded to four digits and uses lower case, the form that the fallback
  // description and the "no encontrado" message rely on.
  EXPECT_EQ(detail::hex4(0x4B8), "04b8");
  EXPECT_EQ(detail::hex4(0xABCD), "abcd");
}

// ---------------------------------------------------------------- discovery

TEST_F(UsbFake, DiscoveryListsPrintersOnlyWithTheirProductStrings) {
  // Log lines name a device by its position in this list. The keyboard takes 0, which is why the
  // opens below are 1 and 2.
  m().devices.push_back(keyboard());
  m().devices.push_back(printer());
  m().devices.push_back(printer(0x0519, 0x000B));
  // The spaces around the name must survive: the description is the decoded string without
  // trimming.
  m().devices.back().strings[{2, kEnglish}] = {0, string_reply(u"  Star \u00d1  ")};
  auto printers = discover_usb_printers();
  ASSERT_TRUE(printers.ok()) << printers.error();
  EXPECT_THAT(*printers,
              ElementsAre(PrinterInfo{"usb", "", 0, kVendor, kProduct, "Ticket 80"},
                          PrinterInfo{"usb", "", 0, 0x0519, 0x000B, "  Star \xC3\x91  "}));
  // Only printers are opened; each string read is the GET_DESCRIPTOR request with 255 bytes, 500
  // ms.
  EXPECT_THAT(lines_starting("open"), ElementsAre("open 1", "open 2"));
  // 0x80 is a device-to-host request and 6 is GET_DESCRIPTOR. In 0x0302 the high byte is the
  // string type 3 and the low byte the index 2, followed by the language. Each printer takes two
  // requests in this order, because the language list (index 0, language 0) supplies the language
  // for the second.
  EXPECT_THAT(
      lines_starting("control"),
      ElementsAre("control 0x80 6 0x0300 0x0000 255 500", "control 0x80 6 0x0302 0x0409 255 500",
                  "control 0x80 6 0x0300 0x0000 255 500", "control 0x80 6 0x0302 0x0409 255 500"));
  // The 1 is libusb's flag to drop the list's device references too. The list has to go before the
  // context it came from.
  EXPECT_THAT(log_tail(2), ElementsAre("free_device_list 1", "exit"));
}

TEST_F(UsbFake, DiscoveryWithNoDevicesIsAnEmptyList) {
  // Finding nothing is a success with an empty list, unlike the set-up failures in the next test.
  auto printers = discover_usb_printers();
  ASSERT_TRUE(printers.ok());
  EXPECT_TRUE(printers->empty());
}

TEST_F(UsbFake, DiscoverySetUpFailures) {
  m().init_error = LIBUSB_ERROR_NO_MEM;
  EXPECT_EQ(discover_usb_printers().error(), "Error inicializando USB: Insufficient memory");
  // The reset clears init_error; otherwise the second call would fail at the same place and never
  // reach the device list.
  fake::reset();
  m().list_error = LIBUSB_ERROR_IO;
  EXPECT_EQ(discover_usb_printers().error(), "Error listando dispositivos USB: Input/Output Error");
  // By the time listing fails the context exists, so this error path still has to end it.
  EXPECT_THAT(log_tail(1), ElementsAre("exit"));
}

TEST_F(UsbFake, DiscoverySkipsDevicesItCannotReadOrThatAreNoPrinters) {
  // Each of the first three devices is a proper printer with one fault, so only that fault can
  // explain its absence. None of these faults turns the discovery itself into an error.
  fake::Device unreadable = printer();
  unreadable.descriptor_error = LIBUSB_ERROR_IO;
  fake::Device unconfigured = printer();
  unconfigured.descriptor.bNumConfigurations = 0;
  fake::Device bad_config = printer();
  bad_config.configs[0].read_error = LIBUSB_ERROR_NO_MEM;
  m().devices = {unreadable, unconfigured, bad_config, keyboard()};
  auto printers = discover_usb_printers();
  ASSERT_TRUE(printers.ok());
  EXPECT_TRUE(printers->empty());
  // Whether a device is a printer is decided from its descriptors before any open, so a rejected
  // device is never opened.
  EXPECT_TRUE(lines_starting("open").empty());
}

TEST_F(UsbFake, DiscoveryInspectsEveryConfigurationAndAlternateSetting) {
  // Printer class only in the second configuration; the first one fails to read.
  fake::Device second_config = printer(0x1111, 0x0001);
  // The count has to cover the three entries below, as configurations are requested by index from
  // 0 to 2. A read error on index 0 and a non-printer class on index 1 must not end the search
  // before index 2.
  second_config.descriptor.bNumConfigurations = 3;
  second_config.configs = {fake::Config{1, {{{0, 0, 3, {}}}}, LIBUSB_ERROR_IO},
                           fake::Config{2, {{{0, 0, 3, {}}}}, 0},
                           fake::Config{3, {{{0, 0, 7, {kBulkOut}}}}, 0}};
  // Printer class only on alternate setting 2 of the second interface.
  fake::Device alternate = printer(0x2222, 0x0002);
  // Interface 1 has classes 255, 8 and 7 on its settings 0, 1 and 2. Looking at the first setting
  // alone would miss the printer.
  alternate.configs[0].interfaces = {{{0, 0, 3, {}}},
                                     {{1, 0, 255, {}}, {1, 1, 8, {}}, {1, 2, 7, {}}}};
  m().devices = {second_config, alternate};
  auto printers = discover_usb_printers();
  ASSERT_TRUE(printers.ok());
  ASSERT_EQ(printers->size(), 2u);
  EXPECT_EQ((*printers)[0].vendor_id, 0x1111);
  EXPECT_EQ((*printers)[1].vendor_id, 0x2222);
  EXPECT_THAT(lines_starting("get_config_descriptor 0"),
              ElementsAre("get_config_descriptor 0 0", "get_config_descriptor 0 1",
                          "get_config_descriptor 0 2"));
}

TEST_F(UsbFake, DescriptionFallsBackWhenTheProductStringCannotBeRead) {
  const std::string fallback = "Impresora 04b8:0202";
  // Each row spoils one step of reading the product string on an otherwise good printer. The
  // malformed replies differ in kind: {4, 3, 9} announces 4 bytes but has 3, {5, 3, 65, 0, 66} is
  // consistent but odd, and {8, 3, 65, 0} announces twice what came. The last row is well framed
  // but holds a low surrogate with no high one before it.
  const std::vector<std::pair<std::string, std::function<void(fake::Device&)>>> cases = {
      {"open denied", [](fake::Device& d) { d.open_error = LIBUSB_ERROR_ACCESS; }},
      {"iProduct 0", [](fake::Device& d) { d.descriptor.iProduct = 0; }},
      {"language list stalls",
       [](fake::Device& d) {
         d.strings.erase({0, 0});
       }},
      {"language list times out",
       [](fake::Device& d) {
         d.strings[{0, 0}] = {LIBUSB_ERROR_TIMEOUT, {}};
       }},
      {"empty language list",
       [](fake::Device& d) {
         d.strings[{0, 0}] = {0, {2, 3}};
       }},
      {"malformed language list",
       [](fake::Device& d) {
         d.strings[{0, 0}] = {0, {4, 3, 9}};
       }},
      {"product string stalls",
       [](fake::Device& d) {
         d.strings.erase({2, kEnglish});
       }},
      {"product string odd length",
       [](fake::Device& d) {
         d.strings[{2, kEnglish}] = {0, {5, 3, 65, 0, 66}};
       }},
      {"product string length byte wrong",
       [](fake::Device& d) {
         d.strings[{2, kEnglish}] = {0, {8, 3, 65, 0}};
       }},
      {"product string not UTF-16",
       [](fake::Device& d) {
         d.strings[{2, kEnglish}] = {0, string_reply(u"A\xDC00")};
       }},
  };
  for (const auto& [name, change] : cases) {
    fake::reset();
    fake::Device d = printer();
    change(d);
    m().devices = {d};
    auto printers = discover_usb_printers();
    ASSERT_TRUE(printers.ok()) << name;
    // A printer whose name cannot be read, or which cannot even be opened, is still listed; only
    // its description changes.
    ASSERT_EQ(printers->size(), 1u) << name;
    EXPECT_EQ((*printers)[0].description, fallback) << name;
    // Checked within the loop because the next reset replaces the model, so TearDown could not see
    // a handle leaked by this row.
    EXPECT_EQ(m().handles, 0) << name;
  }
  fake::reset();
  // Small ids show the zero padding: 0x000A and 0x00FF become 000a and 00ff. An iProduct of 0 is
  // how USB says that there is no product string.
  m().devices = {printer(0x000A, 0x00FF)};
  m().devices[0].descriptor.iProduct = 0;
  EXPECT_EQ(discover_usb_printers()->at(0).description, "Impresora 000a:00ff");
}

TEST_F(UsbFake, EmptyProductStringIsAnEmptyDescription) {
  m().devices = {printer()};
  // A bare header is a successful read of an empty name, so the fallback text, meant for failed
  // reads, must not replace it.
  m().devices[0].strings[{2, kEnglish}] = {0, {2, 3}};
  EXPECT_EQ(discover_usb_printers()->at(0).description, "");
}

TEST_F(UsbFake, ProductStringIsReadInTheFirstLanguage) {
  m().devices = {printer()};
  // The English string "Ticket 80" stays available, so code that preferred English over the first
  // listed language would give a visibly different description.
  m().devices[0].strings[{0, 0}] = {0, language_reply({0x0C0A, kEnglish})};
  m().devices[0].strings[{2, 0x0C0A}] = {0, string_reply(u"Impresora de tickets")};
  EXPECT_EQ(discover_usb_printers()->at(0).description, "Impresora de tickets");
}

TEST_F(UsbFake, TwoPrintersWithTheSameIdsAreBothListed) {
  // Equal vendor and product ids are not treated as duplicates, and the results keep the order of
  // the device list.
  m().devices = {printer(), printer()};
  m().devices[1].strings[{2, kEnglish}] = {0, string_reply(u"Second")};
  auto printers = discover_usb_printers();
  ASSERT_TRUE(printers.ok());
  ASSERT_EQ(printers->size(), 2u);
  EXPECT_EQ((*printers)[0].description, "Ticket 80");
  EXPECT_EQ((*printers)[1].description, "Second");
  EXPECT_EQ((*printers)[0].vendor_id, (*printers)[1].vendor_id);
}

// ---------------------------------------------------------------- printing

TEST_F(UsbFake, PrintSendsTheWholeJobInOneBulkTransferAndCleansUpInReverse) {
  // With the keyboard at 0 the printer is device 1 in the log below. A claim line gives device and
  // interface; a bulk line gives device, endpoint, length and time limit in milliseconds. The
  // active configuration is read and freed before the claim, and automatic detaching is switched
  // on before it too, since the claim is the step that uses it.
  m().devices = {keyboard(), printer()};
  const auto bytes = job(300);
  const auto result = print_to_usb(kVendor, kProduct, bytes);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(m().devices[1].received, bytes);
  // libusb offers the released interface to the kernel's drivers again ("attach").
  EXPECT_THAT(log_tail(11),
              ElementsAre("get_active_config_descriptor 1", "free_config_descriptor",
                          "auto_detach 1 1", "claim 1 0", "bulk 1 0x01 300 10000", "release 1 0",
                          "attach 1 0", "close 1", "unref 1", "free_device_list 1", "exit"));
  // No printer-class test, no string reads, and the device is opened once.
  EXPECT_TRUE(lines_starting("get_config_descriptor").empty());
  EXPECT_TRUE(lines_starting("control").empty());
  EXPECT_THAT(lines_starting("open"), ElementsAre("open 1"));
}

// One row of the failure table: `script` prepares the freshly reset model and `message` is the
// exact error text expected.
struct PrintFailure {
  std::string name;
  std::function<void(fake::Model&)> script;
  std::string message;
};

TEST_F(UsbFake, EveryPrintFailureHasItsMessageAndReleasesEverything) {
  using D = fake::Device;
  // Both helpers return functions that run later, in the loop, when the helper's own parameters
  // are gone; hence the captures by value. `only` attaches the given device as it is, while `with`
  // builds a good printer and applies one change to it.
  auto only = [](D d) { return [d](fake::Model& model) { model.devices = {d}; }; };
  auto with = [](std::function<void(D&)> change) {
    return [change](fake::Model& model) {
      D d = printer();
      change(d);
      model.devices = {d};
    };
  };
  // Makes a change that scripts the bulk transfer: it reports `sent` bytes as transferred and ends
  // with `rc`, whatever the job contains.
  auto bulk = [](int rc, int sent) {
    return [rc, sent](D& d) {
      d.bulk = [rc, sent](unsigned char, std::span<const std::uint8_t>, int* transferred,
                          unsigned) {
        *transferred = sent;
        return rc;
      };
    };
  };
  // The bulk rows spell out the partial-transfer rule for a 10-byte job. A timeout after 3 bytes,
  // or a success that moved only 7, is reported as incomplete with the count. A timeout with 0
  // bytes is a plain write error, and so are an I/O error after 9 bytes and an unplugged device
  // after 4: there the cause matters more than the count.
  const std::vector<PrintFailure> table = {
      {"init", [](fake::Model& model) { model.init_error = LIBUSB_ERROR_ACCESS; },
       "Error inicializando USB: Access denied (insufficient permissions)"},
      {"list", [](fake::Model& model) { model.list_error = LIBUSB_ERROR_NO_MEM; },
       "Error listando dispositivos USB: Insufficient memory"},
      {"nothing attached", [](fake::Model&) {}, "Dispositivo USB 04b8:0202 no encontrado"},
      {"other product", only(printer(kVendor, 0x0203)), "Dispositivo USB 04b8:0202 no encontrado"},
      {"other vendor", only(printer(0x04B9, kProduct)), "Dispositivo USB 04b8:0202 no encontrado"},
      {"descriptor unreadable", with([](D& d) { d.descriptor_error = LIBUSB_ERROR_IO; }),
       "Dispositivo USB 04b8:0202 no encontrado"},
      {"descriptor re-read", with([](D& d) {
         // The first read has to succeed so that the ids match and the device is found; a later
         // read then fails. In the row above the error strikes from the first read, so the device
         // is passed over and ends up as not found.
         d.descriptor_error = LIBUSB_ERROR_IO;
         d.descriptor_error_from_read = 1;
       }),
       "Error leyendo descriptor: Input/Output Error"},
      {"open", with([](D& d) { d.open_error = LIBUSB_ERROR_ACCESS; }),
       "No se pudo abrir el dispositivo USB 04b8:0202: Access denied (insufficient permissions)"},
      {"active config", with([](D& d) { d.active_config_error = LIBUSB_ERROR_NOT_FOUND; }),
       "Error leyendo configuracion USB activa: Entity not found"},
      {"only bulk IN", with([](D& d) {
         // The interface has the right class and transfer type but the wrong direction. The next
         // row has the right direction but an interrupt endpoint.
         d.configs[0].interfaces = {{{0, 0, 7, {kBulkIn}}}};
       }),
       "No se encontro endpoint Bulk OUT en la impresora USB"},
      {"interrupt OUT", with([](D& d) {
         d.configs[0].interfaces = {{{0, 0, 7, {{0x01, LIBUSB_TRANSFER_TYPE_INTERRUPT}}}}};
       }),
       "No se encontro endpoint Bulk OUT en la impresora USB"},
      {"bulk OUT not on a printer interface", with([](D& d) {
         // The two requirements are met by different interfaces: the bulk OUT endpoint is on class
         // 255 and the printer class has no endpoints. They must hold together on one interface.
         d.configs[0].interfaces = {{{0, 0, 255, {kBulkOut}}}, {{1, 0, 7, {}}}};
       }),
       "No se encontro endpoint Bulk OUT en la impresora USB"},
      {"claim", with([](D& d) {
         // The printer is placed on interface 1 so that the number in the message shows which
         // interface was chosen, not a constant 0.
         d.configs[0].interfaces = {{{0, 0, 3, {}}}, {{1, 0, 7, {kBulkOut}}}};
         d.claim_error = LIBUSB_ERROR_BUSY;
       }),
       "Error reclamando interfaz USB 1: Resource busy"},
      {"stall", with(bulk(LIBUSB_ERROR_PIPE, 0)), "Error escribiendo en USB: Pipe error"},
      {"timeout, nothing sent", with(bulk(LIBUSB_ERROR_TIMEOUT, 0)),
       "Error escribiendo en USB: Operation timed out"},
      {"transfer error, nothing sent", with(bulk(LIBUSB_ERROR_IO, 0)),
       "Error escribiendo en USB: Input/Output Error"},
      {"unplugged after some bytes", with(bulk(LIBUSB_ERROR_NO_DEVICE, 4)),
       "Error escribiendo en USB: No such device (it may have been disconnected)"},
      {"timeout after some bytes", with(bulk(LIBUSB_ERROR_TIMEOUT, 3)),
       "Datos incompletos: se enviaron 3 de 10 bytes"},
      {"transfer error after some bytes", with(bulk(LIBUSB_ERROR_IO, 9)),
       "Error escribiendo en USB: Input/Output Error"},
      {"short success", with(bulk(0, 7)), "Datos incompletos: se enviaron 7 de 10 bytes"},
      {"release", with([](D& d) { d.release_error = LIBUSB_ERROR_NO_DEVICE; }),
       "Error liberando interfaz USB: No such device (it may have been disconnected)"},
  };
  const auto bytes = job(10);
  for (const auto& c : table) {
    fake::reset();
    // The script must come after the reset, which would otherwise wipe out what it set up.
    c.script(m());
    const auto result = print_to_usb(kVendor, kProduct, bytes);
    // This includes the "release" row, where the transfer itself is not made to fail: an interface
    // that cannot be released still turns the call into an error.
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.message) << c.name;
    EXPECT_EQ(m().contexts + m().lists + m().live_devices + m().handles + m().claimed + m().configs,
              0)
        << c.name;
    // If libusb_init fails there is no context to end, so "exit" is expected in the other rows
    // only.
    if (m().init_error == 0) {
      EXPECT_EQ(m().log.back(), "exit") << c.name;
    }
  }
}

TEST_F(UsbFake, PartialTransferStillReleasesTheInterfaceBeforeClosing) {
  // A timeout after 5 of 8 bytes leaves through the incomplete-job error, yet the log must show
  // the same clean-up as a good job. The interface is released while the handle is still open,
  // because a release needs that handle.
  m().devices = {printer()};
  m().devices[0].bulk = [](unsigned char, std::span<const std::uint8_t>, int* transferred,
                           unsigned) {
    *transferred = 5;
    return LIBUSB_ERROR_TIMEOUT;
  };
  EXPECT_EQ(print_to_usb(kVendor, kProduct, job(8)).error(),
            "Datos incompletos: se enviaron 5 de 8 bytes");
  EXPECT_THAT(log_tail(7), ElementsAre("bulk 0 0x01 8 10000", "release 0 0", "attach 0 0",
                                       "close 0", "unref 0", "free_device_list 1", "exit"));
}

// ---------------------------------------------------------------- a kernel driver on the interface

struct DriverCase {
  std::string name;
  std::function<void(fake::Device&)> script;
  std::string message;  // empty: the job succeeds
};

TEST_F(UsbFake, KernelDriverIsDetachedForTheJobAndAttachedAgainOnEveryPath) {
  // Scripts the transfer's result code and byte count, as in the failure table above.
  auto bulk = [](int rc, int sent) {
    return [rc, sent](fake::Device& d) {
      d.bulk = [rc, sent](unsigned char, std::span<const std::uint8_t>, int* transferred,
                          unsigned) {
        *transferred = sent;
        return rc;
      };
    };
  };
  const std::vector<DriverCase> table = {
      {"job printed", [](fake::Device&) {}, ""},
      {"stall", bulk(LIBUSB_ERROR_PIPE, 0), "Error escribiendo en USB: Pipe error"},
      {"partial", bulk(LIBUSB_ERROR_TIMEOUT, 3), "Datos incompletos: se enviaron 3 de 10 bytes"},
  };
  for (const auto& c : table) {
    fake::reset();
    fake::Device d = printer();
    // `drivers` is the set of interface numbers that have a kernel driver bound; here it is the
    // interface the job needs.
    d.drivers = {0};
    c.script(d);
    m().devices = {d};
    const auto result = print_to_usb(kVendor, kProduct, job(10));
    // A success is mapped to an empty text, so one comparison covers rows that print and rows that
    // fail.
    EXPECT_EQ(result.ok() ? "" : result.error(), c.message) << c.name;
    if (c.message.empty()) {
      EXPECT_EQ(m().devices[0].received, job(10)) << c.name;
    }
    // The driver comes back through the release, before the handle is closed.
    EXPECT_EQ(m().devices[0].drivers, std::set<int>{0}) << c.name;
    // "detach" follows "claim" because, once automatic detaching is on, the claim itself removes
    // the driver, and the release brings it back. The time limit is left out of the bulk match as
    // it is not the subject here.
    EXPECT_THAT(log_tail(10),
                ElementsAre("auto_detach 0 1", "claim 0 0", "detach 0 0",
                            testing::StartsWith("bulk 0 0x01 10 "), "release 0 0", "attach 0 0",
                            "close 0", "unref 0", "free_device_list 1", "exit"))
        << c.name;
  }
}

TEST_F(UsbFake, WithoutKernelDriverSupportTheClaimAloneDecides) {
  fake::Device free_printer = printer();
  // A platform that cannot detach drivers is not an error by itself. With no driver in the way the
  // claim succeeds and the job prints.
  free_printer.auto_detach_error = LIBUSB_ERROR_NOT_SUPPORTED;
  m().devices = {free_printer};
  ASSERT_TRUE(print_to_usb(kVendor, kProduct, job(4)).ok());
  EXPECT_EQ(m().devices[0].received, job(4));

  fake::reset();
  fake::Device held = printer();
  held.auto_detach_error = LIBUSB_ERROR_NOT_SUPPORTED;
  // This time a driver is bound and nothing can detach it, so the claim reports busy. The job must
  // stop there, with the driver still in place and no transfer started.
  held.drivers = {0};
  m().devices = {held};
  EXPECT_EQ(print_to_usb(kVendor, kProduct, job(4)).error(),
            "Error reclamando interfaz USB 0: Resource busy");
  EXPECT_EQ(m().devices[0].drivers, std::set<int>{0});
  EXPECT_TRUE(lines_starting("bulk").empty());
}

TEST_F(UsbFake, EmptyJobIsOneZeroLengthTransfer) {
  m().devices = {printer()};
  // An empty job is not short-circuited: the printer is still claimed and one transfer of length 0
  // is sent, which counts as complete because 0 of 0 bytes went out.
  const auto result = print_to_usb(kVendor, kProduct, {});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_THAT(lines_starting("bulk"), ElementsAre("bulk 0 0x01 0 10000"));
}

TEST_F(UsbFake, FirstOfTwoPrintersWithTheSameIdsGetsTheJob) {
  // The printers are devices 1 and 2. The ids cannot tell them apart, so the list order decides.
  m().devices = {keyboard(), printer(), printer()};
  ASSERT_TRUE(print_to_usb(kVendor, kProduct, job(4)).ok());
  EXPECT_EQ(m().devices[1].received, job(4));
  EXPECT_TRUE(m().devices[2].received.empty());
}

TEST_F(UsbFake, EndpointOnAlternateSettingOneIsUsedWithoutSelectingIt) {
  // Setting 0 is a printer interface without endpoints; setting 1 carries bulk OUT 0x03.
  // The fake defines no libusb_set_interface_alt_setting: calling it would not even link.
  fake::Device d = printer();
  // Interface 0 offers a bulk OUT endpoint 0x01 but is class 3, and setting 1 of the printer
  // interface lists its IN endpoint first. Reaching 0x03 therefore takes a match on class,
  // direction and type together.
  d.configs[0].interfaces = {
      {{0, 0, 3, {{0x01, LIBUSB_TRANSFER_TYPE_BULK}}}},
      {{1, 0, 7, {}}, {1, 1, 7, {kBulkIn, {0x03, LIBUSB_TRANSFER_TYPE_BULK}}}}};
  m().devices = {d};
  ASSERT_TRUE(print_to_usb(kVendor, kProduct, job(2)).ok());
  EXPECT_THAT(lines_starting("claim"), ElementsAre("claim 0 1"));
  EXPECT_THAT(lines_starting("bulk"), ElementsAre("bulk 0 0x03 2 10000"));
}

TEST_F(UsbFake, PrinterInterfaceOnlyInAnInactiveConfiguration) {
  fake::Device d = printer();
  d.descriptor.bNumConfigurations = 2;
  d.configs = {fake::Config{1, {{{0, 0, 255, {kBulkOut}}}}, 0},
               fake::Config{2, {{{0, 0, 7, {kBulkOut}}}}, 0}};
  // The first configuration is active, and it has only a class 255 interface. Discovery looks
  // through both configurations and lists the device, while printing looks at the active one and
  // does not switch, so a listed printer can still refuse a job.
  d.active_config = 0;
  m().devices = {d};
  auto printers = discover_usb_printers();
  ASSERT_TRUE(printers.ok());
  EXPECT_EQ(printers->size(), 1u);
  EXPECT_EQ(print_to_usb(kVendor, kProduct, job(2)).error(),
            "No se encontro endpoint Bulk OUT en la impresora USB");
}

TEST_F(UsbFake, BulkTimeoutIsInjectable) {
  m().devices = {printer()};
  // The model is not reset between the two jobs, so the log below holds one bulk line for each.
  ASSERT_TRUE(
      print_to_usb(kVendor, kProduct, job(1), UsbOptions{std::chrono::milliseconds(250)}).ok());
  ASSERT_TRUE(
      print_to_usb(kVendor, kProduct, job(1), UsbOptions{std::chrono::milliseconds(0)}).ok());
  // 0 would mean "wait for ever" to libusb: the shortest real limit is used instead.
  EXPECT_THAT(lines_starting("bulk"), ElementsAre("bulk 0 0x01 1 250", "bulk 0 0x01 1 1"));
}

TEST_F(UsbFake, JobLargerThanOneTransferIsRefusedUntouched) {
  // One byte more than a transfer length of type int can express: 2147483648. The cast comes
  // before the addition because INT_MAX + 1 would overflow in int.
  const std::size_t size = static_cast<std::size_t>(INT_MAX) + 1;
  // Reserved address space only: no page is ever touched.
  void* mem = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  // A matching printer is attached, so the refusal can only come from the size.
  m().devices = {printer()};
  const auto result =
      print_to_usb(kVendor, kProduct, {static_cast<const std::uint8_t*>(mem), size});
  munmap(mem, size);
  EXPECT_EQ(result.error(),
            "Trabajo demasiado grande para USB: 2147483648 bytes (maximo 2147483647)");
  // The size is checked before libusb is even initialised, which is why no call is counted and
  // there is nothing to clean up.
  EXPECT_EQ(m().calls, 0);
}

// ---------------------------------------------------------------- a job cut short, a driver lost

// The client is asked to end (SIGTERM) while the printer takes no data (paper out): the stop
// request comes from another thread, as the signal watcher's does.
TEST_F(UsbFake, StopRequestCancelsAStalledTransferThenReleasesAndGivesTheDriverBack) {
  fake::Device d = printer();
  d.drivers = {0};
  // The transfer stays pending after taking 6 bytes, so it ends only by being cancelled or by
  // reaching its time limit.
  d.bulk_hangs = true;
  d.hang_accepts = 6;
  m().devices = {d};
  std::stop_source ending;
  std::thread signal_watcher;
  // The thread is started from the submit hook, so the stop request cannot arrive before the
  // transfer exists. The 20 ms pause gives the printing thread time to begin waiting for events.
  m().on_submit = [&] {
    signal_watcher = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ending.request_stop();
    });
  };
  // The default 10 s limit: a transfer that is not cancelled ends in "Datos incompletos" instead.
  const auto result =
      print_to_usb(kVendor, kProduct, job(10), UsbOptions{.stop = ending.get_token()});
  // The thread uses `ending` by reference and must finish before that goes out of scope;
  // destroying a std::thread that is still joinable would also end the process.
  signal_watcher.join();
  // A cancelled job has its own message with the count, distinct from the incomplete-job text of a
  // timeout.
  EXPECT_EQ(result.error(),
            "Impresion USB cancelada al cerrar el programa: se enviaron 6 de 10 bytes");
  EXPECT_THAT(log_tail(8),
              ElementsAre("bulk 0 0x01 10 10000", "cancel", "release 0 0", "attach 0 0", "close 0",
                          "unref 0", "free_device_list 1", "exit"));
  EXPECT_EQ(m().devices[0].drivers, std::set<int>{0});
}

TEST_F(UsbFake, JobAfterTheStopRequestSendsNothingAndStillGivesTheDriverBack) {
  fake::Device d = printer();
  d.drivers = {0};
  m().devices = {d};
  std::stop_source ending;
  // The stop is requested before the call, so the transfer must not be submitted at all: 0 of 10
  // bytes, no bulk line, and the driver bound at the end as it was at the start.
  ending.request_stop();
  EXPECT_EQ(
      print_to_usb(kVendor, kProduct, job(10), UsbOptions{.stop = ending.get_token()}).error(),
      "Impresion USB cancelada al cerrar el programa: se enviaron 0 de 10 bytes");
  EXPECT_TRUE(lines_starting("bulk").empty());
  EXPECT_TRUE(m().devices[0].received.empty());
  EXPECT_EQ(m().devices[0].drivers, std::set<int>{0});
}

TEST_F(UsbFake, EventWaitThatIsInterruptedKeepsWaitingAndOneThatFailsCancels) {
  // A signal interrupts the wait: the job still goes through whole.
  m().devices = {printer()};
  // These errors are handed to the event waits. LIBUSB_ERROR_INTERRUPTED says nothing about the
  // transfer itself, so the wait is simply repeated.
  m().event_errors = {LIBUSB_ERROR_INTERRUPTED, LIBUSB_ERROR_INTERRUPTED};
  ASSERT_TRUE(print_to_usb(kVendor, kProduct, job(10)).ok());
  EXPECT_EQ(m().devices[0].received, job(10));
  EXPECT_TRUE(lines_starting("cancel").empty());

  // A wait that fails otherwise cancels the transfer, which is then a failed write.
  fake::reset();
  fake::Device stalled = printer();
  // The transfer would not finish by itself here, so the failed wait has to cancel it before its
  // memory can be given back.
  stalled.bulk_hangs = true;
  stalled.hang_accepts = 4;
  m().devices = {stalled};
  m().event_errors = {LIBUSB_ERROR_NO_MEM};
  // The message describes the write as failed and does not pass on the wait's own "Insufficient
  // memory". The 4 bytes already accepted do not turn it into an incomplete job either.
  EXPECT_EQ(print_to_usb(kVendor, kProduct, job(10)).error(),
            "Error escribiendo en USB: Input/Output Error");
  EXPECT_THAT(lines_starting("cancel"), ElementsAre("cancel"));
}

// One state of the printer's interface 0 before a listing, with the driver steps expected and the
// interfaces that have a driver afterwards.
struct RestoreCase {
  std::string name;
  std::function<void(fake::Device&)> script;
  std::vector<std::string> steps;  // the driver steps on interface 0, in order
  std::set<int> drivers_after;
};

// A client killed (SIGKILL) during a job left interface 0 without its driver: the next listing
// gives it back, unless another program holds the interface or the platform has no such drivers.
TEST_F(UsbFake, ListingGivesALostPrinterDriverBackWithoutTakingAnInterfaceFromAnotherProgram) {
  // Giving a driver back works by claiming and releasing the interface, as the release attaches
  // the driver. The query comes first, so a bound driver is left alone. When the claim is refused
  // because another program holds the interface, no release follows. If the query is unsupported,
  // not even a claim is tried.
  const std::vector<RestoreCase> table = {
      {"driver lost",
       [](fake::Device&) {},
       {"driver_active 0 0", "claim 0 0", "release 0 0", "attach 0 0"},
       {0}},
      {"driver bound", [](fake::Device& d) { d.drivers = {0}; }, {"driver_active 0 0"}, {0}},
      {"another program holds it",
       [](fake::Device& d) { d.held_elsewhere = {0}; },
       {"driver_active 0 0", "claim 0 0"},
       {}},
      {"no kernel drivers here",
       [](fake::Device& d) { d.driver_query_error = LIBUSB_ERROR_NOT_SUPPORTED; },
       {"driver_active 0 0"},
       {}},
      {"device cannot be opened",
       [](fake::Device& d) { d.open_error = LIBUSB_ERROR_ACCESS; },
       {},
       {}},
  };
  for (const auto& c : table) {
    fake::reset();
    fake::Device d = printer();
    c.script(d);
    m().devices = {keyboard(), d};
    auto printers = discover_usb_printers();
    ASSERT_TRUE(printers.ok()) << c.name;
    // Restoring the driver is a side task: the printer is listed in each of these cases, even when
    // it cannot be opened.
    ASSERT_EQ(printers->size(), 1u) << c.name;
    std::vector<std::string> steps;
    for (const auto& line : fake::log_copy()) {
      for (const char* prefix : {"driver_active", "claim", "release", "attach"}) {
        if (line.rfind(prefix, 0) == 0) steps.push_back(line);
      }
    }
    std::vector<std::string> expected;
    // The table writes its steps for device 0, but the keyboard holds that place. The last three
    // characters "0 0" are replaced, so "claim 0 0" becomes "claim 1 0". This relies on device and
    // interface numbers of one digit.
    for (const auto& step : c.steps) expected.push_back(step.substr(0, step.size() - 3) + "1 0");
    EXPECT_EQ(steps, expected) << c.name;
    EXPECT_EQ(m().devices[1].drivers, c.drivers_after) << c.name;
    EXPECT_TRUE(m().devices[0].drivers.empty()) << c.name;  // the keyboard is never touched
  }
}

TEST_F(UsbFake, JobGivesTheDriverBackToTheOtherPrinterInterfaces) {
  // Two printer interfaces; the job uses 0, interface 1 lost its driver to a killed client.
  fake::Device d = device(kVendor, kProduct,
                          {{{0, 0, 7, {kBulkOut}}}, {{1, 0, 3, {}}}, {{2, 0, 7, {kBulkOut}}}});
  // Only interface 0 starts with a driver. Interface 2 is the other one of class 7; interface 1 is
  // class 3.
  d.drivers = {0};
  m().devices = {d};
  ASSERT_TRUE(print_to_usb(kVendor, kProduct, job(3)).ok());
  // Interface 0 gets its driver back through the job's own release and interface 2 through the
  // restoring step. Interface 1 has no driver either, but it is not a printer interface and stays
  // as it was.
  EXPECT_EQ(m().devices[0].drivers, (std::set<int>{0, 2}));
  // The interface the job uses is not queried, since its release already takes care of the driver.
  EXPECT_THAT(lines_starting("driver_active"), ElementsAre("driver_active 0 2"));
  // The other interface is claimed before the job's own, so the restoring is done before the
  // transfer starts.
  EXPECT_THAT(lines_starting("claim"), ElementsAre("claim 0 2", "claim 0 0"));
}

}  // namespace
}  // namespace norvo::printing
