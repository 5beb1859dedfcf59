// The one way our primitives suspend a coroutine: a queue of waiters under the primitive's mutex,
// completed by posting, and removed from the queue by asio per-operation cancellation.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "vezadivo_core/stoppable.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace vezadivo::core::detail {

using WaiterId = std::uint64_t;

// One suspended coroutine with what it brought along (a sender's value, a permit count).
// Completed at most once; completing posts, so no user code runs inside our locks.
template <class R, class Payload = std::monostate>
struct Waiter {
  boost::asio::any_completion_handler<void(boost::system::error_code, R)> handler;
  boost::asio::any_io_executor work;  // tracked: the context keeps running while the coroutine waits
  Payload payload;

  void complete(boost::system::error_code ec, R result) && {
    // The waiter's work count goes with the handler and ends on the waiting context's own thread, not
    // on the waking thread after the handler may already have run and its owner moved on.
    const auto ex = boost::asio::prefer(work, boost::asio::execution::outstanding_work.untracked);
    boost::asio::post(ex, [h = std::move(handler), work = std::move(work), ec, r = std::move(result)]() mutable {
      auto done = std::move(work);
      std::move(h)(ec, std::move(r));
    });
  }
  void abort() && { std::move(*this).complete(boost::asio::error::operation_aborted, R{}); }
};

// Waiters in arrival order. Ids grow, so the map's order is the arrival order, and a stale id
// (a waiter already completed) never names a newer waiter.
template <class R, class Payload = std::monostate>
class WaitList {
 public:
  using Entry = Waiter<R, Payload>;

  WaiterId push(Entry entry) {
    const WaiterId id = next_id_++;
    waiters_.emplace(id, std::move(entry));
    return id;
  }

  std::optional<Entry> take(WaiterId id) {
    auto it = waiters_.find(id);
    if (it == waiters_.end()) return std::nullopt;
    std::optional<Entry> entry(std::move(it->second));
    waiters_.erase(it);
    return entry;
  }

  [[nodiscard]] Entry* front() { return waiters_.empty() ? nullptr : &waiters_.begin()->second; }

  std::optional<Entry> pop_front() {
    if (waiters_.empty()) return std::nullopt;
    return take(waiters_.begin()->first);
  }

  std::vector<Entry> take_all() {
    std::vector<Entry> all;
    all.reserve(waiters_.size());
    for (auto& [id, entry] : waiters_) all.push_back(std::move(entry));
    waiters_.clear();
    return all;
  }

  [[nodiscard]] bool empty() const { return waiters_.empty(); }
  [[nodiscard]] std::size_t size() const { return waiters_.size(); }

 private:
  std::map<WaiterId, Entry> waiters_;
  WaiterId next_id_ = 0;
};

// Sits in the waiting coroutine's cancellation slot. It holds the state weakly and names the waiter
// by id, so it is harmless when it outlives both.
template <class State, class OnCancel>
struct CancelWaiter {
  std::weak_ptr<State> state;
  WaiterId id;
  OnCancel on_cancel;

  void operator()(boost::asio::cancellation_type_t type) {
    using boost::asio::cancellation_type;
    if ((type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)) ==
        cancellation_type::none) {
      return;
    }
    if (auto s = state.lock()) on_cancel(*s, id);
  }
};

// Suspends the calling coroutine on a primitive. Under `state->mutex`:
//   arm(State&, Payload&, R& out) -> bool   true with the result in `out` when it is known at once;
//   enqueue(State&, Waiter&&) -> WaiterId   otherwise queues the waiter.
// Cancellation while queued calls on_cancel(State&, id), which takes the waiter out if it is still
// there and aborts it (the coroutine sees operation_aborted); a waiter already completed is left alone,
// but a coroutine stopped before it resumed still sees operation_aborted, and the result is dropped.
template <class R, class Payload, class State, class Arm, class Enqueue, class OnCancel>
boost::asio::awaitable<R> suspend(std::shared_ptr<State> state, Payload payload, Arm arm, Enqueue enqueue,
                                  OnCancel on_cancel) {
  const boost::asio::cancellation_state cancel_state = co_await boost::asio::this_coro::cancellation_state;
  const boost::asio::cancellation_type_t before = cancel_state.cancelled();
  auto initiate = [](auto handler, std::shared_ptr<State> st, Payload pay, Arm arm_fn, Enqueue enqueue_fn,
                     OnCancel cancel_fn) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    boost::asio::any_io_executor work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                                            boost::asio::execution::outstanding_work.tracked);
    std::unique_lock lock(st->mutex);
    R now{};
    if (arm_fn(*st, pay, now)) {
      lock.unlock();
      Waiter<R, Payload>{std::move(handler), std::move(work), std::move(pay)}.complete({}, std::move(now));
      return;
    }
    const WaiterId id = enqueue_fn(*st, Waiter<R, Payload>{std::move(handler), std::move(work), std::move(pay)});
    // Installed before the lock drops, so nobody can complete the waiter and reuse the slot first.
    if (slot.is_connected()) {
      slot.template emplace<CancelWaiter<State, OnCancel>>(CancelWaiter<State, OnCancel>{st, id, std::move(cancel_fn)});
    }
  };
  R result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                  void(boost::system::error_code, R)>(
      std::move(initiate), boost::asio::use_awaitable, std::move(state), std::move(payload), std::move(arm),
      std::move(enqueue), std::move(on_cancel));
  throw_if_newly_cancelled(cancel_state, before);
  co_return result;
}

// The usual cancellation: take the waiter out of `list` and abort it.
template <auto List>
struct AbortIn {
  template <class State>
  void operator()(State& state, WaiterId id) const {
    std::unique_lock lock(state.mutex);
    auto waiter = (state.*List).take(id);
    lock.unlock();
    if (waiter) std::move(*waiter).abort();
  }
};

// Wakes every waiter taken out of a list; call with no lock held.
template <class Entries>
void wake_all(Entries&& entries) {
  for (auto& entry : entries) std::move(entry).complete({}, {});
}

}  // namespace vezadivo::core::detail
