// BencodeNode: an untyped bencode value.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vezadivo::bencode {

// A byte string that is either a view into decoded input or owns its bytes. Both forms compare,
// order and encode by their bytes alone.
class NodeBytes {
 public:
  NodeBytes() = default;
  // A view; the viewed bytes must outlive it.
  explicit NodeBytes(std::string_view view) noexcept : data_(view) {}
  [[nodiscard]] static NodeBytes owned(std::string bytes) {
    NodeBytes b;
    b.data_ = std::move(bytes);
    return b;
  }

  [[nodiscard]] std::string_view view() const noexcept {
    if (const auto* v = std::get_if<std::string_view>(&data_)) return *v;
    return std::get<std::string>(data_);
  }
  [[nodiscard]] bool is_owned() const noexcept { return std::holds_alternative<std::string>(data_); }

  // Byte-wise, unsigned, a prefix first: the order in which dictionary keys are written.
  friend bool operator==(const NodeBytes& a, const NodeBytes& b) noexcept { return a.view() == b.view(); }
  friend std::strong_ordering operator<=>(const NodeBytes& a, const NodeBytes& b) noexcept {
    return a.view() <=> b.view();
  }
  friend bool operator==(const NodeBytes& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const NodeBytes& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }

 private:
  std::variant<std::string_view, std::string> data_;
};

// An untyped bencode value: Bytes, Integer, List or Dict.
struct BencodeNode {
  using Bytes = NodeBytes;
  using Integer = std::int64_t;
  using List = std::vector<BencodeNode>;
  // Keys at most once; std::map's order is only a convenience, the value keeps no order of its own.
  using Dict = std::map<NodeBytes, BencodeNode, std::less<>>;

  std::variant<Bytes, Integer, List, Dict> value;

  [[nodiscard]] static BencodeNode bytes(std::string_view view) { return {Bytes(view)}; }
  [[nodiscard]] static BencodeNode owned_bytes(std::string bytes) { return {Bytes::owned(std::move(bytes))}; }
  [[nodiscard]] static BencodeNode integer(Integer v) { return {v}; }
  [[nodiscard]] static BencodeNode list(List elements) { return {std::move(elements)}; }
  [[nodiscard]] static BencodeNode dict(Dict entries) { return {std::move(entries)}; }

  // A deep copy whose byte strings and keys all own their bytes, to keep past the input's life.
  [[nodiscard]] BencodeNode to_owned() const;

  friend bool operator==(const BencodeNode&, const BencodeNode&) = default;
};

}  // namespace vezadivo::bencode
