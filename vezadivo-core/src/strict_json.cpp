// The strict JSON reader and the shared JSON text helpers.
#include "vezadivo_core/strict_json.hpp"

#include <fmt/format.h>

#include <limits>

#include "vezadivo_core/hash_id.hpp"

namespace vezadivo::core {

namespace {

// Reads JSON strictly from in_ by moving pos_ forward, with UTF-8 and number helpers that can also
// be used alone. The reading methods return false on bad input after failed() has recorded the
// error, so a caller just passes false up and fetches the error with take_error(). peek() skips
// whitespace and stops on the first character of a value, which is where read_string, read_literal
// and read_number expect to start. finish() goes last, to refuse anything after the value.
unsigned char sj_byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

bool sj_is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Length of the UTF-8 sequence at i, or 0 if it is malformed or cut off; i must be below s.size().
// The lead byte sets the length and, for some leads, a narrower range for the second byte.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const unsigned b0 = sj_byte_at(s, i);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned lo = 0x80;
  unsigned hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 == 0xE0) {
    len = 3;
    // E0 followed by less than A0 would be an overlong form of a code point below U+0800.
    lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    len = 3;
  } else if (b0 == 0xED) {
    len = 3;
    // ED followed by more than 9F would encode a surrogate, U+D800 to U+DFFF.
    hi = 0x9F;
  } else if (b0 == 0xF0) {
    len = 4;
    lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    len = 4;
  } else if (b0 == 0xF4) {
    len = 4;
    // F4 followed by more than 8F would lie above U+10FFFF.
    hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  const unsigned b1 = sj_byte_at(s, i + 1);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if ((sj_byte_at(s, i + k) & 0xC0) != 0x80) return 0;
  }
  return len;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Does not check cp, so surrogates must be handled by the caller. U+20AC takes the three-byte
// branch and becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Bytes from 0x20 up, other than the quote and the backslash, are copied as they are, so s must
// already be valid UTF-8 for the result to be.
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : s) {
    switch (c) {
      case '"': out += R"(\")"; break;
      case '\\': out += R"(\\)"; break;
      case '\b': out += R"(\b)"; break;
      case '\t': out += R"(\t)"; break;
      case '\n': out += R"(\n)"; break;
      case '\f': out += R"(\f)"; break;
      case '\r': out += R"(\r)"; break;
      default: {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
        // escaped as control characters.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20) {
          out += R"(\u00)";
          out += kHex[b >> 4];
          out += kHex[b & 15];
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
}

std::optional<std::uint64_t> parse_json_decimal(std::string_view digits) {
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (!sj_is_digit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before it can happen: after 1844674407370955161 a final 5 still fits, a
    // final 6 does not.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

bool StrictJsonReader::failed(std::string_view what) {
  if (!error_) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < pos_ && i < in_.size(); ++i) {
      if (in_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    error_.emplace(fmt::format("{} at line {} column {}", what, line, pos_ - line_start + 1));
  }
  return false;
}

Error StrictJsonReader::take_error() {
  if (!error_) return Error::bug("no JSON error recorded");
  Error e = std::move(*error_);
  // Cleared so that a later failure can be recorded again.
  error_.reset();
  return e;
}

void StrictJsonReader::skip_ws() {
  while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
    ++pos_;
  }
}

bool StrictJsonReader::peek(char& c) {
  skip_ws();
  if (pos_ >= in_.size()) return failed("EOF while parsing a value");
  c = in_[pos_];
  return true;
}

bool StrictJsonReader::finish() {
  skip_ws();
  if (pos_ != in_.size()) return failed("trailing characters");
  return true;
}

bool StrictJsonReader::enter() {
  if (depth_ >= max_depth_) return failed("recursion limit exceeded");
  ++depth_;
  return true;
}

// Reads exactly four hex digits at pos_; on a bad digit pos_ stays on it for the error position.
bool StrictJsonReader::read_hex4(std::uint32_t& out) {
  if (in_.size() - pos_ < 4) {
    pos_ = in_.size();
    return failed("EOF while parsing a string");
  }
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const int v = hex_digit_value(in_[pos_]);
    if (v < 0) return failed("invalid escape");
    out = out * 16 + static_cast<std::uint32_t>(v);
    ++pos_;
  }
  return true;
}

// Starts just past the backslash and appends the decoded character to out.
bool StrictJsonReader::read_escape(std::string& out) {
  if (pos_ >= in_.size()) return failed("EOF while parsing a string");
  const char e = in_[pos_++];
  switch (e) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    // Steps back so that the error points at the bad character, not behind it.
    default: --pos_; return failed("invalid escape");
  }
  std::uint32_t cp = 0;
  if (!read_hex4(cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return failed("lone trailing surrogate in string");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // substr shortens itself at the end of input, so a cut-off pair fails the comparison instead
    // of reading too far.
    if (in_.substr(pos_, 2) != "\\u") return failed("lone leading surrogate in string");
    pos_ += 2;
    std::uint32_t low = 0;
    if (!read_hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return failed("lone leading surrogate in string");
    // Each half carries 10 bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = U+1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(out, cp);
  return true;
}

// Appends to out without clearing it, so after a failure out may hold the part read so far.
bool StrictJsonReader::read_string(std::string& out) {
  ++pos_;  // '"'
  for (;;) {
    if (pos_ >= in_.size()) return failed("EOF while parsing a string");
    const unsigned char b = sj_byte_at(in_, pos_);
    if (b == '"') {
      ++pos_;
      return true;
    }
    if (b == '\\') {
      ++pos_;
      if (!read_escape(out)) return false;
    } else if (b < 0x20) {
      return failed("control character (\\u0000-\\u001F) found while parsing a string");
    } else {
      const std::size_t n = utf8_sequence_length(in_, pos_);
      if (n == 0) return failed("invalid UTF-8 in string");
      out.append(in_.substr(pos_, n));
      pos_ += n;
    }
  }
}

// Checks only the word itself; for "truex" it succeeds and leaves the x to whatever reads next.
bool StrictJsonReader::read_literal(std::string_view word) {
  if (in_.substr(pos_, word.size()) != word) return failed("expected value");
  pos_ += word.size();
  return true;
}

// Accepts any JSON number but sets integer_digits only for a plain non-negative integer: "12" sets
// it, while "-3", "1.0" and "1e2" succeed and leave it untouched.
bool StrictJsonReader::read_number(std::optional<std::string_view>& integer_digits) {
  const std::size_t start = pos_;
  const bool negative = pos_ < in_.size() && in_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= in_.size() || !sj_is_digit(in_[pos_])) return failed("invalid number");
  // A leading zero ends the integer part, so "012" is read as 0 and the "12" stays unread.
  if (in_[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < in_.size() && sj_is_digit(in_[pos_])) ++pos_;
  }
  const std::size_t int_end = pos_;
  bool integral = true;
  const auto digits = [&] {
    const std::size_t before = pos_;
    while (pos_ < in_.size() && sj_is_digit(in_[pos_])) ++pos_;
    return pos_ > before;
  };
  if (pos_ < in_.size() && in_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (!digits()) return failed("invalid number");
  }
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (!digits()) return failed("invalid number");
  }
  if (!negative && integral) integer_digits = in_.substr(start, int_end - start);
  return true;
}

bool StrictJsonReader::read_unsigned(std::uint64_t& out) {
  char c = 0;
  if (!peek(c)) return false;
  if (c != '-' && !sj_is_digit(c)) return failed("invalid type: expected an unsigned integer");
  std::optional<std::string_view> digits;
  if (!read_number(digits)) return false;
  if (!digits) return failed("invalid value: expected an unsigned integer");
  const auto value = parse_json_decimal(*digits);
  // read_number has already ruled out malformed digits and leading zeros, so only overflow can
  // fail here.
  if (!value) return failed("number out of range");
  out = *value;
  return true;
}

// Skipped values are still fully checked; nested ones come back here through the callbacks.
bool StrictJsonReader::skip_value() {
  char c = 0;
  if (!peek(c)) return false;
  switch (c) {
    case '{': return read_object([this](const std::string&) { return skip_value(); });
    case '[': return read_array([this](std::size_t) { return skip_value(); });
    case '"': {
      std::string ignored;
      return read_string(ignored);
    }
    case 't': return read_literal("true");
    case 'f': return read_literal("false");
    case 'n': return read_literal("null");
    default: {
      if (c != '-' && !sj_is_digit(c)) return failed("expected value");
      std::optional<std::string_view> ignored;
      return read_number(ignored);
    }
  }
}

}  // namespace vezadivo::core
