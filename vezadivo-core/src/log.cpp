// The process-wide log sink and the path of an enabled event to it.
#include "vezadivo_core/log.hpp"

#include <mutex>
#include <utility>

namespace vezadivo::core {
namespace {

std::mutex g_sink_mutex;
std::shared_ptr<LogSink> g_sink;  // guarded by g_sink_mutex

std::shared_ptr<LogSink> current_sink() {
  std::lock_guard lock(g_sink_mutex);
  return g_sink;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?";
}

Span Span::create(Level level, std::string_view target, std::string_view name, const Span& parent,
                  std::initializer_list<Field> fields) {
  Span span;
  if (!log_enabled(level)) return span;
  span.data_ = std::make_shared<const SpanData>(
      SpanData{std::string(name), std::string(target), level, std::vector<Field>(fields), parent.data_});
  return span;
}

void set_log_sink(std::shared_ptr<LogSink> sink, Level max_level) {
  const auto level = sink ? static_cast<std::uint8_t>(max_level) : std::uint8_t{0};
  std::lock_guard lock(g_sink_mutex);
  g_sink = std::move(sink);
  detail::g_max_level.store(level, std::memory_order_relaxed);
}

namespace detail {

void emit_event(const Span& span, Level level, std::string_view target, std::string_view message,
                std::initializer_list<Field> fields) {
  const auto sink = current_sink();
  if (!sink) return;
  const Event event{level, target, message, std::span<const Field>(fields.begin(), fields.size()), span.data()};
  // A failing sink must not take the logging code down with it.
  try {
    sink->on_event(event);
  } catch (...) {
  }
}

}  // namespace detail
}  // namespace vezadivo::core
