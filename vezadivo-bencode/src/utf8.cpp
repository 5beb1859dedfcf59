// UTF-8 validation with the fault position and length.
#include "vezadivo_bencode/utf8.hpp"

#include <fmt/format.h>

namespace vezadivo::bencode {

// Finds the first place where bytes stop being UTF-8, words it for messages, and can replace the
// faults. check_utf8 gives the position and length of one fault, and lossy_utf8 calls it again on
// the rest after each one. An empty length means that the input ended inside a sequence.
std::string Utf8Error::display() const {
  if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> check_utf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = p[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
    } else {
      // Stray continuation bytes land here, as do C0 and C1, which could only start overlong
      // forms, and F5 upwards, which would pass U+10FFFF.
      return Utf8Error{i, 1};
    }
    // The second byte's range also shuts out overlong forms, surrogates and values past U+10FFFF.
    unsigned lo = 0x80;
    unsigned hi = 0xBF;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
    if (i + 1 >= n) return Utf8Error{i, std::nullopt};
    if (p[i + 1] < lo || p[i + 1] > hi) return Utf8Error{i, 1};
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return Utf8Error{i, std::nullopt};
      // Only the k bytes that fitted are at fault, so E2 82 41 gives length 2 and the 41 is read
      // afresh.
      if ((p[i + k] & 0xC0) != 0x80) return Utf8Error{i, static_cast<std::uint8_t>(k)};
    }
    i += width;
  }
  return std::nullopt;
}

std::string lossy_utf8(std::string_view in) {
  std::string out;
  for (;;) {
    const auto fault = check_utf8(in);
    if (!fault) {
      out += in;
      return out;
    }
    out += in.substr(0, fault->valid_up_to);
    out += "\xEF\xBF\xBD";
    if (!fault->error_len) return out;
    // error_len is at least 1, so each round shortens the input and the loop ends.
    in.remove_prefix(fault->valid_up_to + *fault->error_len);
  }
}

}  // namespace vezadivo::bencode
