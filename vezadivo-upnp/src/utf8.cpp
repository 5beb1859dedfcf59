// UTF-8 checks, repair and escapes for gateway input.
#include "utf8.hpp"

#include <fmt/format.h>

namespace vezadivo::upnp::detail {
namespace {

// The length of the well-formed sequence that the text starts with, or 0 with `bad` set to the
// length of the maximal ill-formed subpart there (at least 1). The text is not empty.
std::size_t utf8_sequence_at(std::string_view text, std::size_t& bad) {
  // The cast matters where char is signed: a byte such as 0xE2 would otherwise be negative and
  // pass the ASCII test below.
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return 1;
  std::size_t trailing = 0;
  // These bounds narrow the second byte alone, since that is where overlong forms, surrogates and
  // values past the last code point show. Later bytes may be anything from 0x80 to 0xBF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
  } else if (lead == 0xE0) {
    trailing = 2;
    low = 0xA0;  // no overlong forms
  } else if (lead == 0xED) {
    trailing = 2;
    high = 0x9F;  // no surrogates
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    trailing = 2;
  } else if (lead == 0xF0) {
    trailing = 3;
    low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    trailing = 3;
  } else if (lead == 0xF4) {
    trailing = 3;
    high = 0x8F;  // nothing past U+10FFFF
  } else {
    // Bytes 0x80 to 0xBF cannot start a sequence, 0xC0 and 0xC1 could only spell ASCII in two
    // bytes, and nothing is encoded with 0xF5 or above.
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= trailing; ++k) {
    if (k >= text.size()) {
      bad = k;
      return 0;
    }
    const auto byte = static_cast<unsigned char>(text[k]);
    const unsigned char lo = k == 1 ? low : 0x80;
    const unsigned char hi = k == 1 ? high : 0xBF;
    if (byte < lo || byte > hi) {
      // The offending byte is not counted, so the caller looks at it again as a possible lead. For
      // E2 82 41 the check fails at k = 2, bad is 2, and the 41 is then read as "A".
      bad = k;
      return 0;
    }
  }
  return trailing + 1;
}

}  // namespace

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t bad = 0;
    const std::size_t length = utf8_sequence_at(text.substr(at), bad);
    // This is the offset of the sequence's lead, not of the byte that broke it: "a" followed by E2
    // 82 gives 1.
    if (length == 0) return at;
    at += length;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t length = utf8_sequence_at(bytes.substr(at), bad);
    if (length == 0) {
      // One replacement character stands for the whole subpart, so E2 82 becomes one, while FF FF
      // becomes two. A single bad byte grows to three, so the output can outgrow what was
      // reserved.
      out += "\xEF\xBF\xBD";
      at += bad;
    } else {
      out += bytes.substr(at, length);
      at += length;
    }
  }
  return out;
}

std::string escaped_bytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out += '"';
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t length = utf8_sequence_at(bytes.substr(at), bad);
    if (length == 0) {
      for (std::size_t k = 0; k < bad; ++k) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(static_cast<unsigned char>(bytes[at + k])));
      }
      at += bad;
      continue;
    }
    // Longer well-formed sequences stay readable in the log. Past this point the byte is ASCII, so
    // the switch needs no case for high bytes.
    if (length > 1) {
      out += bytes.substr(at, length);
      at += length;
      continue;
    }
    const char c = bytes[at++];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace vezadivo::upnp::detail
