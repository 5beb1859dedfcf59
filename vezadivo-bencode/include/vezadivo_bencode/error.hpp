// The bencode reader's error: what went wrong and under which dictionary keys.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vezadivo_core/error.hpp"

namespace vezadivo::bencode {

// What went wrong.
struct ErrorKind {
  // A message.
  struct Other {
    std::string message;
    friend bool operator==(const Other&, const Other&) = default;
  };
  // A kind of value that bencode cannot represent, by its static name.
  struct NotSupported {
    std::string_view name;
    friend bool operator==(const NotSupported&, const NotSupported&) = default;
  };

  std::variant<Other, NotSupported> value;

  // Other: the message; NotSupported: "{} is not supported by bencode".
  [[nodiscard]] std::string display() const;

  friend bool operator==(const ErrorKind&, const ErrorKind&) = default;
};

// The dictionary keys under which an error happened, outermost first, each rendered by render_key.
struct ErrorContext {
  std::vector<std::string> field_stack;
  friend bool operator==(const ErrorContext&, const ErrorContext&) = default;
};

struct Error {
  ErrorKind kind;
  ErrorContext context;

  [[nodiscard]] static Error other(std::string message) { return Error{{ErrorKind::Other{std::move(message)}}, {}}; }
  [[nodiscard]] static Error not_supported(std::string_view name) {
    return Error{{ErrorKind::NotSupported{name}}, {}};
  }

  // The keys in double quotes joined by " -> ", then ": " and the kind; the bare kind without keys,
  // so an error under "pieces" inside "info" reads `"info" -> "pieces": expected bencode bytes`.
  [[nodiscard]] std::string display() const;
  // The engine's error value whose message is display().
  [[nodiscard]] vezadivo::Error to_error() const { return vezadivo::Error(display()); }

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using BResult = std::expected<T, Error>;

// A dictionary key as text for error contexts: empty stays empty, all zero bytes give
// "<n bytes, all zeroes>", valid UTF-8 is itself, anything else "<n bytes>" past 20 bytes and
// "<n bytes, 0x..>" in lower-case hex otherwise. Keys are often binary (ids, hashes), so raw bytes
// would make unreadable or invalid text.
[[nodiscard]] std::string render_key(std::string_view key);

}  // namespace vezadivo::bencode
