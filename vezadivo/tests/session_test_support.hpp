// Running one of the session's operations to its end from a test.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <utility>

#include "net_test_support.hpp"
#include "vezadivo_core/runtime.hpp"

namespace vezadivo::session_test {

inline constexpr auto kOperationPatience = std::chrono::seconds(10);

// The operation's result; fails the test when it does not end in time.
template <class T>
T run_to_end(core::Runtime& runtime, boost::asio::awaitable<T> op,
             std::chrono::seconds patience = kOperationPatience) {
  auto future = boost::asio::co_spawn(runtime.executor(), testing::as_optional(std::move(op)), boost::asio::use_future);
  EXPECT_EQ(future.wait_for(patience), std::future_status::ready);
  return std::move(*future.get());
}

}  // namespace vezadivo::session_test
