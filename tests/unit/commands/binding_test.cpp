// Argument binding and reply shapes of every command, through dispatch.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "commands/binding.hpp"
#include "commands/dispatcher.hpp"
#include "fake_app.hpp"
#include "test_support.hpp"

namespace norvo::commands {
namespace {

using test::FakeApp;
using testing::TempDir;

// Sends commands through dispatch against a FakeApp and checks both how arguments are bound and
// how the reply is worded. kCases holds one call per row; the first test turns a row into an
// InvokeCall, through json_call or by hand for a bytes payload, and compares the success flag and
// the reply. The other Dispatch tests cover name lookup, the command list and exit_app, whose
// effect shows in the app's exit_codes. The Binding tests leave dispatch out and call bind on
// single argument kinds, so that they can look at the bound value itself.
constexpr const char* kBytes = nullptr;  // the call carries a raw bytes payload

// One call and its expected outcome. The reply is parsed as JSON, so an expected text needs its
// own quotes inside the raw string, as in R"("pong")". An error is a JSON string too, which is why
// ok has to be checked separately.
struct Case {
  const char* command;
  const char* payload;  // JSON text, or kBytes
  bool ok;
  const char* reply;  // expected reply value as JSON text
};

// An error that begins with "invalid args" comes from binding; other errors come from the command
// after binding succeeded. A row with printerType x uses this: "Tipo desconocido" proves that all
// its arguments were accepted. With logoMaxWidthPx 4294967295 the row gets that reply, while
// 4294967296, one past the u32 range, gets the binding error. Where two arguments are bad, the
// binding order decides: lines [5] with codepage 19 reports lines. Changing the order in which a
// command binds its arguments therefore changes the replies expected here.
const Case kCases[] = {
    // ping reads nothing: any payload, also bytes.
    {"ping", "{}", true, R"("pong")"},
    {"ping", R"({"app":1,"extra":[1,2]})", true, R"("pong")"},
    {"ping", "[1,2]", true, R"("pong")"},
    {"ping", "null", true, R"("pong")"},
    {"ping", kBytes, true, R"("pong")"},
    {"list_usb_printers_cmd", "{}", true, "[]"},
    {"list_usb_printers_cmd", kBytes, true, "[]"},
    {"get_webview_storage_backup", "{}", true, "null"},
    {"clear_webview_storage_backup", kBytes, true, "null"},

    // text
    {"backup_webview_storage", "{}", false,
     R"("invalid args `data` for command `backup_webview_storage`: command backup_webview_storage missing required key data")"},
    {"backup_webview_storage", R"(["data"])", false,
     R"("invalid args `data` for command `backup_webview_storage`: command backup_webview_storage missing required key data")"},
    {"backup_webview_storage", R"({"data":null})", false,
     R"("invalid args `data` for command `backup_webview_storage`: invalid type: null, expected a string")"},
    {"backup_webview_storage", R"({"data":5})", false,
     R"("invalid args `data` for command `backup_webview_storage`: invalid type: integer `5`, expected a string")"},
    {"backup_webview_storage", R"({"data":{"a":1}})", false,
     R"("invalid args `data` for command `backup_webview_storage`: invalid type: map, expected a string")"},
    {"backup_webview_storage", kBytes, false,
     R"("invalid args `data` for command `backup_webview_storage`: command backup_webview_storage expected a value for key data but the IPC call used a bytes payload")"},
    {"backup_webview_storage", R"({"app":"x","Data":1,"data":"ok"})", true, "null"},
    {"print_ticket", R"({"printerType":5})", false,
     R"("invalid args `printerType` for command `print_ticket`: invalid type: integer `5`, expected a string")"},

    {"print_ticket", R"({"printerType":"system","address":"","port":0,"printerName":5,"lines":[]})",
     false,
     R"("invalid args `printerName` for command `print_ticket`: invalid type: integer `5`, expected a string")"},
    {"test_printer", R"({"printerType":"system","address":"","port":0,"printerName":null})", false,
     R"("printerName requerido para impresora del sistema")"},
    {"system_print_job", "{}", false,
     R"("invalid args `jobId` for command `system_print_job`: command system_print_job missing required key jobId")"},
    {"system_print_job", R"({"jobId":-1})", false,
     R"("invalid args `jobId` for command `system_print_job`: invalid value: integer `-1`, expected u32")"},
    {"system_print_job", R"({"jobId":"7"})", false,
     R"("invalid args `jobId` for command `system_print_job`: invalid type: string \"7\", expected u32")"},

    // u16
    {"print_ticket", R"({"printerType":"usb","address":"","lines":[]})", false,
     R"("invalid args `port` for command `print_ticket`: command print_ticket missing required key port")"},
    {"print_ticket", R"({"printerType":"usb","address":"","port":0,"lines":[]})", false,
     R"("vendor_id requerido para impresion USB")"},
    {"print_ticket", R"({"printerType":"x","address":"","port":65535,"lines":[]})", false,
     R"("Tipo desconocido: 'x'. Usa 'network' o 'usb'")"},
    {"print_ticket", R"({"printerType":"network","address":"a","port":70000,"lines":[]})", false,
     R"("invalid args `port` for command `print_ticket`: invalid value: integer `70000`, expected u16")"},
    {"print_ticket", R"({"printerType":"network","address":"a","port":-1,"lines":[]})", false,
     R"("invalid args `port` for command `print_ticket`: invalid value: integer `-1`, expected u16")"},
    {"test_printer", R"({"printerType":"network","address":"a","port":9100.0})", false,
     R"("invalid args `port` for command `test_printer`: invalid type: floating point `9100.0`, expected u16")"},
    {"test_printer", R"({"printerType":"network","address":"a","port":1e3})", false,
     R"("invalid args `port` for command `test_printer`: invalid type: floating point `1000.0`, expected u16")"},
    {"test_printer", R"({"printerType":"network","address":"a","port":"9100"})", false,
     R"("invalid args `port` for command `test_printer`: invalid type: string \"9100\", expected u16")"},
    {"test_printer", R"({"printerType":"network","address":"a","port":null})", false,
     R"("invalid args `port` for command `test_printer`: invalid type: null, expected u16")"},

    // optional u16
    {"print_ticket", R"({"printerType":"usb","address":"","port":0,"vendorId":null,"lines":[]})",
     false, R"("vendor_id requerido para impresion USB")"},
    {"print_ticket", R"({"printerType":"usb","address":"","port":0,"vendorId":1208,"lines":[]})",
     false, R"("product_id requerido para impresion USB")"},
    {"print_ticket", R"({"printerType":"usb","address":"","port":0,"vendorId":"04b8","lines":[]})",
     false,
     R"("invalid args `vendorId` for command `print_ticket`: invalid type: string \"04b8\", expected u16")"},
    {"print_ticket",
     R"({"printerType":"usb","address":"","port":0,"vendorId":1,"productId":true,"lines":[]})",
     false,
     R"("invalid args `productId` for command `print_ticket`: invalid type: boolean `true`, expected u16")"},
    {"print_raw", R"({"printerType":"usb","address":"","port":0,"vendorId":65536,"data":[]})",
     false,
     R"("invalid args `vendorId` for command `print_raw`: invalid value: integer `65536`, expected u16")"},

    // ticket line list
    {"print_ticket", R"({"printerType":"network","address":"a","port":1})", false,
     R"("invalid args `lines` for command `print_ticket`: command print_ticket missing required key lines")"},
    {"print_ticket", R"({"printerType":"network","address":"a","port":1,"lines":"Hola"})", false,
     R"("invalid args `lines` for command `print_ticket`: invalid type: string \"Hola\", expected a sequence")"},
    {"print_ticket", R"({"printerType":"network","address":"a","port":1,"lines":{"text":"a"}})",
     false,
     R"("invalid args `lines` for command `print_ticket`: invalid type: map, expected a sequence")"},
    {"print_ticket", R"({"printerType":"network","address":"a","port":1,"lines":[{"bold":true}]})",
     false, R"("invalid args `lines` for command `print_ticket`: missing field `text`")"},
    {"print_ticket", R"({"printerType":"network","address":"a","port":1,"lines":[5]})", false,
     R"("invalid args `lines` for command `print_ticket`: invalid type: integer `5`, expected struct TicketLine")"},

    // byte list, optional text, optional u32
    {"print_raw", R"({"printerType":"network","address":"a","port":1,"data":"G0A="})", false,
     R"("invalid args `data` for command `print_raw`: invalid type: string \"G0A=\", expected a sequence")"},
    {"print_raw", R"({"printerType":"network","address":"a","port":1,"data":[27,256]})", false,
     R"("invalid args `data` for command `print_raw`: invalid value: integer `256`, expected u8")"},
    {"print_raw", R"({"printerType":"network","address":"a","port":1,"data":[27,-1]})", false,
     R"("invalid args `data` for command `print_raw`: invalid value: integer `-1`, expected u8")"},
    {"print_raw", R"({"printerType":"network","address":"a","port":1,"data":[1.0]})", false,
     R"("invalid args `data` for command `print_raw`: invalid type: floating point `1.0`, expected u8")"},
    {"print_raw", R"({"printerType":"serial","address":"a","port":1,"data":[]})", false,
     R"("Tipo desconocido: 'serial'. Usa 'network' o 'usb'")"},
    {"print_raw", R"({"printerType":"x","address":"a","port":1,"data":[0,255],"logoUrl":null})",
     false, R"("Tipo desconocido: 'x'. Usa 'network' o 'usb'")"},
    {"print_raw", R"({"printerType":"x","address":"a","port":1,"data":[],"logoUrl":""})", false,
     R"("Tipo desconocido: 'x'. Usa 'network' o 'usb'")"},
    {"print_raw", R"({"printerType":"x","address":"a","port":1,"data":[],"logoUrl":5})", false,
     R"("invalid args `logoUrl` for command `print_raw`: invalid type: integer `5`, expected a string")"},
    {"print_raw",
     R"({"printerType":"x","address":"a","port":1,"data":[],"logoMaxWidthPx":4294967295})", false,
     R"("Tipo desconocido: 'x'. Usa 'network' o 'usb'")"},
    {"print_raw",
     R"({"printerType":"x","address":"a","port":1,"data":[],"logoMaxWidthPx":4294967296})", false,
     R"("invalid args `logoMaxWidthPx` for command `print_raw`: invalid value: integer `4294967296`, expected u32")"},
    {"print_raw", R"({"printerType":"x","address":"a","port":1,"data":[],"logoMaxWidthPx":-5})",
     false,
     R"("invalid args `logoMaxWidthPx` for command `print_raw`: invalid value: integer `-5`, expected u32")"},

    // optional code table: absent or null binds as none; a name must be one of the tables
    {"print_ticket", R"({"printerType":"x","address":"a","port":1,"lines":[],"codepage":null})",
     false, R"("Tipo desconocido: 'x'. Usa 'network' o 'usb'")"},
    {"print_ticket", R"({"printerType":"x","address":"a","port":1,"lines":[],"codepage":"PC858"})",
     false, R"("Tipo desconocido: 'x'. Usa 'network' o 'usb'")"},
    {"print_ticket", R"({"printerType":"x","address":"a","port":1,"lines":[],"codepage":"pc858"})",
     false,
     R"("invalid args `codepage` for command `print_ticket`: invalid value: string \"pc858\", expected one of PC437, PC850, PC858, PC860, PC863, PC865, WPC1252, UTF-8")"},
    {"print_ticket", R"({"printerType":"x","address":"a","port":1,"lines":[],"codepage":19})",
     false,
     R"("invalid args `codepage` for command `print_ticket`: invalid type: integer `19`, expected one of PC437, PC850, PC858, PC860, PC863, PC865, WPC1252, UTF-8")"},
    {"print_ticket", R"({"printerType":"x","address":"a","port":1,"lines":[5],"codepage":19})",
     false,
     R"("invalid args `lines` for command `print_ticket`: invalid type: integer `5`, expected struct TicketLine")"},

    // printer_status binds the printer target of print_raw
    {"printer_status", "{}", false,
     R"("invalid args `printerType` for command `printer_status`: command printer_status missing required key printerType")"},
    {"printer_status", R"({"printerType":"usb","address":"","port":0,"vendorId":-1})", false,
     R"("invalid args `vendorId` for command `printer_status`: invalid value: integer `-1`, expected u16")"},
    {"printer_status", R"({"printerType":"usb","address":"","port":0})", false,
     R"("vendor_id requerido para impresion USB")"},
    {"printer_status", R"({"printerType":"usb","address":"","port":0,"vendorId":1})", false,
     R"("product_id requerido para impresion USB")"},
    {"printer_status", R"({"printerType":"Network","address":"","port":0})", false,
     R"("Tipo desconocido: 'Network'. Usa 'network' o 'usb'")"},
    {"printer_status", R"({"printerType":"network","address":"printer.local","port":9100})", false,
     R"("Direccion invalida 'printer.local:9100': invalid socket address syntax")"},
    {"printer_status", kBytes, false,
     R"("invalid args `printerType` for command `printer_status`: command printer_status expected a value for key printerType but the IPC call used a bytes payload")"},

    // only the first failing argument is reported; extra members are ignored
    {"print_ticket", "{}", false,
     R"("invalid args `printerType` for command `print_ticket`: command print_ticket missing required key printerType")"},
    {"print_raw", R"({"printerType":"usb"})", false,
     R"("invalid args `address` for command `print_raw`: command print_raw missing required key address")"},
    {"test_printer", "[]", false,
     R"("invalid args `printerType` for command `test_printer`: command test_printer missing required key printerType")"},
    {"print_raw", kBytes, false,
     R"("invalid args `printerType` for command `print_raw`: command print_raw expected a value for key printerType but the IPC call used a bytes payload")"},
    {"test_printer",
     R"({"printerType":"USB","printertype":"network","address":"","port":0,"app":{}})", false,
     R"("Tipo desconocido: 'USB'")"},
};

// Runs the rows of kCases one by one, each with a new directory and a new app, so a row such as
// the successful backup_webview_storage cannot influence the rows after it.
TEST(Dispatch, BindsArgumentsAndWordsReplies) {
  for (const Case& c : kCases) {
    // The trace names the row in a failure message. A bytes row has a null payload pointer, which
    // must not be appended to a std::string, so a fixed word stands in for it.
    SCOPED_TRACE(std::string(c.command) + " " + (c.payload ? c.payload : "<bytes>"));
    // Declared before app, so it is destroyed after it and the directory object outlives the app
    // that was given a path inside it.
    TempDir dir;
    FakeApp app(dir.path() / "data");
    shell::InvokeCall call;
    // This compares pointers, not text: kBytes is null, and a row with JSON text never is. The
    // payload "null" is therefore still JSON and goes through the other branch.
    if (c.payload == kBytes) {
      call.command = c.command;
      // The contents are arbitrary. The expected errors depend on the payload being bytes, and no
      // reply quotes their values.
      call.payload = std::vector<std::uint8_t>{1, 2, 3};
    } else {
      call = testing::json_call(c.command, c.payload);
    }
    auto reply = dispatch(app, call);
    // An empty optional would mean that the command name is unknown, and reply is dereferenced
    // below. A failure here ends the whole test, while the EXPECT checks after it let the
    // remaining rows run.
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->ok, c.ok);
    // Both sides are compared as compact JSON text, so spacing in the expected reply does not
    // matter. The form of a number would: 1 and 1.0 are equal as JSON values in nlohmann but dump
    // differently.
    EXPECT_EQ(reply->value.dump(), nlohmann::ordered_json::parse(c.reply).dump());
    // No row calls exit_app, so a recorded exit code would mean that some other command asked the
    // app to end.
    EXPECT_TRUE(app.exit_codes.empty());
  }
}

// A name that is not in the table gives no reply at all, which differs from a reply with ok false.
// The caller can thus tell an unknown command from one that failed.
TEST(Dispatch, NamesAreExactAndCaseSensitive) {
  FakeApp app;
  // Most of these are close to a real name: other case, a space before or after, camel case for
  // exit_app, or list_usb_printers without its _cmd ending. A lookup that trimmed, folded case or
  // matched prefixes would find one of them.
  for (const char* name : {"Ping", "PING", " ping", "ping ", "print_Ticket", "exitApp", "",
                           "list_usb_printers", "shell:window.is_fullscreen"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(dispatch(app, testing::json_call(name, "{}")).has_value());
  }
  // Checked once after the loop because one app serves all the names; exitApp in particular must
  // not have reached exit_app.
  EXPECT_TRUE(app.exit_codes.empty());
}

// The vector comparison covers order as well as content, so a command added to the table must be
// added to this list at the same position.
TEST(Dispatch, TableNamesAreTheTwelveCommandsAndEachIsFound) {
  const std::vector<std::string_view> expected{"ping",
                                               "exit_app",
                                               "backup_webview_storage",
                                               "get_webview_storage_backup",
                                               "clear_webview_storage_backup",
                                               "print_ticket",
                                               "print_raw",
                                               "list_usb_printers_cmd",
                                               "list_system_printers",
                                               "system_print_job",
                                               "test_printer",
                                               "printer_status"};
  EXPECT_EQ(command_names(), expected);
  for (std::string_view name : command_names()) {
    // has_value tells that the name was found, not that the arguments were bound. With an empty
    // object print_ticket still lacks printerType, as its row in kCases shows, yet it must pass
    // here because the failure lies inside the returned value.
    EXPECT_TRUE(bind_arguments(name, nlohmann::json::object()).has_value()) << name;
  }
}

// Kept apart from kCases because the table test requires that no exit code is recorded.
TEST(Dispatch, ExitAppRequestsExitZeroAndRepliesNull) {
  FakeApp app;
  shell::InvokeCall call;
  call.command = "exit_app";
  // An empty bytes payload is enough: exit_app reads no argument, so nothing can object to the
  // payload not being JSON.
  call.payload = std::vector<std::uint8_t>{};
  auto reply = dispatch(app, call);
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->ok);
  EXPECT_TRUE(reply->value.is_null());
  // Comparing the whole vector checks the number of requests along with the code: a second request
  // would give two entries and fail.
  EXPECT_EQ(app.exit_codes, std::vector<int>{0});
}

// Optional covers a key that is absent from a JSON payload, or null there. A bytes payload has no
// keys to look up, so it is an error for optional arguments just as it is for required ones.
TEST(Binding, BytesPayloadFailsOptionalArgumentsToo) {
  Payload bytes = std::vector<std::uint8_t>{7};
  auto vendor = optional_u16("vendorId").bind(bytes, "print_raw");
  // Must hold before error() is read on the next line, hence ASSERT and not EXPECT.
  ASSERT_FALSE(vendor.ok());
  EXPECT_EQ(vendor.error(),
            "invalid args `vendorId` for command `print_raw`: command print_raw expected a value "
            "for key vendorId but the IPC call used a bytes payload");
  // The contrast to the bytes case: a JSON object without the key binds successfully and yields no
  // value.
  Payload none = nlohmann::json::object();
  auto absent = optional_text("logoUrl").bind(none, "print_raw");
  ASSERT_TRUE(absent.ok());
  // There are two levels here. absent.ok() says that binding worked, and the arrow reaches the
  // bound optional, which must be empty.
  EXPECT_FALSE(absent->has_value());
}

// Checks the accepted ends of the ranges by value; the first values outside them, such as 65536
// for u16 and 256 for a byte, are refused in kCases.
TEST(Binding, KindsAcceptTheirWholeRange) {
  // Wraps parsed JSON as a Payload, the form that bind takes. The command name "c" used below is
  // free to choose, since it is needed only to word an error.
  auto payload = [](const char* text) { return Payload(nlohmann::json::parse(text)); };
  EXPECT_EQ(*u16("p").bind(payload(R"({"p":65535})"), "c"), 65535);
  EXPECT_EQ(*u16("p").bind(payload(R"({"p":0})"), "c"), 0);
  // The first star takes the bound value out of the result and the second takes the number out of
  // the optional. 4294967295 is the largest u32, so the u suffix keeps the comparison unsigned.
  EXPECT_EQ(**optional_u32("w").bind(payload(R"({"w":4294967295})"), "c"), 4294967295u);
  // 0 and 255 are the ends of the byte range, and the order of the list must be kept.
  EXPECT_EQ(*byte_list("d").bind(payload(R"({"d":[0,27,64,255]})"), "c"),
            (std::vector<std::uint8_t>{0, 27, 64, 255}));
  // An empty list is a valid value and must not be treated like a missing key.
  EXPECT_TRUE(byte_list("d").bind(payload(R"({"d":[]})"), "c")->empty());
  // The key occurs twice and the parser keeps the last value, so the empty string gives way to
  // "último". Its accented letter also shows that UTF-8 text comes through unchanged.
  EXPECT_EQ(*text("t").bind(payload(R"({"t":"","t":"último"})"), "c"), "último");
  // An integer made in code (signed storage) binds like a parsed one.
  EXPECT_EQ(*u16("p").bind(Payload(nlohmann::json{{"p", std::int64_t{9100}}}), "c"), 9100);
}

}  // namespace
}  // namespace norvo::commands
