// Helpers for the primitives' tests: start a coroutine with its own cancellation signal, step the
// io_context, run it on several threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace vezadivo::core::sync_testing {

namespace asio = boost::asio;

// How a started coroutine ended, once it has.
template <class T>
struct Outcome {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  bool done = false;
  std::optional<Value> value;
  std::exception_ptr error;

  [[nodiscard]] bool aborted() const {
    if (!error) return false;
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      return e.code() == asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }
};

// Starts the coroutine on the executor; with a signal, emitting it cancels the coroutine where it waits.
template <class T>
std::shared_ptr<Outcome<T>> start(const asio::any_io_executor& io, asio::awaitable<T> task,
                                  asio::cancellation_signal* signal = nullptr) {
  auto outcome = std::make_shared<Outcome<T>>();
  auto on_end = [outcome](std::exception_ptr error, auto... value) {
    outcome->done = true;
    outcome->error = error;
    if (!error) {
      if constexpr (std::is_void_v<T>) {
        outcome->value.emplace();
      } else {
        outcome->value.emplace(std::move(value)...);
      }
    }
  };
  if (signal) {
    asio::co_spawn(io, std::move(task), asio::bind_cancellation_slot(signal->slot(), std::move(on_end)));
  } else {
    asio::co_spawn(io, std::move(task), std::move(on_end));
  }
  return outcome;
}

template <class T>
std::shared_ptr<Outcome<T>> start(asio::io_context& io, asio::awaitable<T> task,
                                  asio::cancellation_signal* signal = nullptr) {
  return start(io.get_executor(), std::move(task), signal);
}

// A task of its own, as the engine runs every task: on a strand of the io_context.
template <class T>
std::shared_ptr<Outcome<T>> start_task(asio::io_context& io, asio::awaitable<T> task) {
  return start(asio::make_strand(io), std::move(task));
}

// Runs every handler that is ready, on this thread, without waiting for more.
inline void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Runs handlers until the condition holds or the patience runs out (timers on a manual clock poll
// in real time, so a few milliseconds pass).
inline bool run_until(asio::io_context& io, const std::function<bool()>& condition,
                      std::chrono::milliseconds patience = std::chrono::seconds(20)) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    io.restart();
    io.run_one_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs the io_context on several threads until it runs out of work or the patience runs out.
inline bool run_on_threads(asio::io_context& io, int threads,
                           std::chrono::milliseconds patience = std::chrono::seconds(30)) {
  io.restart();
  std::vector<std::jthread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io, patience] { io.run_for(patience); });
  pool.clear();
  return io.stopped();
}

template <class T>
T value_of(const std::shared_ptr<Outcome<T>>& outcome) {
  if (outcome->error) std::rethrow_exception(outcome->error);
  return std::move(*outcome->value);
}

}  // namespace vezadivo::core::sync_testing
