// Cancellation tokens: a shared cancelled flag organised as a tree (session token -> torrent tokens).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

namespace vezadivo::core {

namespace detail {
class TokenState;
struct TokenCallback;
}  // namespace detail

// Copies share one cancelled state. Cancelling a token cancels every child token made from it
// (and theirs); cancelling a child leaves its parent alone. Cancelled is final.
class CancellationToken {
 public:
  class Registration;

  // A new root token, not cancelled.
  CancellationToken();

  // A token that is cancelled with this one; made cancelled when this one already is.
  [[nodiscard]] CancellationToken child_token() const;

  // Cancels this token and its children; callable from any thread, any number of times.
  void cancel() const noexcept;

  [[nodiscard]] bool is_cancelled() const noexcept;

  // Runs the callback once when the token is cancelled, on the cancelling thread; at once, on this
  // thread, when it already is. The callback must not throw and must not drop its own registration.
  // Dropping the registration removes the callback; if the callback is running on another thread
  // at that moment, the drop waits for it to return, so whatever it uses may be freed afterwards.
  [[nodiscard]] Registration on_cancel(std::move_only_function<void()> callback) const;

  // Completes when the token is cancelled (at once if it already is). It honours asio per-operation
  // cancellation: an aborted wait ends with operation_aborted and leaves no callback behind.
  [[nodiscard]] boost::asio::awaitable<void> cancelled() const;

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenState> state);
  std::shared_ptr<detail::TokenState> state_;
};

class CancellationToken::Registration {
 public:
  Registration() noexcept;
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

 private:
  friend class CancellationToken;
  Registration(std::shared_ptr<detail::TokenState> state, std::unique_ptr<detail::TokenCallback> callback);
  void reset() noexcept;

  std::shared_ptr<detail::TokenState> state_;
  std::unique_ptr<detail::TokenCallback> callback_;
};

}  // namespace vezadivo::core
