// What the benchmark programs share: running one engine operation to its end, and errors to stderr.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "vezadivo_core/error.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_core/runtime.hpp"

namespace vezadivo::bench {

using Clock = std::chrono::steady_clock;

[[nodiscard]] inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The whole text as a number of type T; none for anything else.
template <class T>
[[nodiscard]] std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

[[nodiscard]] inline Result<std::shared_ptr<const std::string>> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open " + path.string());
  auto bytes = std::make_shared<const std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("cannot read " + path.string());
  return bytes;
}

// The future of co_spawn needs a value it can leave empty; a Result of a handle has none.
template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

// Runs the operation on the runtime and waits for it.
template <class T>
T run_on(core::Runtime& runtime, boost::asio::awaitable<T> op) {
  return std::move(*boost::asio::co_spawn(runtime.executor(), as_optional(std::move(op)), boost::asio::use_future).get());
}

// Errors and warnings only, one line each.
class StderrSink final : public core::LogSink {
 public:
  void on_event(const core::Event& event) override {
    std::string line = fmt::format("{} {}: {}", core::level_name(event.level), event.target, event.message);
    for (const auto& field : event.fields) line += fmt::format(" {}={}", field.name, field.value);
    line += '\n';
    std::fputs(line.c_str(), stderr);
  }
};

}  // namespace vezadivo::bench
