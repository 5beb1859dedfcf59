// BencodeReader: the one bencode decoder of the engine.
#include "vezadivo_bencode/reader.hpp"

#include <iterator>

#include <fmt/format.h>

#include "vezadivo_bencode/utf8.hpp"

namespace vezadivo::bencode {

namespace {

// Decodes bencode by moving pos_ through the input, with helpers that parse decimals and word the
// errors. read_node and skip_value choose by the first byte and recurse, while read_record_entries
// matches dictionary keys to known fields. The methods share field_stack_: read_key pushes a key,
// and step reads its value and then pops it. A failed value leaves its key there, so the error can
// name the path to the fault. In torrent mode step also hashes the raw bytes of `info`.
constexpr std::string_view kEmptyText = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal with at most one leading sign ("-" only for signed T); leading zeros are fine.
// Digits are checked left to right, so a bad digit after an overflow reports the overflow.
template <class T>
std::expected<T, std::string_view> parse_decimal(std::string_view text) {
  if (text.empty()) return std::unexpected(kEmptyText);
  bool negative = false;
  // A lone sign counts as an invalid digit, not as empty text. For an unsigned T a minus stays in
  // place, and the digit loop rejects it.
  if (text[0] == '+' || text[0] == '-') {
    if (text.size() == 1) return std::unexpected(kInvalidDigit);
    if (text[0] == '+') {
      text.remove_prefix(1);
    } else if constexpr (std::is_signed_v<T>) {
      negative = true;
      text.remove_prefix(1);
    }
  }
  T result = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::unexpected(kInvalidDigit);
    const T digit = static_cast<T>(c - '0');
    // Negative values are built downwards, because the lowest value of a signed type has no
    // positive counterpart. With 8 bits, "-128" goes 0, -1, -12, -128 and never needs +128.
    if (negative) {
      if (__builtin_mul_overflow(result, T{10}, &result) || __builtin_sub_overflow(result, digit, &result)) {
        return std::unexpected(kTooSmall);
      }
    } else if (__builtin_mul_overflow(result, T{10}, &result) || __builtin_add_overflow(result, digit, &result)) {
      return std::unexpected(kTooLarge);
    }
  }
  return result;
}

// Decimal text of start + length, which may pass 2^64.
std::string decimal_sum(std::uint64_t a, std::uint64_t b) {
  // The sum is made in 128 bits because 64 would wrap for a length near 2^64. Digits come out
  // lowest first, so each is put in front, and the do-while still gives "0" for a zero sum.
  unsigned __int128 sum = static_cast<unsigned __int128>(a) + b;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(sum % 10)));
    sum /= 10;
  } while (sum != 0);
  return digits;
}

// A byte as the character of the same code point, so every byte prints as valid text.
std::string byte_as_char(unsigned char byte) {
  if (byte < 0x80) return std::string(1, static_cast<char>(byte));
  // Code points 0x80 to 0xFF take two bytes in UTF-8: 0xE9 becomes C3 A9.
  return {static_cast<char>(0xC0 | (byte >> 6)), static_cast<char>(0x80 | (byte & 0x3F))};
}

}  // namespace

std::unexpected<Error> BencodeReader::fail(std::string message) const {
  return std::unexpected(attach_field_stack(Error::other(std::move(message))));
}

// Replaces the error's path instead of adding to it, so nested steps can call it again on the way
// out without repeating keys. The path is whatever is on field_stack_ now, so it must run before a
// key is popped.
Error BencodeReader::attach_field_stack(Error error) const {
  error.context.field_stack.clear();
  error.context.field_stack.reserve(field_stack_.size());
  for (std::string_view key : field_stack_) error.context.field_stack.push_back(render_key(key));
  return error;
}

std::unexpected<Error> BencodeReader::out_of_range(std::int64_t value, std::string_view type_name) const {
  return fail(fmt::format("invalid value: integer `{}`, expected {}", value, type_name));
}

// Expects pos_ on the opening letter and steps over it unchecked. The depth is tested before it
// grows, so the container that would pass kMaxDepth fails, which also bounds the recursion of
// read_node and skip_value.
BResult<void> BencodeReader::open_container() {
  if (depth_ >= kMaxDepth) return fail(fmt::format("bencode nesting too deep (limit {})", kMaxDepth));
  ++depth_;
  ++pos_;
  return {};
}

// On success depth_ is already raised and pos_ stands just after the 'l', on the first element or
// the closing 'e'.
BResult<void> BencodeReader::open_list() {
  if (at_end()) return fail("expected bencode list, got EOF");
  if (input_[pos_] != 'l') {
    const auto byte = static_cast<unsigned char>(input_[pos_]);
    return fail(fmt::format("expected bencode list, but got {}", byte_as_char(byte)));
  }
  return open_container();
}

BResult<std::int64_t> BencodeReader::read_integer() {
  if (!peek_is('i')) return fail("expected bencode int");
  return parse_integer();
}

// Expects pos_ on the 'i'. In `i42e` the 'e' is found at 3, the text is the 2 bytes from index 1,
// and pos_ moves on by 4. Leading zeros and a plus are accepted, so `i007e` reads as 7.
BResult<std::int64_t> BencodeReader::parse_integer() {
  const std::string_view rest = remaining();
  const std::size_t end = rest.find('e');
  if (end == std::string_view::npos) return fail("cannot parse integer, unexpected EOF");
  const std::string_view text = rest.substr(1, end - 1);
  // Checked before parsing, so bytes that are not text are reported with their position and not as
  // an invalid digit.
  if (auto bad = check_utf8(text)) return fail(bad->display());
  auto value = parse_decimal<std::int64_t>(text);
  if (!value) return fail(std::string(value.error()));
  pos_ += end + 1;
  return *value;
}

BResult<bool> BencodeReader::read_bool() {
  if (!peek_is('i')) return fail("expected bencode int to represent bool");
  auto value = parse_integer();
  if (!value) return std::unexpected(std::move(value.error()));
  // The integer is already consumed here, so a refused `i2e` leaves pos_ behind it.
  if (*value != 0 && *value != 1) return fail(fmt::format("expected 0 or 1 for boolean, but got {}", *value));
  return *value == 1;
}

BResult<std::string_view> BencodeReader::expect_byte_string() {
  if (at_end()) return fail("expected bencode bytes, got EOF");
  // This test also keeps signs out: `+3:abc` is refused here, though parse_decimal would take the
  // plus.
  if (!is_digit(input_[pos_])) return fail("expected bencode bytes");
  return read_byte_string();
}

// Both callers have checked that the first byte is a digit. The result is a view and not a copy,
// so it must not outlive the input buffer.
BResult<std::string_view> BencodeReader::read_byte_string() {
  const std::string_view rest = remaining();
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return fail("cannot parse bytes, unexpected EOF");
  const std::string_view text = rest.substr(0, colon);
  if (auto bad = check_utf8(text)) return fail(bad->display());
  auto length = parse_decimal<std::uint64_t>(text);
  if (!length) return fail(std::string(length.error()));
  const std::size_t start = colon + 1;
  // The length is compared with the bytes left after the colon, because adding it to start could
  // overflow. For `5:abc` start is 2 and 3 bytes are left, so it fails with the range 2..7,
  // counted from the start of this string.
  if (*length > rest.size() - start) {
    std::string message =
        fmt::format("could not get byte range {}..{}, data in the buffer: [", start, decimal_sum(start, *length));
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (i > 0) message += ", ";
      fmt::format_to(std::back_inserter(message), "{}", static_cast<unsigned char>(rest[i]));
    }
    message += ']';
    return fail(std::move(message));
  }
  const std::string_view bytes = rest.substr(start, *length);
  pos_ += start + *length;
  // Pushed only once the whole key is read, so a broken key is reported under the keys around it.
  if (reading_key_) field_stack_.push_back(bytes);
  return bytes;
}

BResult<std::string_view> BencodeReader::read_text() {
  if (at_end()) return fail("expected bencode string, got EOF");
  if (!is_digit(input_[pos_])) return fail("expected bencode string");
  auto bytes = read_byte_string();
  if (!bytes) return bytes;
  // The index in this message counts from the first byte of the string's content, not from its
  // length prefix.
  if (auto bad = check_utf8(*bytes)) return fail("error reading utf-8: " + bad->display());
  return bytes;
}

BResult<std::string_view> BencodeReader::read_key() {
  reading_key_ = true;
  auto key = expect_byte_string();
  // Cleared whether or not the read worked; otherwise byte strings inside the value would be
  // pushed as keys too. After a success the caller owes a step with key_pushed true, which pops
  // the key.
  reading_key_ = false;
  return key;
}

// Takes the top key, if there is one, as the key of this value and pops it. It must therefore
// follow a read_key: used for a list element inside a dictionary, it would pop the enclosing key.
BResult<void> BencodeReader::value_step(FunctionRef<BResult<void>(BencodeReader&)> read_value) {
  return step(read_value, !field_stack_.empty());
}

BResult<void> BencodeReader::step(FunctionRef<BResult<void>(BencodeReader&)> read_value, bool key_pushed) {
  const std::size_t start = pos_;
  auto done = read_value(*this);
  if (!done) return std::unexpected(attach_field_stack(std::move(done.error())));
  if (key_pushed) {
    // A stack of one key means that no other key encloses this one, so an `info` nested under
    // another key does not match. The hash covers the input bytes from start to pos_ as they
    // stand, not a re-encoding. This has to come before the pop.
    if (torrent_mode_ && field_stack_.size() == 1 && field_stack_.front() == "info") {
      const std::string_view raw = input_.substr(start, pos_ - start);
      info_bytes_ = raw;
      digest_ = sha1::sha1_of(raw);
    }
    field_stack_.pop_back();
  }
  return {};
}

BResult<void> BencodeReader::read_record_entries(std::size_t field_count, FunctionRef<FieldSpec(std::size_t)> field_at,
                                                 FunctionRef<BResult<void>(std::size_t, BencodeReader&)> read_field) {
  // seen holds one bit per field in 64 bits, and a shift by 64 or more is undefined, so the field
  // count needs a limit.
  if (field_count > kMaxRecordFields) {
    return fail(fmt::format("bug: a record has {} fields, more than {}", field_count, kMaxRecordFields));
  }
  if (!peek_is('d')) return fail("expected bencode dict");
  if (auto opened = open_container(); !opened) return opened;
  NestingExit exit{depth_};
  std::uint64_t seen = 0;
  while (!consume_end()) {
    auto key = read_key();
    if (!key) return std::unexpected(std::move(key.error()));
    std::size_t index = 0;
    while (index < field_count && field_at(index).name != *key) ++index;
    if (index == field_count) {
      // An unknown field must still be well formed, and its key is popped by step as for a known
      // one. Repeats of unknown fields are not refused.
      if (auto skipped = step([](BencodeReader& r) { return r.skip_value(); }, true); !skipped) return skipped;
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    // The repeated key is still on the stack here, so the error's path ends with it.
    if ((seen & bit) != 0) return fail(fmt::format("duplicate field `{}`", field_at(index).name));
    seen |= bit;
    if (auto read = step([&](BencodeReader& r) { return read_field(index, r); }, true); !read) return read;
  }
  // The fields' own keys are popped by now, so a missing field is reported under the enclosing
  // path. With fields 0 and 2 read, seen is 0b101, and field 1 is reported if it is required.
  for (std::size_t i = 0; i < field_count; ++i) {
    const FieldSpec field = field_at(i);
    if (field.required && (seen & (std::uint64_t{1} << i)) == 0) {
      return fail(fmt::format("missing field `{}`", field.name));
    }
  }
  return {};
}

BResult<BencodeNode> BencodeReader::read_node() {
  if (at_end()) return fail("empty input");
  switch (input_[pos_]) {
    case 'd': {
      if (auto opened = open_container(); !opened) return std::unexpected(std::move(opened.error()));
      NestingExit exit{depth_};
      BencodeNode::Dict dict;
      while (!consume_end()) {
        auto key = read_key();
        if (!key) return std::unexpected(std::move(key.error()));
        // The callback of step returns no value, so the node leaves the lambda through this
        // variable.
        BencodeNode value;
        auto read = step(
            [&](BencodeReader& r) -> BResult<void> {
              auto node = r.read_node();
              if (!node) return std::unexpected(std::move(node.error()));
              value = std::move(*node);
              return {};
            },
            true);
        if (!read) return std::unexpected(std::move(read.error()));
        // A repeated key: the later value wins.
        dict.insert_or_assign(NodeBytes(*key), std::move(value));
      }
      return BencodeNode::dict(std::move(dict));
    }
    case 'l': {
      if (auto opened = open_container(); !opened) return std::unexpected(std::move(opened.error()));
      NestingExit exit{depth_};
      BencodeNode::List list;
      while (!consume_end()) {
        // Elements have no key to pop and so bypass step. An error inside one names the dictionary
        // keys around it, but no list index.
        auto node = read_node();
        if (!node) return node;
        list.push_back(std::move(*node));
      }
      return BencodeNode::list(std::move(list));
    }
    case 'i': {
      auto value = parse_integer();
      if (!value) return std::unexpected(std::move(value.error()));
      return BencodeNode::integer(*value);
    }
    default: {
      // Any other first byte is tried as a byte string, so a stray 'e' or letter fails there.
      auto bytes = expect_byte_string();
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      return BencodeNode::bytes(*bytes);
    }
  }
}

// Follows the same layout as read_node without building nodes. Integers and lengths are still
// parsed, so a malformed value fails even when nobody wants it.
BResult<void> BencodeReader::skip_value() {
  if (at_end()) return fail("empty input");
  switch (input_[pos_]) {
    case 'd': {
      if (auto opened = open_container(); !opened) return opened;
      NestingExit exit{depth_};
      while (!consume_end()) {
        // A skipped dictionary takes a key of any kind. Only a byte-string key is pushed, and
        // only a pushed key is popped, so odd keys cannot unbalance the stack of the keys around.
        bool key_pushed = false;
        if (!at_end() && is_digit(input_[pos_])) {
          auto key = read_key();
          if (!key) return std::unexpected(std::move(key.error()));
          key_pushed = true;
        } else if (auto key = skip_value(); !key) {
          return key;
        }
        if (auto value = step([](BencodeReader& r) { return r.skip_value(); }, key_pushed); !value) return value;
      }
      return {};
    }
    case 'l': {
      if (auto opened = open_container(); !opened) return opened;
      NestingExit exit{depth_};
      while (!consume_end()) {
        if (auto element = skip_value(); !element) return element;
      }
      return {};
    }
    case 'i': {
      auto value = parse_integer();
      if (!value) return std::unexpected(std::move(value.error()));
      return {};
    }
    default: {
      auto bytes = expect_byte_string();
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      return {};
    }
  }
}

vezadivo::Error trailing_bytes_error(std::size_t remaining) {
  return vezadivo::Error(fmt::format("deserialized successfully, but {} bytes remaining", remaining));
}

Result<BencodeNode> bencode_node_from_bytes(std::string_view input) {
  return bencode_from_bytes(input, [](BencodeReader& r) { return r.read_node(); });
}

Result<BencodeNode> bencode_node_from_bytes(std::span<const std::uint8_t> input) {
  // The bytes are viewed as chars without a copy, so both overloads decode alike.
  return bencode_node_from_bytes(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
}

}  // namespace vezadivo::bencode
