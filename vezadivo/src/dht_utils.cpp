// The race of metadata fetches for a magnet link: one fetch per candidate address, first success wins.
#include "vezadivo/dht_utils.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <utility>

#include "vezadivo_core/cancellation.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_core/sync/select.hpp"
#include "vezadivo_core/sync/semaphore.hpp"

namespace vezadivo {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using core::Level;

// How a fetch ended; no result when the race stopped it first.
struct FetchDone {
  std::optional<Result<FetchedMetainfo>> result;
};

// What every fetch of one race shares; each fetch holds it, so it outlives the race if need be.
struct RaceContext {
  core::HashId20 peer_id;
  core::HashId20 info_hash;
  std::optional<PeerTimeouts> timeouts;
  PeerConnectionSettings settings;
  core::Semaphore permits{kMaxConcurrentMetadataFetches};
  core::CancellationToken stop;
  core::UnboundedSender<FetchDone> done;
};

asio::awaitable<Result<FetchedMetainfo>> fetch_with_permit(std::shared_ptr<const RaceContext> race,
                                                           tcp::endpoint addr) {
  // The permit goes back when this frame ends, also when the race stops the fetch halfway.
  auto permit = co_await race->permits.async_acquire();
  if (!permit) co_return fail(Error::bug("metadata fetch semaphore closed"));
  const std::string addr_text = endpoint_text(addr);
  auto span = VEZADIVO_SPAN(Level::Error, kDhtUtilsTarget, "read_metainfo_from_peer", core::Span(),
                            core::field("addr", addr_text));
  auto fetched = co_await read_metainfo_from_peer(addr, race->peer_id, race->info_hash, race->timeouts, race->settings,
                                                  std::move(span));
  co_return context(std::move(fetched), fmt::format("error reading metainfo from {}", addr_text));
}

// One fetch as its own coroutine. The race stops it only through the token, never with an asio
// cancellation, which a coroutine that has not started yet would not survive. It reports exactly once.
asio::awaitable<void> run_fetch(std::shared_ptr<const RaceContext> race, tcp::endpoint addr) {
  FetchDone done;
  try {
    if (!race->stop.is_cancelled()) {
      auto selected = co_await core::fair_select(fetch_with_permit(race, addr), race->stop.cancelled());
      if (auto& result = selected.get<0>()) done.result = std::move(*result);
    }
  } catch (...) {
    // Whatever escaped still counts as this fetch's end, or the race would wait for it forever.
    done.result = fail(Error("metadata fetch ended by an exception")
                           .context(fmt::format("error reading metainfo from {}", endpoint_text(addr))));
  }
  (void)race->done.send(std::move(done));
}

// Either order of the two sources, each equally likely.
bool fetches_first() { return core::detail::select_first_branch(2) == 0; }

class Race {
 public:
  Race(std::shared_ptr<RaceContext> context, core::Receiver<FetchDone> done, PeerAddressStream stream,
       asio::any_io_executor executor)
      : context_(std::move(context)),
        done_(std::move(done)),
        stream_(std::move(stream)),
        executor_(std::move(executor)) {}

  Race(const Race&) = delete;
  Race& operator=(const Race&) = delete;
  // Whatever way the race ends, no fetch of it goes on for long: they all see the token.
  ~Race() { context_->stop.cancel(); }

  void add_fetch(const tcp::endpoint& addr) {
    seen_.insert(addr);
    ++running_;
    asio::co_spawn(executor_, run_fetch(context_, addr), asio::detached);
  }

  asio::awaitable<MetainfoSearchOutcome> run() {
    while (!found_) {
      if (stream_ended_ && running_ == 0)
        co_return MetainfoSearchOutcome{MetainfoSearchOutcome::AddressesExhausted{seen_}};
      if (!take_ready()) co_await wait_for_next();
    }
    co_await stop_all();
    co_return MetainfoSearchOutcome{MetainfoSearchOutcome::Found{std::move(*found_), std::move(stream_), seen_}};
  }

  // Stops every fetch still running or waiting for a permit, and waits until each has ended.
  asio::awaitable<void> stop_all() {
    context_->stop.cancel();
    while (running_ > 0) {
      auto done = co_await done_.async_receive();
      if (!done) break;  // not while we hold a sender
      --running_;
    }
  }

 private:
  // One non-waiting look at both sources, in random order; takes the first thing found.
  bool take_ready() {
    const bool fetch_first = fetches_first();
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == fetch_first) {
        if (running_ == 0) continue;
        if (auto done = done_.try_receive()) {
          on_fetch_done(std::move(*done));
          return true;
        }
      } else {
        if (stream_ended_) continue;
        auto next = stream_.try_receive();
        if (next) {
          on_address(*next);
          return true;
        }
        if (next.error() == core::ReceiveError::Closed) {
          stream_ended_ = true;
          return true;
        }
      }
    }
    return false;
  }

  asio::awaitable<void> wait_for_next() {
    if (running_ > 0 && !stream_ended_) {
      auto selected = co_await core::fair_select(done_.async_receive(), stream_.async_receive());
      // Both may have delivered; the one that came first is handled first and neither is lost.
      if (selected.winner == 0) {
        handle_done(selected.get<0>());
        handle_stream(selected.get<1>());
      } else {
        handle_stream(selected.get<1>());
        handle_done(selected.get<0>());
      }
    } else if (running_ > 0) {
      auto done = co_await done_.async_receive();
      handle_done(done);
    } else {
      auto next = co_await stream_.async_receive();
      handle_stream(next);
    }
  }

  void handle_done(std::optional<std::optional<FetchDone>>& done) {
    if (done && *done) on_fetch_done(std::move(**done));
  }
  void handle_done(std::optional<FetchDone>& done) {
    if (done) on_fetch_done(std::move(*done));
  }

  void handle_stream(std::optional<std::optional<tcp::endpoint>>& next) {
    if (!next) return;
    if (*next) {
      on_address(**next);
    } else {
      stream_ended_ = true;
    }
  }
  void handle_stream(std::optional<tcp::endpoint>& next) {
    if (next) {
      on_address(*next);
    } else {
      stream_ended_ = true;
    }
  }

  void on_address(const tcp::endpoint& addr) {
    if (seen_.contains(addr)) return;
    // Once a fetch has won, a late address is only remembered, for the caller to see.
    if (found_) {
      seen_.insert(addr);
      return;
    }
    add_fetch(addr);
  }

  void on_fetch_done(FetchDone done) {
    --running_;
    if (!done.result) return;
    if (!*done.result) {
      VEZADIVO_EVENT(core::Span(), Level::Debug, kDhtUtilsTarget, done.result->error().chain_text());
      return;
    }
    if (!found_) found_.emplace(std::move(**done.result));
  }

  std::shared_ptr<RaceContext> context_;
  core::Receiver<FetchDone> done_;
  PeerAddressStream stream_;
  asio::any_io_executor executor_;
  std::set<tcp::endpoint> seen_;
  std::size_t running_ = 0;
  bool stream_ended_ = false;
  std::optional<FetchedMetainfo> found_;
};

}  // namespace

asio::awaitable<MetainfoSearchOutcome> read_metainfo_from_peers(core::HashId20 peer_id, core::HashId20 info_hash,
                                                                std::vector<tcp::endpoint> initial_peers,
                                                                PeerAddressStream stream,
                                                                std::optional<PeerTimeouts> timeouts,
                                                                PeerConnectionSettings settings) {
  auto [done_sender, done_receiver] = core::unbounded_channel<FetchDone>();
  auto context = std::make_shared<RaceContext>(RaceContext{peer_id, info_hash, std::move(timeouts), std::move(settings),
                                                           core::Semaphore(kMaxConcurrentMetadataFetches),
                                                           core::CancellationToken(), std::move(done_sender)});
  auto race = std::make_unique<Race>(std::move(context), std::move(done_receiver), std::move(stream),
                                     co_await asio::this_coro::executor);
  // Listed twice, fetched twice: the initial list is taken as given.
  for (const auto& addr : initial_peers) race->add_fetch(addr);

  std::exception_ptr stopped;
  try {
    co_return co_await race->run();
  } catch (...) {
    stopped = std::current_exception();
  }
  // Stopped from outside: the fetches still end before the caller goes on.
  co_await asio::this_coro::reset_cancellation_state();
  co_await race->stop_all();
  std::rethrow_exception(stopped);
}

}  // namespace vezadivo
