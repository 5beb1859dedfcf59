// ByteString: a byte field of an extension message, a view or owned shared bytes.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vezadivo::peer_protocol::extended {

// Decoded messages view the receive buffer; messages built to be sent own reference-counted bytes,
// as they may wait in a writer queue. Both forms compare and encode by their bytes alone.
class ByteString {
 public:
  ByteString() = default;
  // A view; the viewed bytes must outlive it.
  explicit ByteString(std::string_view view) noexcept : data_(view) {}
  [[nodiscard]] static ByteString owned(std::string bytes) {
    ByteString b;
    b.data_ = std::make_shared<const std::string>(std::move(bytes));
    return b;
  }

  [[nodiscard]] std::string_view view() const noexcept {
    if (const auto* v = std::get_if<std::string_view>(&data_)) return *v;
    return **std::get_if<std::shared_ptr<const std::string>>(&data_);
  }
  [[nodiscard]] bool is_owned() const noexcept { return data_.index() == 1; }
  // Owned bytes, to keep past the receive buffer's reuse.
  [[nodiscard]] ByteString to_owned() const { return is_owned() ? *this : owned(std::string(view())); }
  [[nodiscard]] std::size_t size() const noexcept { return view().size(); }

  friend bool operator==(const ByteString& a, const ByteString& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const ByteString& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const ByteString& a, const ByteString& b) noexcept {
    return a.view() <=> b.view();
  }

 private:
  std::variant<std::string_view, std::shared_ptr<const std::string>> data_;
};

// Hashes by bytes, so a map keyed by ByteString is looked up with a std::string_view.
struct ByteStringHash {
  using is_transparent = void;
  [[nodiscard]] std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  [[nodiscard]] std::size_t operator()(const ByteString& s) const noexcept { return (*this)(s.view()); }
};
struct ByteStringEqual {
  using is_transparent = void;
  [[nodiscard]] static std::string_view as_view(std::string_view s) noexcept { return s; }
  [[nodiscard]] static std::string_view as_view(const ByteString& s) noexcept { return s.view(); }
  template <class A, class B>
  [[nodiscard]] bool operator()(const A& a, const B& b) const noexcept {
    return as_view(a) == as_view(b);
  }
};

}  // namespace vezadivo::peer_protocol::extended
