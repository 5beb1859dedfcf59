// Structured logging: levels, targets, named fields and spans, written to one process-wide sink.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vezadivo::core {

// Ordered from most to least severe; a sink's maximum level lets through that level and all above it.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

[[nodiscard]] std::string_view level_name(Level level);

// A named value, already turned into text.
struct Field {
  std::string name;
  std::string value;
};

// Formats the value with fmt. Reached only through the macros below when the level is enabled,
// so a disabled event never pays for it.
template <class T>
[[nodiscard]] Field field(std::string_view name, const T& value) {
  return Field{std::string(name), fmt::format("{}", value)};
}

// What a span records; immutable once made, shared by the span and its children.
struct SpanData {
  std::string name;
  std::string target;
  Level level;
  std::vector<Field> fields;
  std::shared_ptr<const SpanData> parent;
};

// A named scope that events are recorded inside. A default span is disabled (made while its level
// was off); events inside it are still written, just without a span. Copies share the data.
// Coroutines move between threads, so a span is handed to events explicitly rather than being
// kept as a thread's "current" span.
class Span {
 public:
  Span() = default;

  // Makes the span when its level is enabled, else a disabled span. Prefer VEZADIVO_SPAN, which
  // does not evaluate the fields of a disabled span.
  [[nodiscard]] static Span create(Level level, std::string_view target, std::string_view name, const Span& parent,
                                   std::initializer_list<Field> fields = {});

  [[nodiscard]] bool enabled() const { return data_ != nullptr; }
  [[nodiscard]] const SpanData* data() const { return data_.get(); }

 private:
  std::shared_ptr<const SpanData> data_;
};

// One event as a sink sees it; the views live until on_event returns.
struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  const SpanData* span;  // innermost span, null outside any; parents through SpanData::parent
};

// Receives every enabled event, from any thread, possibly concurrently.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void on_event(const Event& event) = 0;
};

// Installs the process-wide sink and its maximum level; a null sink switches logging off.
// There is none until a program or test installs one.
void set_log_sink(std::shared_ptr<LogSink> sink, Level max_level = Level::Trace);

namespace detail {
// 0: logging off. Read on every event before anything else is done.
inline std::atomic<std::uint8_t> g_max_level{0};

void emit_event(const Span& span, Level level, std::string_view target, std::string_view message,
                std::initializer_list<Field> fields = {});
}  // namespace detail

// The cheap check every event and span makes first.
[[nodiscard]] inline bool log_enabled(Level level) noexcept {
  return static_cast<std::uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

// Writes an event whose message and fields are already built (the level is still checked).
inline void log_event(const Span& span, Level level, std::string_view target, std::string_view message,
                      std::initializer_list<Field> fields = {}) {
  if (log_enabled(level)) detail::emit_event(span, level, target, message, fields);
}

}  // namespace vezadivo::core

// VEZADIVO_EVENT(span, level, target, message, fields...): the message and the fields (built with
// vezadivo::core::field) are evaluated only when the level is enabled.
#define VEZADIVO_EVENT(span, level, target, message, ...)                                        \
  do {                                                                                           \
    if (::vezadivo::core::log_enabled(level)) {                                                  \
      ::vezadivo::core::detail::emit_event((span), (level), (target), (message), {__VA_ARGS__}); \
    }                                                                                            \
  } while (false)

// VEZADIVO_SPAN(level, target, name, parent, fields...): a span; the fields are evaluated only when
// the level is enabled.
#define VEZADIVO_SPAN(level, target, name, parent, ...)                                     \
  (::vezadivo::core::log_enabled(level)                                                     \
       ? ::vezadivo::core::Span::create((level), (target), (name), (parent), {__VA_ARGS__}) \
       : ::vezadivo::core::Span())
