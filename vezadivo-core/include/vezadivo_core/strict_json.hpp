// A strict JSON reader to build typed readers on, and the helpers that writers of JSON text share.
//
// Our state files want what general parsers make awkward: a duplicate key refused and named, unknown
// keys skipped with their values under a depth limit, one refusal for the whole text that says where
// (line and column), UTF-8 checked byte for byte, and no exceptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vezadivo_core/error.hpp"

namespace vezadivo::core {

// The length of the well-formed UTF-8 sequence at s[i], or 0 for an overlong form, a surrogate, a
// code point past U+10FFFF, a stray continuation byte or a sequence cut short.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view s, std::size_t i);
[[nodiscard]] bool is_valid_utf8(std::string_view s);
void append_utf8(std::string& out, std::uint32_t code_point);

// `s` as a JSON string: quote and backslash, the five short control escapes, \u00xx (lower-case) for
// the other controls; every other byte as it is (the caller has checked the UTF-8).
void append_json_string(std::string& out, std::string_view s);

// Unsigned decimal digits without sign or leading zero that fit 64 bits.
[[nodiscard]] std::optional<std::uint64_t> parse_json_decimal(std::string_view digits);

// One pass over the bytes. Every member returns false once the first failure is recorded; the
// failure's text ends with its line and column (from 1).
class StrictJsonReader {
 public:
  StrictJsonReader(std::string_view in, std::size_t max_depth) : in_(in), max_depth_(max_depth) {}

  // Records `what` at the current position, unless a failure is already recorded; always false.
  bool failed(std::string_view what);
  // The recorded failure, taken out.
  [[nodiscard]] Error take_error();
  [[nodiscard]] bool has_error() const { return error_.has_value(); }

  void skip_ws();
  // The next character after whitespace, left in place.
  bool peek(char& c);
  // Whitespace only up to the end.
  bool finish();

  // At '{'. Calls on_member(key) with the position at the member's value; it must consume the value.
  template <class OnMember>
  bool read_object(OnMember&& on_member);
  // At '['. Calls on_element(index) with the position at each element; it must consume the element.
  template <class OnElement>
  bool read_array(OnElement&& on_element);

  // At '"'. Raw bytes must be well-formed UTF-8 and no control characters.
  bool read_string(std::string& out);
  bool read_literal(std::string_view word);
  // At '-' or a digit. `integer_digits` is the digits when the number is a plain non-negative integer.
  bool read_number(std::optional<std::string_view>& integer_digits);
  // A non-negative integer that fits 64 bits, after whitespace.
  bool read_unsigned(std::uint64_t& out);
  // Any value, checked as strictly as the ones kept.
  bool skip_value();

 private:
  bool enter();
  bool read_hex4(std::uint32_t& out);
  bool read_escape(std::string& out);

  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t max_depth_;
  std::optional<Error> error_;
};

template <class OnMember>
bool StrictJsonReader::read_object(OnMember&& on_member) {
  if (!enter()) return false;
  ++pos_;  // '{'
  char c = 0;
  if (!peek(c)) return false;
  if (c == '}') {
    ++pos_;
    --depth_;
    return true;
  }
  for (;;) {
    if (!peek(c)) return false;
    if (c != '"') return failed("key must be a string");
    std::string key;
    if (!read_string(key)) return false;
    if (!peek(c)) return false;
    if (c != ':') return failed("expected ':'");
    ++pos_;
    if (!on_member(std::as_const(key))) return false;
    if (!peek(c)) return false;
    ++pos_;
    if (c == ',') continue;
    if (c == '}') break;
    --pos_;
    return failed("expected ',' or '}'");
  }
  --depth_;
  return true;
}

template <class OnElement>
bool StrictJsonReader::read_array(OnElement&& on_element) {
  if (!enter()) return false;
  ++pos_;  // '['
  char c = 0;
  if (!peek(c)) return false;
  if (c == ']') {
    ++pos_;
    --depth_;
    return true;
  }
  for (std::size_t index = 0;; ++index) {
    if (!on_element(index)) return false;
    if (!peek(c)) return false;
    ++pos_;
    if (c == ',') continue;
    if (c == ']') break;
    --pos_;
    return failed("expected ',' or ']'");
  }
  --depth_;
  return true;
}

}  // namespace vezadivo::core
