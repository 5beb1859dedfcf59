// BencodeReader: decodes bencode into typed records or BencodeNode, naming the keys of every error.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vezadivo_bencode/error.hpp"
#include "vezadivo_bencode/function_ref.hpp"
#include "vezadivo_bencode/node.hpp"
#include "vezadivo_core/error.hpp"
#include "vezadivo_sha1/sha1.hpp"

namespace vezadivo::bencode {

class BencodeReader;

inline constexpr bool kRequired = true;
inline constexpr bool kOptional = false;

// One field of a record description: the dictionary key, whether it must be present, and how to
// read its value into the record. Captureless lambdas convert to `read`, so a record's description
// is a constant table built once:
//   constexpr RecordField<Peer> kPeerFields[] = {
//     {"ip", kRequired, [](BencodeReader& r, Peer& p) { return store(p.ip, r.read_text()); }}, ...};
// An optional field is a std::optional member that stays empty when its key is absent.
template <class T>
struct RecordField {
  std::string_view name;
  bool required = kRequired;
  BResult<void> (*read)(BencodeReader&, T&) = nullptr;
};

// A record field's name and presence, without its reader.
struct FieldSpec {
  std::string_view name;
  bool required;
};

// Moves a successful read into `dest` (an optional becomes engaged) or passes the failure on.
template <class Dest, class T>
[[nodiscard]] BResult<void> store(Dest& dest, BResult<T>&& result) {
  if (!result) return std::unexpected(std::move(result.error()));
  dest = std::move(*result);
  return {};
}

// Short name of an integer type for range errors: "u8".."u64", "i8".."i64". The unsigned machine
// word is the same type as u64 here and shares its name.
template <std::integral T>
[[nodiscard]] consteval std::string_view integer_type_name() {
  constexpr auto bits = sizeof(T) * 8;
  if constexpr (std::is_signed_v<T>) {
    return bits == 8 ? "i8" : bits == 16 ? "i16" : bits == 32 ? "i32" : "i64";
  } else {
    return bits == 8 ? "u8" : bits == 16 ? "u16" : bits == 32 ? "u32" : "u64";
  }
}

// The state of one decoding run over a caller's buffer. Every byte string it returns is a view into
// that buffer, valid as long as the buffer is. A read works at the cursor and moves it past what it
// consumed; a failed read leaves it where the failure was found, and its error names the keys under
// which it happened.
class BencodeReader {
 public:
  // Input comes from peers, trackers and DHT nodes, so nesting is bounded: reading recurses once
  // per list or dictionary, and this keeps the stack small whatever arrives.
  static constexpr std::size_t kMaxDepth = 100;
  // A record's fields are tracked in one 64-bit mask.
  static constexpr std::size_t kMaxRecordFields = 64;

  // torrent_mode: capture the raw bytes and SHA-1 of the top-level "info" value.
  explicit BencodeReader(std::string_view input, bool torrent_mode = false) noexcept
      : input_(input), torrent_mode_(torrent_mode) {}
  explicit BencodeReader(std::span<const std::uint8_t> input, bool torrent_mode = false) noexcept
      : BencodeReader(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()), torrent_mode) {}
  // The reader's views would outlive a temporary buffer.
  template <class S>
    requires std::same_as<S, std::string>
  BencodeReader(S&&, bool = false) = delete;

  // An integer: "i", an optional sign, decimal digits (leading zeros allowed), "e".
  [[nodiscard]] BResult<std::int64_t> read_integer();

  // An integer that must fit T: "invalid value: integer `-1`, expected u32" otherwise.
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  [[nodiscard]] BResult<T> read_unsigned() {
    return narrow<T>();
  }
  template <std::signed_integral T>
  [[nodiscard]] BResult<T> read_signed() {
    return narrow<T>();
  }

  // An integer that is 0 (false) or 1 (true).
  [[nodiscard]] BResult<bool> read_bool();

  // A byte string, as a view into the input.
  [[nodiscard]] BResult<std::string_view> expect_byte_string();

  // A byte string that must be UTF-8.
  [[nodiscard]] BResult<std::string_view> read_text();

  // A list whose elements read_element (BResult<E>(BencodeReader&)) reads.
  template <class ElementReader>
  [[nodiscard]] auto read_list_of(ElementReader&& read_element)
      -> BResult<std::vector<typename std::invoke_result_t<ElementReader&, BencodeReader&>::value_type>>;

  // A dictionary read into a default-constructed T through its field table. Keys may come in any
  // order; unknown keys are skipped; a field twice or a required field absent is an error.
  // Nothing of a failed read is handed out.
  template <class T>
  [[nodiscard]] BResult<T> read_record(std::span<const RecordField<T>> fields);

  // Any value, untyped. Byte strings and keys are views into the input.
  [[nodiscard]] BResult<BencodeNode> read_node();

  // Any value, checked as read_node checks it and discarded.
  [[nodiscard]] BResult<void> skip_value();

  // Reads the value of the dictionary entry whose key was just pushed, then drops the key. In
  // torrent mode the value of the top-level "info" key is captured. On failure the key stays, so
  // the error names every key down to the failing entry.
  [[nodiscard]] BResult<void> value_step(FunctionRef<BResult<void>(BencodeReader&)> read_value);

  // The error with its context replaced by the keys being read now.
  [[nodiscard]] Error attach_field_stack(Error error) const;

  // After a torrent-mode run: SHA-1 of the top-level "info" value and a view of its raw bytes,
  // from its first byte to its last. A later capture replaces an earlier one.
  [[nodiscard]] const std::optional<sha1::Sha1Digest>& digest() const noexcept { return digest_; }
  [[nodiscard]] std::optional<std::string_view> info_bytes() const noexcept { return info_bytes_; }

  [[nodiscard]] std::string_view remaining() const noexcept { return input_.substr(pos_); }
  [[nodiscard]] bool at_end() const noexcept { return pos_ == input_.size(); }

 private:
  // Leaves one level of nesting when a list or dictionary read returns, however it returns.
  struct NestingExit {
    std::size_t& depth;
    ~NestingExit() { --depth; }
  };

  [[nodiscard]] std::unexpected<Error> fail(std::string message) const;
  [[nodiscard]] bool peek_is(char c) const noexcept { return pos_ < input_.size() && input_[pos_] == c; }
  // Consumes a list's or dictionary's closing "e" when it is next.
  [[nodiscard]] bool consume_end() noexcept {
    if (!peek_is('e')) return false;
    ++pos_;
    return true;
  }
  // Consumes the opening byte at the cursor and enters one level of nesting, refusing to go past kMaxDepth.
  [[nodiscard]] BResult<void> open_container();
  // open_container for read_list_of, which first requires its "l".
  [[nodiscard]] BResult<void> open_list();
  // The integer at the cursor, which holds the "i".
  [[nodiscard]] BResult<std::int64_t> parse_integer();
  // The byte string at the cursor, which holds its first length digit.
  [[nodiscard]] BResult<std::string_view> read_byte_string();
  // A dictionary key, pushed onto field_stack_.
  [[nodiscard]] BResult<std::string_view> read_key();
  [[nodiscard]] BResult<void> step(FunctionRef<BResult<void>(BencodeReader&)> read_value, bool key_pushed);
  [[nodiscard]] BResult<void> read_record_entries(std::size_t field_count, FunctionRef<FieldSpec(std::size_t)> field_at,
                                                  FunctionRef<BResult<void>(std::size_t, BencodeReader&)> read_field);
  [[nodiscard]] std::unexpected<Error> out_of_range(std::int64_t value, std::string_view type_name) const;

  template <std::integral T>
  [[nodiscard]] BResult<T> narrow() {
    auto value = read_integer();
    if (!value) return std::unexpected(std::move(value.error()));
    if (!std::in_range<T>(*value)) return out_of_range(*value, integer_type_name<T>());
    return static_cast<T>(*value);
  }

  std::string_view input_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> field_stack_;
  bool reading_key_ = false;
  bool torrent_mode_ = false;
  std::size_t depth_ = 0;
  std::optional<sha1::Sha1Digest> digest_;
  std::optional<std::string_view> info_bytes_;
};

template <class ElementReader>
auto BencodeReader::read_list_of(ElementReader&& read_element)
    -> BResult<std::vector<typename std::invoke_result_t<ElementReader&, BencodeReader&>::value_type>> {
  using Element = typename std::invoke_result_t<ElementReader&, BencodeReader&>::value_type;
  if (auto opened = open_list(); !opened) return std::unexpected(std::move(opened.error()));
  NestingExit exit{depth_};
  std::vector<Element> elements;
  while (!consume_end()) {
    auto element = std::invoke(read_element, *this);
    if (!element) return std::unexpected(attach_field_stack(std::move(element.error())));
    elements.push_back(std::move(*element));
  }
  return elements;
}

template <class T>
BResult<T> BencodeReader::read_record(std::span<const RecordField<T>> fields) {
  T record{};
  auto done = read_record_entries(
      fields.size(), [&](std::size_t i) { return FieldSpec{fields[i].name, fields[i].required}; },
      [&](std::size_t i, BencodeReader& reader) { return fields[i].read(reader, record); });
  if (!done) return std::unexpected(std::move(done.error()));
  return record;
}

// "deserialized successfully, but {} bytes remaining", without key context.
[[nodiscard]] vezadivo::Error trailing_bytes_error(std::size_t remaining);

// Decodes one value from a whole buffer with read_value (BResult<T>(BencodeReader&)) and requires
// the buffer to be used up. Errors come as the engine's error value with the display text.
template <class ValueReader>
[[nodiscard]] auto bencode_from_bytes(std::string_view input, ValueReader&& read_value, bool torrent_mode = false)
    -> Result<typename std::invoke_result_t<ValueReader&, BencodeReader&>::value_type> {
  BencodeReader reader(input, torrent_mode);
  auto value = std::invoke(read_value, reader);
  if (!value) return std::unexpected(value.error().to_error());
  if (!reader.at_end()) return std::unexpected(trailing_bytes_error(reader.remaining().size()));
  return std::move(*value);
}
template <class ValueReader>
[[nodiscard]] auto bencode_from_bytes(std::span<const std::uint8_t> input, ValueReader&& read_value,
                                      bool torrent_mode = false) {
  return bencode_from_bytes(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()),
                            std::forward<ValueReader>(read_value), torrent_mode);
}

template <class S, class ValueReader>
  requires std::same_as<S, std::string>
auto bencode_from_bytes(S&&, ValueReader&&, bool = false) = delete;

// bencode_from_bytes for an untyped value.
[[nodiscard]] Result<BencodeNode> bencode_node_from_bytes(std::string_view input);
template <class S>
  requires std::same_as<S, std::string>
Result<BencodeNode> bencode_node_from_bytes(S&&) = delete;
[[nodiscard]] Result<BencodeNode> bencode_node_from_bytes(std::span<const std::uint8_t> input);

}  // namespace vezadivo::bencode
