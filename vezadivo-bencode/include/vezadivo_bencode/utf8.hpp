// UTF-8 validation that says where the first fault is, for error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vezadivo::bencode {

// Where a byte sequence stops being UTF-8.
struct Utf8Error {
  // Bytes before the fault that form valid UTF-8.
  std::size_t valid_up_to = 0;
  // Length of the invalid sequence at valid_up_to; empty when the input ends inside a sequence.
  std::optional<std::uint8_t> error_len;

  // "invalid utf-8 sequence of {} bytes from index {}" or "incomplete utf-8 byte sequence from index {}".
  [[nodiscard]] std::string display() const;

  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// The first fault of `bytes` as UTF-8 (overlong forms, surrogates and values above U+10FFFF
// count as faults), or nothing when all of it is valid.
[[nodiscard]] std::optional<Utf8Error> check_utf8(std::string_view bytes) noexcept;

// The text with each invalid sequence, and an unfinished one at the end, replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

}  // namespace vezadivo::bencode
