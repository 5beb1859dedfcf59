// BencodeWriter: encodes values, records and nodes, dictionary keys always in ascending byte order.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "vezadivo_bencode/node.hpp"

namespace vezadivo::bencode {

// The writer's error; `kind` carries the message.
struct SerError {
  std::string kind;
  friend bool operator==(const SerError&, const SerError&) = default;
};

using SResult = std::expected<void, SerError>;

class BencodeWriter;
class DictWriter;

namespace detail {
template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;
}  // namespace detail

// Writes one encoded value into a caller-owned buffer, appending to it. Writing into memory cannot
// fail; only values bencode cannot hold (an absent optional, the unit value) give a SerError.
class BencodeWriter {
 public:
  explicit BencodeWriter(std::string& output) noexcept : output_(output) {}

  // "i", the decimal value, "e", whatever the width.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  void write_int(T value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    output_ += 'i';
    output_.append(digits, end);
    output_ += 'e';
  }

  // The length in decimal, ":", the bytes; texts are their UTF-8 bytes.
  void write_bytes(std::string_view bytes);
  void write_bytes(std::span<const std::uint8_t> bytes) {
    write_bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  // "l", each element (by write_element(BencodeWriter&, const E&) -> SResult, or by write), "e".
  template <std::ranges::input_range Range, class ElementWriter>
  [[nodiscard]] SResult write_list(const Range& elements, ElementWriter&& write_element) {
    output_ += 'l';
    for (const auto& element : elements) {
      if (auto written = std::invoke(write_element, *this, element); !written) return written;
    }
    output_ += 'e';
    return {};
  }
  template <std::ranges::input_range Range>
  [[nodiscard]] SResult write_list(const Range& elements) {
    return write_list(elements, [](BencodeWriter& w, const auto& element) { return w.write(element); });
  }

  // Writes "d" now; the entries follow through the returned DictWriter, which writes them sorted
  // in its end().
  [[nodiscard]] DictWriter dict_begin();

  // A value that is already bencode, copied unchanged; keeps a stored "info" hashing as it did.
  void write_raw(std::string_view encoded) { output_ += encoded; }

  // Bytes, Integer, List, Dict; dictionary keys in byte order.
  void write_node(const BencodeNode& node);

  // Any value the writer knows: integers, byte strings (string_view-like or byte spans),
  // BencodeNode, ranges as lists, std::optional (empty: "bencode doesn't support None"),
  // std::monostate (the unit value, refused), or a callable SResult(BencodeWriter&) for records.
  template <class T>
  [[nodiscard]] SResult write(const T& value);

 private:
  friend class DictWriter;
  BencodeWriter(std::string& output, bool raw_mode) noexcept : output_(output), raw_mode_(raw_mode) {}

  std::string& output_;
  // Byte strings without their length: set only for the writer that produces a dictionary key.
  bool raw_mode_ = false;
};

// A dictionary or record being written: its entries wait in a map sorted by their key bytes
// (unsigned, a prefix first), a key given again replaces the earlier value, and end() writes them
// all, so the order the caller gives never matters.
class DictWriter {
 public:
  // A record field: the name's bytes are the key.
  template <class V>
  [[nodiscard]] SResult struct_field(std::string_view name, V&& value) {
    return add_entry(std::string(name), std::forward<V>(value));
  }

  // A map key (its raw bytes), then map_value for its value.
  template <class K>
  [[nodiscard]] SResult map_key(const K& key) {
    std::string raw;
    BencodeWriter key_writer(raw, /*raw_mode=*/true);
    if (auto written = key_writer.write(key); !written) return written;
    pending_key_ = std::move(raw);
    return {};
  }
  template <class V>
  [[nodiscard]] SResult map_value(V&& value) {
    if (!pending_key_) return std::unexpected(SerError{"bug: map value without a key"});
    std::string key = std::move(*pending_key_);
    pending_key_.reset();
    return add_entry(std::move(key), std::forward<V>(value));
  }

  // Writes every entry in key order and the closing "e".
  [[nodiscard]] SResult end();

 private:
  friend class BencodeWriter;
  explicit DictWriter(std::string& output) noexcept : output_(output) {}

  template <class V>
  SResult add_entry(std::string key, V&& value) {
    std::string encoded;
    BencodeWriter value_writer(encoded);
    if (auto written = value_writer.write(value); !written) return written;
    entries_.insert_or_assign(std::move(key), std::move(encoded));
    return {};
  }

  std::string& output_;
  // std::string orders by unsigned bytes, a prefix first.
  std::map<std::string, std::string> entries_;
  std::optional<std::string> pending_key_;
};

inline DictWriter BencodeWriter::dict_begin() {
  output_ += 'd';
  return DictWriter(output_);
}

template <class T>
SResult BencodeWriter::write(const T& value) {
  if constexpr (std::integral<T> && !std::same_as<T, bool>) {
    write_int(value);
    return {};
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    write_bytes(std::string_view(value));
    return {};
  } else if constexpr (std::convertible_to<const T&, std::span<const std::uint8_t>>) {
    write_bytes(std::span<const std::uint8_t>(value));
    return {};
  } else if constexpr (std::same_as<T, BencodeNode>) {
    write_node(value);
    return {};
  } else if constexpr (detail::is_optional_v<T>) {
    if (!value) return std::unexpected(SerError{"bencode doesn't support None"});
    return write(*value);
  } else if constexpr (std::same_as<T, std::monostate>) {
    return std::unexpected(SerError{"bencode doesn't support the unit value"});
  } else if constexpr (std::is_invocable_r_v<SResult, const T&, BencodeWriter&>) {
    return std::invoke(value, *this);
  } else if constexpr (std::ranges::input_range<T>) {
    return write_list(value);
  } else {
    static_assert(sizeof(T) == 0, "BencodeWriter cannot write this type");
  }
}

}  // namespace vezadivo::bencode
