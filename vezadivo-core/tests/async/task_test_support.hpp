// Helpers for the runtime, token and spawner tests: running a coroutine to its end, capturing logs.
#pragma once

#include "vezadivo_core/capturing_sink.hpp"
#include "vezadivo_core/log.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>

namespace vezadivo::core::testing {

namespace asio = boost::asio;

constexpr auto kPatience = std::chrono::seconds(20);

// Starts the coroutine and waits for it in real time; the returned future is ready or the test has
// already failed.
template <class T>
std::future<T> start_future(const asio::any_io_executor& executor, asio::awaitable<T> coroutine) {
  return asio::co_spawn(executor, std::move(coroutine), asio::use_future);
}

// The coroutine, run on a strand of its own (where cancellable work must be awaited).
template <class T>
asio::awaitable<T> on_strand(const asio::any_io_executor& executor, asio::awaitable<T> coroutine) {
  return asio::co_spawn(asio::make_strand(executor), std::move(coroutine), asio::use_awaitable);
}

template <class T>
bool finishes(std::future<T>& future, std::chrono::milliseconds patience = kPatience) {
  return future.wait_for(patience) == std::future_status::ready;
}

// Installs a capturing sink for the life of the object.
class CapturedLogs {
 public:
  explicit CapturedLogs(Level max_level = Level::Trace) { set_log_sink(sink_, max_level); }
  ~CapturedLogs() { set_log_sink(nullptr); }
  CapturedLogs(const CapturedLogs&) = delete;
  CapturedLogs& operator=(const CapturedLogs&) = delete;

  CapturingSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
};

// A field value that counts how often it is turned into text.
struct Counted {
  static inline std::atomic<int> formatted{0};
};

}  // namespace vezadivo::core::testing

template <>
struct fmt::formatter<vezadivo::core::testing::Counted> : fmt::formatter<std::string_view> {
  auto format(const vezadivo::core::testing::Counted&, fmt::format_context& ctx) const {
    ++vezadivo::core::testing::Counted::formatted;
    return fmt::formatter<std::string_view>::format(std::string_view("counted"), ctx);
  }
};
