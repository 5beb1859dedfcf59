// The engine's error value: a message with a chain of causes, and Result<T>.
#pragma once

#include <any>
#include <expected>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace vezadivo {

// An error is its outermost message followed by the messages of its causes, root last.
// It may carry a typed payload from its root (say, a cancellation marker) so callers can
// recognise an error by type and not by text.
class Error {
 public:
  explicit Error(std::string message) : chain_{std::move(message)} {}

  // A root error carrying a typed payload; the message is given separately.
  template <class Payload>
  static Error with_payload(std::string message, Payload payload) {
    Error e(std::move(message));
    e.payload_ = std::move(payload);
    return e;
  }

  // "bug: ..." marks a state the code believed impossible.
  static Error bug(std::string_view what) { return Error("bug: " + std::string(what)); }

  // Wraps this error as the cause of a new outer message.
  [[nodiscard]] Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  [[nodiscard]] Error context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
  }

  // The outermost message alone.
  [[nodiscard]] const std::string& message() const { return chain_.front(); }
  // Every message, outermost first, root last.
  [[nodiscard]] const std::vector<std::string>& chain() const { return chain_; }
  // The innermost message.
  [[nodiscard]] const std::string& root_message() const { return chain_.back(); }

  // "outer: cause: root".
  [[nodiscard]] std::string chain_text() const;
  // "outer", then, when there are causes, a blank line, "Caused by:" and one indented line per cause.
  [[nodiscard]] std::string report_text() const;

  // The root's payload when it has the given type.
  template <class Payload>
  [[nodiscard]] const Payload* payload() const {
    return std::any_cast<Payload>(&payload_);
  }
  template <class Payload>
  [[nodiscard]] bool is() const {
    return payload<Payload>() != nullptr;
  }

 private:
  std::vector<std::string> chain_;
  std::any payload_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// Adds a context layer to a failed result; a success passes through unchanged.
template <class T>
[[nodiscard]] Result<T> context(Result<T>&& result, std::string outer) {
  if (!result) return std::unexpected(std::move(result.error()).context(std::move(outer)));
  return std::move(result);
}

}  // namespace vezadivo
