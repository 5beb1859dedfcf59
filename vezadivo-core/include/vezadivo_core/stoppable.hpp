// Completion tokens for the waits of a task body: a body that is stopped while it waits never
// resumes its own code after that wait.
//
// asio aborts the operation of a stopped coroutine (a task whose token fired, a select or race
// branch that lost), but a wait that takes errors as values (redirect_error, as_tuple) hands that
// abort back as an ordinary error, and the body would run its own error path (counters, logs,
// reconnects) before its next co_await throws. And any wait, with any token, resumes normally when
// its operation had already completed at the moment of the stop.
//
// Every co_await on an asio operation in engine code therefore uses one of these two tokens instead
// of use_awaitable:
//   use_stoppable                 as use_awaitable: the operation's error is thrown;
//   redirect_unless_stopped(ec)   as redirect_error(use_awaitable, ec): the error is left in ec.
// Both throw operation_aborted, whatever the operation's outcome, when the coroutine was stopped
// during the wait (its cancellation state became cancelled). An operation cancelled through a slot
// of its own (a deadline of ours) is not a stop: that abort comes back as the operation's error.
// Our own primitives (channels, broadcast, one-shot, semaphore, notify) and run_blocking already
// wait this way.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <type_traits>
#include <utility>

namespace vezadivo::core {

struct UseStoppable {};
struct RedirectUnlessStopped {
  boost::system::error_code* ec;
};

inline constexpr UseStoppable use_stoppable{};

[[nodiscard]] inline RedirectUnlessStopped redirect_unless_stopped(boost::system::error_code& ec) { return {&ec}; }

namespace detail {

// After a wake-up: a coroutine stopped while it waited unwinds as if the wait had been aborted,
// and takes nothing of what it waited for.
inline void throw_if_newly_cancelled(const boost::asio::cancellation_state& state,
                                     boost::asio::cancellation_type_t before) {
  if (state.cancelled() != before) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

template <class... Ts>
struct WaitValue;
template <>
struct WaitValue<> {
  using type = void;
};
template <class T>
struct WaitValue<T> {
  using type = T;
};

template <class... Ts, class Initiation, class... Args>
boost::asio::awaitable<typename WaitValue<Ts...>::type> stoppable_wait(boost::system::error_code* redirect,
                                                                       Initiation initiation, Args... args) {
  const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  const boost::asio::cancellation_type_t before = state.cancelled();
  boost::system::error_code ec;
  auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
  using Signature = void(boost::system::error_code, Ts...);
  if constexpr (sizeof...(Ts) == 0) {
    co_await boost::asio::async_initiate<decltype(token), Signature>(std::move(initiation), token,
                                                                     std::move(args)...);
    throw_if_newly_cancelled(state, before);
    if (redirect != nullptr) {
      *redirect = ec;
    } else if (ec) {
      throw boost::system::system_error(ec);
    }
  } else {
    auto value = co_await boost::asio::async_initiate<decltype(token), Signature>(std::move(initiation), token,
                                                                                  std::move(args)...);
    throw_if_newly_cancelled(state, before);
    if (redirect != nullptr) {
      *redirect = ec;
    } else if (ec) {
      throw boost::system::system_error(ec);
    }
    co_return value;
  }
}

template <class Token>
boost::system::error_code* redirect_of(const Token& token) {
  if constexpr (std::is_same_v<std::decay_t<Token>, RedirectUnlessStopped>) {
    return token.ec;
  } else {
    return nullptr;
  }
}

template <class Token, class... Ts>
struct StoppableResult {
  using return_type = boost::asio::awaitable<typename WaitValue<Ts...>::type>;

  template <class Initiation, class RawToken, class... Args>
  static return_type initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    return stoppable_wait<Ts...>(redirect_of(token), std::decay_t<Initiation>(std::forward<Initiation>(initiation)),
                                 std::decay_t<Args>(std::forward<Args>(args))...);
  }
};

}  // namespace detail
}  // namespace vezadivo::core

template <class... Ts>
struct boost::asio::async_result<vezadivo::core::UseStoppable, void(boost::system::error_code, Ts...)>
    : vezadivo::core::detail::StoppableResult<vezadivo::core::UseStoppable, Ts...> {};

template <class... Ts>
struct boost::asio::async_result<vezadivo::core::RedirectUnlessStopped, void(boost::system::error_code, Ts...)>
    : vezadivo::core::detail::StoppableResult<vezadivo::core::RedirectUnlessStopped, Ts...> {};
