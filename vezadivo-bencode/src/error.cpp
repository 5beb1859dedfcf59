// Text forms of the bencode reader's error.
#include "vezadivo_bencode/error.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vezadivo_bencode/utf8.hpp"

namespace vezadivo::bencode {

// Turns a reader error into one line of text: the dictionary keys around the fault, each quoted
// and joined by arrows, then a colon and the message of its kind.
std::string ErrorKind::display() const {
  if (const auto* other = std::get_if<Other>(&value)) return other->message;
  return fmt::format("{} is not supported by bencode", std::get<NotSupported>(value).name);
}

std::string Error::display() const {
  std::string out;
  for (std::size_t i = 0; i < context.field_stack.size(); ++i) {
    if (i > 0) out += " -> ";
    out += '"';
    out += context.field_stack[i];
    out += '"';
  }
  if (!out.empty()) out += ": ";
  out += kind.display();
  return out;
}

std::string render_key(std::string_view key) {
  if (key.empty()) return {};
  // Zeros are tested before UTF-8, since NUL bytes are valid UTF-8 and the key would otherwise be
  // returned raw.
  if (std::all_of(key.begin(), key.end(), [](char c) { return c == '\0'; })) {
    return fmt::format("<{} bytes, all zeroes>", key.size());
  }
  if (!check_utf8(key)) return std::string(key);
  if (key.size() > 20) return fmt::format("<{} bytes>", key.size());
  // Short binary keys are shown in hex: the two bytes ff 01 give `<2 bytes, 0xff01>`.
  std::string out = fmt::format("<{} bytes, 0x", key.size());
  for (char c : key) fmt::format_to(std::back_inserter(out), "{:02x}", static_cast<unsigned char>(c));
  out += '>';
  return out;
}

}  // namespace vezadivo::bencode
