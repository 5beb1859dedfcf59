// Fair select: waits for the first of several awaitables, cancels the rest, and loses no value.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cassert>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vezadivo::core {

template <class T>
using SelectValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// The outcome of fair_select. Several branches can finish with a value in the same round (one was
// already done when another won); each such value is here, not only the winner's, and the caller
// must handle every one it cares about.
template <class... T>
struct Selected {
  std::size_t winner = 0;                               // the first branch that finished with a value
  std::tuple<std::optional<SelectValue<T>>...> values;  // set for every branch that finished with one

  template <std::size_t I>
  [[nodiscard]] auto& get() {
    return std::get<I>(values);
  }
  template <std::size_t I>
  [[nodiscard]] const auto& get() const {
    return std::get<I>(values);
  }
};

namespace detail {

// Where a select starts: uniformly random, so no branch wins ties more often than another.
std::size_t select_first_branch(std::size_t branches);

template <class... T>
struct SelectState {
  std::mutex mutex;
  bool decided = false;
  bool has_value = false;
  std::size_t winner = 0;
  std::exception_ptr first_error;
  std::tuple<std::optional<SelectValue<T>>...> values;

  bool is_decided() {
    std::lock_guard lock(mutex);
    return decided;
  }
  template <std::size_t I, class V>
  void put(V&& value) {
    std::lock_guard lock(mutex);
    std::get<I>(values).emplace(std::forward<V>(value));
    if (!has_value) winner = I;
    has_value = true;
    decided = true;
  }
  void fail(std::exception_ptr error) {
    std::lock_guard lock(mutex);
    if (!first_error) first_error = std::move(error);
    decided = true;
  }
};

template <std::size_t I, class State, class T>
boost::asio::awaitable<void> select_branch(std::shared_ptr<State> state, boost::asio::awaitable<T> branch) {
  // A branch run after the select is decided is never started, so it takes nothing.
  if (state->is_decided()) co_return;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(branch);
      state->template put<I>(std::monostate{});
    } else {
      state->template put<I>(co_await std::move(branch));
    }
  } catch (...) {
    state->fail(std::current_exception());
  }
}

template <class State, class... T, std::size_t... I>
std::array<boost::asio::awaitable<void>, sizeof...(T)> select_branches(const std::shared_ptr<State>& state,
                                                                       std::index_sequence<I...>,
                                                                       boost::asio::awaitable<T>&&... branches) {
  return {select_branch<I>(state, std::move(branches))...};
}

}  // namespace detail

// Runs the branches together and completes when the first finishes; the others are cancelled and
// awaited before this returns, so nothing of theirs runs afterwards. Branches start one after
// another from a random one, each only if no branch has finished yet: among branches that are
// ready at once, each wins equally often, and the later ones take nothing.
//
// No value is lost: a branch that finished with a value appears in the result even if it lost.
// Exceptions: when at least one branch finished with a value, the others' exceptions (normally the
// losers' operation_aborted) are dropped; when none did, the first exception is rethrown; that is
// operation_aborted when the select itself was cancelled.
//
// Call it from a task on a strand, as every engine task is: asio's cancellation signals are not
// thread-safe, and the branches run on the caller's executor.
template <class... T>
boost::asio::awaitable<Selected<T...>> fair_select(boost::asio::awaitable<T>... branches) {
  static_assert(sizeof...(T) >= 2, "select between at least two branches");
  constexpr std::size_t kCount = sizeof...(T);
  using State = detail::SelectState<T...>;

  auto state = std::make_shared<State>();
  // The branches start at once on the caller's executor, each running up to its first wait before
  // the next starts. Not on a strand of their own: a branch must be running before cancellation can
  // reach it, since a coroutine that asio (1.81) spawned and cancelled before it first ran throws
  // out of the runtime instead of ending.
  const auto executor = co_await boost::asio::this_coro::executor;
  auto runs = detail::select_branches(state, std::index_sequence_for<T...>{}, std::move(branches)...);

  using Op = decltype(boost::asio::co_spawn(executor, std::declval<boost::asio::awaitable<void>>(),
                                            boost::asio::deferred));
  std::vector<Op> ops;
  ops.reserve(kCount);
  const std::size_t first = detail::select_first_branch(kCount);
  for (std::size_t k = 0; k < kCount; ++k) {
    ops.push_back(boost::asio::co_spawn(executor, std::move(runs[(first + k) % kCount]), boost::asio::deferred));
  }
  co_await boost::asio::experimental::make_parallel_group(std::move(ops))
      .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);

  // Every branch has ended; nothing else touches the state now.
  if (!state->has_value) {
    assert(state->first_error);
    std::rethrow_exception(state->first_error);
  }
  co_return Selected<T...>{state->winner, std::move(state->values)};
}

}  // namespace vezadivo::core
