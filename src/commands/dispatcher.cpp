/*
 * Maps command names to typed handlers and runs one call. A static table pairs each name with a
 * tuple of binders and a lambda. A lookup finds the row, the binders turn payload members into C++
 * values from left to right, and the lambda passes those values to the printing or storage code,
 * whose result or error becomes the shell reply. The same tuple also yields the check-only binding
 * and the argument listing, so the three come from one definition. The table is built on first use
 * and stays constant after that.
 */
#include "commands/dispatcher.hpp"

#include <array>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "commands/binding.hpp"
#include "commands/storage.hpp"
#include "services/printing/usb.hpp"

namespace norvo::commands {
namespace {

using Json = nlohmann::ordered_json;

// What a handler sees besides its bound arguments.
struct Call {
  // These members are references, so a Call must not outlive the dispatch that builds it on its
  // stack.
  shell::AppHandle& app;
  const Payload& payload;
  const printing::PrintOptions& options;
};

// One row of the command table: the name, the whole binding-and-run step, the same binding
// with nothing run (a failure reply, or success with null once every argument is bound), and the
// arguments it binds.
struct Command {
  // A view, not a copy: the text must live as long as the table, which the string literals in
  // command_table() do.
  std::string_view name;
  std::function<shell::Reply(Call&)> run;
  std::function<shell::Reply(const Payload&)> bind;
  std::vector<ArgumentInfo> arguments;
};

// The JSON each argument kind accepts, as the reference words it; a kind without one does not
// compile.
constexpr std::string_view type_name(kind::Text) {
  return "string";
}
constexpr std::string_view type_name(kind::U16) {
  return "integer 0-65535";
}
constexpr std::string_view type_name(kind::U32) {
  return "integer 0-4294967295";
}
constexpr std::string_view type_name(kind::ByteList) {
  return "array of integers 0-255";
}
constexpr std::string_view type_name(kind::TicketLineList) {
  return "array of `TicketLine`";
}
constexpr std::string_view type_name(kind::CodePageName) {
  return "string";
}
// Optional<U16> gives the same words as U16; that the argument may be left out is told by the flag
// add_arguments stores beside the type.
template <class Inner>
constexpr std::string_view type_name(kind::Optional<Inner>) {
  return type_name(Inner{});
}

// The arguments a binder reads, in binding order.
template <class K>
void add_arguments(std::vector<ArgumentInfo>& out, const Arg<K>& arg) {
  out.push_back({arg.key, type_name(K{}), K::optional});
}
// A printer target is one binder but several payload members, so it adds six entries, or four when
// usb_ids is false. The listing promises binding order, so a change to PrinterTargetArg::bind has
// to be mirrored here.
void add_arguments(std::vector<ArgumentInfo>& out, const PrinterTargetArg& target) {
  add_arguments(out, target.type);
  add_arguments(out, target.address);
  add_arguments(out, target.port);
  if (target.usb_ids) {
    add_arguments(out, target.vendor_id);
    add_arguments(out, target.product_id);
  }
  add_arguments(out, target.name);
}

shell::Reply to_reply(Result<Json> result) {
  if (!result) return shell::Reply::failure(result.error());
  return shell::Reply::success(std::move(result).value());
}

// Binds args[I..] in order, stopping at the first failure, then hands the values to `done`.
template <std::size_t I, class Args, class Done, class... Bound>
shell::Reply bind_in_order(std::string_view name, const Args& args, const Payload& payload,
                           const Done& done, Bound&&... bound) {
  if constexpr (I == std::tuple_size_v<Args>) {
    return done(std::forward<Bound>(bound)...);
  } else {
    auto value = std::get<I>(args).bind(payload, name);
    if (!value) return shell::Reply::failure(value.error());
    // Each value belongs to the frame that bound it. The calls nest, so the earlier values are
    // still alive when done finally receives them.
    return bind_in_order<I + 1>(name, args, payload, done, std::forward<Bound>(bound)...,
                                std::move(value).value());
  }
}

// Builds one table row from a name, its binders and its handler. The handler takes the Call first,
// then one parameter per binder in tuple order; a mismatch in count or type does not compile.
template <class Handler, class... Binders>
Command command(std::string_view name, std::tuple<Binders...> args, Handler handler) {
  // Captured by copy because the closure is kept in the table long after this function returns.
  // The inner lambda can capture by reference, since bind_in_order finishes before run does.
  auto run = [name, args, handler](Call& call) {
    return bind_in_order<0>(name, args, call.payload, [&](auto&&... bound) {
      return to_reply(handler(call, std::forward<decltype(bound)>(bound)...));
    });
  };
  auto bind = [name, args](const Payload& payload) {
    return bind_in_order<0>(name, args, payload,
                            [](auto&&...) { return shell::Reply::success(nullptr); });
  };
  std::vector<ArgumentInfo> arguments;
  // The comma fold evaluates left to right, which keeps the list in tuple order; an empty tuple
  // leaves it empty.
  std::apply([&arguments](const auto&... binder) { (add_arguments(arguments, binder), ...); },
             args);
  return Command{name, run, bind, std::move(arguments)};
}

Result<Json> text_reply(Result<std::string> text) {
  if (!text) return std::move(text).take_error();
  return Json(std::move(text).value());
}

Result<Json> null_reply(Result<void> done) {
  if (!done) return std::move(done).take_error();
  return Json(nullptr);
}

// Sized by the compiler: the table has exactly the rows written below.
const auto& command_table() {
  using std::tuple;
  // A function-local static is initialised once, even with concurrent first calls, and its rows
  // never move, so pointers and views into it stay valid. std::array deduces its size because each
  // row has the same type, Command.
  static const std::array table{
      command("ping", tuple{}, [](Call&) -> Result<Json> { return Json("pong"); }),
      command("exit_app", tuple{},
              [](Call& call) -> Result<Json> {
                call.app.exit(0);
                return Json(nullptr);
              }),
      command("backup_webview_storage", tuple{text("data")},
              [](Call& call, std::string data) {
                return null_reply(backup_webview_storage(call.app, data));
              }),
      command("get_webview_storage_backup", tuple{},
              [](Call& call) -> Result<Json> {
                auto stored = get_webview_storage_backup(call.app);
                if (!stored) return std::move(stored).take_error();
                // Two layers are unwrapped here: the first star opens the Result, the second the
                // optional. Nothing stored becomes null, while a stored empty text becomes an
                // empty JSON string, so the page can tell them apart.
                return *stored ? Json(std::move(**stored)) : Json(nullptr);
              }),
      command("clear_webview_storage_backup", tuple{},
              [](Call& call) { return null_reply(clear_webview_storage_backup(call.app)); }),
      command("print_ticket",
              tuple{printer_target(), ticket_lines("lines"), optional_code_page("codepage")},
              [](Call& call, auto... args) {
                // The pack expands in tuple order (printer, lines, code page), with the options
                // last. Reordering the binders above therefore changes which parameter each value
                // reaches.
                return text_reply(printing::print_ticket(std::move(args)..., call.options));
              }),
      command("print_raw",
              tuple{printer_target(), byte_list("data"), optional_text("logoUrl"),
                    optional_u32("logoMaxWidthPx")},
              [](Call& call, auto... args) {
                return text_reply(printing::print_raw(std::move(args)..., call.options));
              }),
      command("list_usb_printers_cmd", tuple{},
              [](Call&) -> Result<Json> {
                auto printers = printing::discover_usb_printers();
                if (!printers) return std::move(printers).take_error();
                // Starts as an explicit array so that finding no printers replies with [] and not
                // null.
                Json list = Json::array();
                for (const auto& info : *printers) list.push_back(printing::to_json(info));
                return list;
              }),
      command("list_system_printers", tuple{},
              [](Call& call) -> Result<Json> {
                Json list = Json::array();
                // Unlike the USB listing, this call returns the queues directly, so there is no
                // error to turn into a failure reply.
                for (const auto& queue : printing::list_system_printers(call.options.system)) {
                  list.push_back(printing::to_json(queue));
                }
                return list;
              }),
      command("system_print_job", tuple{u32("jobId")},
              [](Call& call, std::uint32_t id) -> Result<Json> {
                return printing::system_print_job(id, call.options.system);
              }),
      command("test_printer", tuple{printer_target_without_ids()},
              [](Call& call, printing::PrinterTarget printer) {
                return text_reply(printing::test_printer(std::move(printer), call.options));
              }),
      command("printer_status", tuple{printer_target()},
              [](Call& call, printing::PrinterTarget printer) -> Result<Json> {
                auto status = printing::printer_status(std::move(printer), call.options);
                if (!status) return std::move(status).take_error();
                return printing::to_json(*status);
              }),
  };
  return table;
}

// Compares names exactly, case included, and returns a pointer into the static table, or null for
// an unknown name. Callers turn that null into nullopt, which keeps an unknown command distinct
// from one that failed.
const Command* find_command(std::string_view name) {
  for (const Command& entry : command_table()) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace

const std::vector<std::string_view>& command_names() {
  // Built once from the table; the views refer to the same literals as the rows.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const Command& entry : command_table()) out.push_back(entry.name);
    return out;
  }();
  return names;
}

std::optional<shell::Reply> bind_arguments(std::string_view command, const Payload& payload) {
  const Command* entry = find_command(command);
  if (entry == nullptr) return std::nullopt;
  return entry->bind(payload);
}

std::optional<std::vector<ArgumentInfo>> command_arguments(std::string_view command) {
  const Command* entry = find_command(command);
  if (entry == nullptr) return std::nullopt;
  // Returns a copy, so the caller may change its list without touching the table.
  return entry->arguments;
}

std::optional<shell::Reply> dispatch(shell::AppHandle& app, const shell::InvokeCall& call,
                                     const printing::PrintOptions& options) {
  const Command* entry = find_command(call.command);
  if (entry == nullptr) return std::nullopt;
  Call context{app, call.payload, options};
  try {
    // Binding and handler both run inside the try, so running out of memory while decoding a large
    // payload is answered in the same way. Other exception types pass through to the caller.
    return entry->run(context);
  } catch (const std::bad_alloc&) {
    // One call that needs more memory than the system gives fails alone; the client goes on.
    return shell::Reply::failure("Memoria insuficiente para " + std::string(call.command));
  }
}

}  // namespace norvo::commands
