/*
 * Recognises the parts of a large page call and joins them, window by window, until the whole
 * message can go to handle_message. read_part checks and splits one message; take then works on
 * the calling window's entry in by_window_. Part 0 opens that entry and later parts must continue
 * it in order. A failure leaves the window without an entry, so the call has to begin again at
 * index 0.
 */
#include "shell/message_parts.hpp"

#include <sys/mman.h>

#include <new>
#include <utility>

#include "shell/json_reader.hpp"
#include "shell/payload.hpp"

namespace norvo::shell {
namespace {

// A header is short: a longer first line is no header.
constexpr std::size_t kMaxHeader = 512;

/// True when `size` more bytes of address space can be had now (taken and given back at once;
/// nothing is touched, so nothing is committed).
bool address_space_free(std::size_t size) {
  // mmap refuses a length of zero, so a room of zero is answered here.
  if (size == 0) return true;
  void* p = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  ::munmap(p, size);
  return true;
}

// Gives nullopt for a missing member and for a number not typed Unsigned, such as -1 or 1.5.
std::optional<std::size_t> whole_number(const std::optional<JsonValue>& value) {
  if (!value || value->type() != JsonValue::Type::Number) return std::nullopt;
  const JsonNumber n = value->number();
  if (n.type != JsonNumber::Type::Unsigned) return std::nullopt;
  return static_cast<std::size_t>(n.u);
}

}  // namespace

std::optional<MessagePart> read_part(std::string_view message) {
  const std::size_t line_end = message.substr(0, kMaxHeader).find('\n');
  if (line_end == std::string_view::npos) return std::nullopt;
  const std::string_view header = message.substr(0, line_end);
  // JsonValue relies on checked text, so this comes first; depth 1 admits a flat object and
  // nothing nested in it.
  if (!check_json(header, 1)) return std::nullopt;
  const JsonValue object = JsonValue::of_text(header);
  if (!object.is_object()) return std::nullopt;
  const auto key = object.find("key");
  const auto id = object.find("part");
  const auto index = whole_number(object.find("index"));
  const auto bytes = whole_number(object.find("bytes"));
  const auto last = object.find("last");
  if (!key || !key->is_string() || !id || !id->is_string() || !index || !bytes || !last ||
      last->type() != JsonValue::Type::Boolean) {
    return std::nullopt;
  }
  // The text stays a view into `message`, which must outlive the part.
  return MessagePart{key->string(), id->string(),    *index,
                     *bytes,        last->boolean(), message.substr(line_end + 1)};
}

std::optional<std::string> MessageParts::take(const MessagePart& part, const CallSource& source,
                                              const CallTarget& target,
                                              const BridgeLimits& limits) {
  const auto larger = [&] {
    return unreadable_reply("larger than " + std::to_string(limits.max_bytes) + " bytes");
  };
  const auto no_memory = [] { return unreadable_reply("not enough memory to read it"); };
  auto it = by_window_.find(source.window_label);
  if (part.index == 0) {
    // A window's new large call replaces one left unfinished (its document is gone).
    if (it != by_window_.end()) by_window_.erase(it);
    if (part.bytes > limits.max_bytes) return larger();
    try {
      Joined joined{part.id, 0, {}};
      joined.text.reserve(part.bytes);
      // Probed while the buffer is held, so the room is what remains beside it; on refusal the
      // return frees the buffer.
      if (!address_space_free(room_)) return no_memory();
      it = by_window_.emplace(source.window_label, std::move(joined)).first;
    } catch (const std::bad_alloc&) {
      return no_memory();
    }
  } else if (it == by_window_.end() || it->second.id != part.id || it->second.next != part.index) {
    if (it != by_window_.end()) by_window_.erase(it);
    return unreadable_reply("a part out of order");
  }
  Joined& joined = it->second;
  // The header's `bytes` is only a claim, so the real size is tested at each part: with a limit of
  // 100, 60 joined and 50 arriving end the call.
  if (joined.text.size() + part.text.size() > limits.max_bytes) {
    by_window_.erase(it);
    return larger();
  }
  try {
    joined.text.append(part.text);
  } catch (const std::bad_alloc&) {
    by_window_.erase(it);
    return no_memory();
  }
  ++joined.next;
  if (!part.last) return std::string(kNextPart);
  // `joined` refers into the map entry, so the text is moved out before the erase.
  const std::string whole = std::move(joined.text);
  by_window_.erase(it);
  return handle_message(whole, source, target, limits);
}

}  // namespace norvo::shell
