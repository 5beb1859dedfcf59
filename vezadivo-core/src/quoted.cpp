// Quoted text for messages.
#include "vezadivo_core/quoted.hpp"

#include <fmt/format.h>

namespace vezadivo::core {

// Puts text in double quotes and escapes quotes, backslashes and ASCII control characters, so that
// line breaks cannot split a message; a control without a short form is written in hex, and bytes
// from 0x80 up pass unchanged.
std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += R"(\")"; break;
      case '\\': out += R"(\\)"; break;
      case '\0': out += R"(\0)"; break;
      case '\t': out += R"(\t)"; break;
      case '\n': out += R"(\n)"; break;
      case '\r': out += R"(\r)"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace vezadivo::core
