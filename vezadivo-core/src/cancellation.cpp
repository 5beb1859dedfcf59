// Cancellation token state: the flag, the callbacks waiting for it and the children it cancels.
#include "vezadivo_core/cancellation.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vezadivo::core {
namespace detail {

// One registered callback, linked into its token's list while it waits.
struct TokenCallback {
  std::move_only_function<void()> fn;
  TokenCallback* prev = nullptr;
  TokenCallback* next = nullptr;
  bool linked = false;
};

class TokenState {
 public:
  [[nodiscard]] bool is_cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

  void cancel() noexcept {
    std::unique_lock lock(mutex_);
    if (cancelled_.load(std::memory_order_relaxed)) return;
    cancelled_.store(true, std::memory_order_release);
    auto children = std::move(children_);
    children_.clear();
    running_thread_ = std::this_thread::get_id();
    while (head_ != nullptr) {
      TokenCallback* callback = head_;
      unlink(callback);
      running_ = callback;
      lock.unlock();
      callback->fn();
      lock.lock();
      running_ = nullptr;
      callback_done_.notify_all();
    }
    lock.unlock();
    for (const auto& weak : children) {
      if (auto child = weak.lock()) child->cancel();
    }
  }

  // Links the callback, or runs it at once when the token is already cancelled (then false).
  bool add(TokenCallback& callback) {
    {
      std::lock_guard lock(mutex_);
      if (!cancelled_.load(std::memory_order_relaxed)) {
        callback.next = head_;
        if (head_ != nullptr) head_->prev = &callback;
        head_ = &callback;
        callback.linked = true;
        return true;
      }
    }
    callback.fn();
    return false;
  }

  void remove(TokenCallback& callback) noexcept {
    std::unique_lock lock(mutex_);
    if (callback.linked) {
      unlink(&callback);
      return;
    }
    // Already taken by cancel(): wait until it has returned, unless we are inside it ourselves.
    if (running_ == &callback && running_thread_ != std::this_thread::get_id()) {
      callback_done_.wait(lock, [&] { return running_ != &callback; });
    }
  }

  // The child starts cancelled when this token already is.
  void adopt(const std::shared_ptr<TokenState>& child) {
    std::lock_guard lock(mutex_);
    if (cancelled_.load(std::memory_order_relaxed)) {
      child->cancelled_.store(true, std::memory_order_release);
      return;
    }
    // Dropped and cancelled children need no more cancelling; forget them now and then so a
    // long-lived parent does not pile up entries (amortised over the adoptions).
    if (children_.size() >= prune_at_) {
      std::erase_if(children_, [](const std::weak_ptr<TokenState>& weak) {
        const auto child = weak.lock();
        return !child || child->is_cancelled();
      });
      prune_at_ = std::max<std::size_t>(kMinPruneAt, 2 * children_.size());
    }
    children_.push_back(child);
  }

 private:
  static constexpr std::size_t kMinPruneAt = 8;

  void unlink(TokenCallback* callback) noexcept {
    if (callback->prev != nullptr) callback->prev->next = callback->next;
    if (callback->next != nullptr) callback->next->prev = callback->prev;
    if (head_ == callback) head_ = callback->next;
    callback->prev = callback->next = nullptr;
    callback->linked = false;
  }

  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::condition_variable callback_done_;
  TokenCallback* head_ = nullptr;                    // guarded by mutex_
  TokenCallback* running_ = nullptr;                 // guarded by mutex_
  std::thread::id running_thread_;                   // guarded by mutex_
  std::vector<std::weak_ptr<TokenState>> children_;  // guarded by mutex_
  std::size_t prune_at_ = kMinPruneAt;               // guarded by mutex_
};

}  // namespace detail

namespace {

namespace asio = boost::asio;
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Takes the token by value: the coroutine must not point back at the object it was called on.
asio::awaitable<void> wait_cancelled(CancellationToken token) {
  // The channel holds the waiting coroutine inside asio, so an abandoned wait is destroyed with its
  // io_context like any other pending operation, and the channel brings per-operation cancellation.
  WakeChannel wake(co_await asio::this_coro::executor, 1);
  // Declared after the channel: dropped first, waiting for a callback that is still using it.
  const auto registration = token.on_cancel([&wake] { wake.try_send(boost::system::error_code{}); });
  co_await wake.async_receive(asio::use_awaitable);
}

}  // namespace

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

CancellationToken::CancellationToken(std::shared_ptr<detail::TokenState> state) : state_(std::move(state)) {}

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<detail::TokenState>();
  state_->adopt(child);
  return CancellationToken(std::move(child));
}

void CancellationToken::cancel() const noexcept { state_->cancel(); }

bool CancellationToken::is_cancelled() const noexcept { return state_->is_cancelled(); }

CancellationToken::Registration CancellationToken::on_cancel(std::move_only_function<void()> callback) const {
  auto node = std::make_unique<detail::TokenCallback>();
  node->fn = std::move(callback);
  if (!state_->add(*node)) return Registration();
  return Registration(state_, std::move(node));
}

asio::awaitable<void> CancellationToken::cancelled() const { return wait_cancelled(*this); }

CancellationToken::Registration::Registration() noexcept = default;

CancellationToken::Registration::Registration(std::shared_ptr<detail::TokenState> state,
                                              std::unique_ptr<detail::TokenCallback> callback)
    : state_(std::move(state)), callback_(std::move(callback)) {}

CancellationToken::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), callback_(std::move(other.callback_)) {}

CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    callback_ = std::move(other.callback_);
  }
  return *this;
}

CancellationToken::Registration::~Registration() { reset(); }

void CancellationToken::Registration::reset() noexcept {
  if (callback_) state_->remove(*callback_);
  callback_.reset();
  state_.reset();
}

}  // namespace vezadivo::core
