// FIFO read/write lock for coroutines.
#include "vezadivo_core/sync/rw_lock.hpp"

#include "vezadivo_core/sync/detail/wait_list.hpp"

#include <cassert>
#include <mutex>
#include <utility>
#include <variant>

namespace vezadivo::core {
namespace detail {

struct RwLockState : std::enable_shared_from_this<RwLockState> {
  enum class Kind { Read, Write };
  // One queue for both kinds keeps arrival order across them; monostate is what an aborted waiter gets.
  using Granted = std::variant<std::monostate, RwReadGuard, RwWriteGuard>;
  using Entry = Waiter<Granted, Kind>;

  std::mutex mutex;
  std::size_t readers = 0;
  bool writer = false;
  WaitList<Granted, Kind> waiters;

  // Grants at once only when nobody is queued: a newcomer never overtakes a waiter.
  bool try_take_locked(Kind kind, Granted& out) {
    if (!waiters.empty()) return false;
    return take_locked(kind, out);
  }

  bool take_locked(Kind kind, Granted& out) {
    if (writer) return false;
    if (kind == Kind::Read) {
      ++readers;
      out.emplace<RwReadGuard>(RwReadGuard(shared_from_this()));
      return true;
    }
    if (readers > 0) return false;
    writer = true;
    out.emplace<RwWriteGuard>(RwWriteGuard(shared_from_this()));
    return true;
  }

  // Serves the queue from the front: one writer, or every reader up to the next writer. Completing
  // only posts, so it may run under the lock.
  void grant_locked() {
    while (Entry* head = waiters.front()) {
      Granted granted;
      if (!take_locked(head->payload, granted)) break;
      const bool was_write = head->payload == Kind::Write;
      Entry entry = std::move(*waiters.pop_front());
      std::move(entry).complete({}, std::move(granted));
      if (was_write) break;
    }
  }

  void release_read() {
    std::lock_guard lock(mutex);
    assert(readers > 0);
    --readers;
    grant_locked();
  }

  void release_write() {
    std::lock_guard lock(mutex);
    assert(writer);
    writer = false;
    grant_locked();
  }

  // A request that leaves (cancelled) may have been what held the others back: a writer at the
  // head while readers hold the lock keeps the readers behind it out.
  void remove(WaiterId id) {
    std::lock_guard lock(mutex);
    auto waiter = waiters.take(id);
    if (!waiter) return;
    std::move(*waiter).abort();
    grant_locked();
  }
};

}  // namespace detail

// Named apart: a unity build puts the other primitives' helpers in the same file.
namespace rw_lock_ops {
namespace {

using detail::RwLockState;
using Kind = RwLockState::Kind;
using Granted = RwLockState::Granted;

struct AbortRequest {
  void operator()(RwLockState& state, detail::WaiterId id) const { state.remove(id); }
};

bool take_now(RwLockState& state, Kind kind, Granted& out) {
  std::lock_guard lock(state.mutex);
  return state.try_take_locked(kind, out);
}

boost::asio::awaitable<Granted> acquire(std::shared_ptr<RwLockState> state, Kind kind) {
  Granted now;
  if (take_now(*state, kind, now)) co_return now;
  auto arm = [](RwLockState& s, Kind& k, Granted& out) { return s.try_take_locked(k, out); };
  auto enqueue = [](RwLockState& s, RwLockState::Entry&& w) { return s.waiters.push(std::move(w)); };
  co_return co_await detail::suspend<Granted>(std::move(state), kind, arm, enqueue, AbortRequest{});
}

boost::asio::awaitable<RwReadGuard> acquire_read(std::shared_ptr<RwLockState> state) {
  Granted granted = co_await acquire(std::move(state), Kind::Read);
  co_return std::get<RwReadGuard>(std::move(granted));
}

boost::asio::awaitable<RwWriteGuard> acquire_write(std::shared_ptr<RwLockState> state) {
  Granted granted = co_await acquire(std::move(state), Kind::Write);
  co_return std::get<RwWriteGuard>(std::move(granted));
}

}  // namespace
}  // namespace rw_lock_ops

RwReadGuard& RwReadGuard::operator=(RwReadGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void RwReadGuard::unlock() noexcept {
  if (auto state = std::move(state_)) state->release_read();
}

RwWriteGuard& RwWriteGuard::operator=(RwWriteGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void RwWriteGuard::unlock() noexcept {
  if (auto state = std::move(state_)) state->release_write();
}

RwLock::RwLock() : state_(std::make_shared<detail::RwLockState>()) {}

boost::asio::awaitable<RwReadGuard> RwLock::read() const { return rw_lock_ops::acquire_read(state_); }

boost::asio::awaitable<RwWriteGuard> RwLock::write() const { return rw_lock_ops::acquire_write(state_); }

std::optional<RwReadGuard> RwLock::try_read() const {
  rw_lock_ops::Granted now;
  if (!rw_lock_ops::take_now(*state_, rw_lock_ops::Kind::Read, now)) return std::nullopt;
  return std::get<RwReadGuard>(std::move(now));
}

std::optional<RwWriteGuard> RwLock::try_write() const {
  rw_lock_ops::Granted now;
  if (!rw_lock_ops::take_now(*state_, rw_lock_ops::Kind::Write, now)) return std::nullopt;
  return std::get<RwWriteGuard>(std::move(now));
}

std::size_t RwLock::readers() const {
  std::lock_guard lock(state_->mutex);
  return state_->readers;
}

bool RwLock::write_locked() const {
  std::lock_guard lock(state_->mutex);
  return state_->writer;
}

std::size_t RwLock::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace vezadivo::core
