// A torrent's peer sources and the fair merge that makes them one stream.
#include "vezadivo/session/peer_sources.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include "vezadivo/session.hpp"
#include "vezadivo/torrent_state/mod.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_core/spawn_utils.hpp"
#include "vezadivo_core/sync/select.hpp"

namespace vezadivo {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using core::Level;

// Room for one address: the merge takes the next one only when the reader has taken the last,
// so every address taken is one turn of the alternation.
constexpr std::size_t kMergedStreamCapacity = 1;

// A source's next address, or its end; never completes for a source that has already ended.
asio::awaitable<std::optional<tcp::endpoint>> next_or_never(const PeerAddressStream& source, bool ended) {
  // Receiving from an ended source would complete at once with nothing, and the select would keep
  // waking for it. Waiting on a fresh token that nobody can cancel parks this branch until the
  // select stops it.
  if (ended) {
    co_await core::CancellationToken().cancelled();
    co_return std::nullopt;
  }
  co_return co_await source.async_receive();
}

// Forwards addresses from both sources, taking turns, until both have ended or the reader is gone.
// Each round first polls without waiting and falls back to a wait only if neither source had an
// address ready.
asio::awaitable<Result<void>> merge_sources(std::array<PeerAddressStream, 2> sources,
                                            core::Sender<tcp::endpoint> out) {
  std::array<bool, 2> ended{false, false};
  std::size_t asked_first = 0;
  for (;;) {
    if (ended[0] && ended[1]) co_return Result<void>{};
    std::vector<tcp::endpoint> taken;
    const std::size_t first = asked_first;
    // Swaps the side that is asked first for the next round. With both sources full the output
    // runs a1, b1, a2, b2; if the side whose turn it is has nothing, the other one fills in.
    asked_first ^= 1;
    for (std::size_t turn = 0; turn < 2 && taken.empty(); ++turn) {
      const std::size_t side = (first + turn) % 2;
      if (ended[side]) continue;
      // Errors other than Closed mean that nothing is there at the moment, so the source stays in
      // use.
      auto got = sources[side].try_receive();
      if (got) {
        taken.push_back(*got);
      } else if (got.error() == core::ReceiveError::Closed) {
        ended[side] = true;
      }
    }
    if (taken.empty()) {
      // The polling above may just have found the last source closed. Without this check both
      // branches of the select would be parked, and the merge would wait for the reader to leave
      // instead of ending the stream.
      if (ended[0] && ended[1]) co_return Result<void>{};
      // Nothing ready: wait for either source, or for the reader to go away.
      auto selected = co_await core::fair_select(next_or_never(sources[0], ended[0]),
                                                 next_or_never(sources[1], ended[1]), out.closed());
      if (selected.get<2>()) co_return Result<void>{};
      // Both may have delivered in the same round; neither is lost, the earlier goes out first.
      const std::array<std::size_t, 2> order{selected.winner == 1 ? 1u : 0u, selected.winner == 1 ? 0u : 1u};
      for (const std::size_t side : order) {
        auto& value = side == 0 ? selected.get<0>() : selected.get<1>();
        // Two levels of optional: an empty outer value means that this side did not finish in the
        // select, while a finished one with an empty inner value means that the source has ended.
        if (!value) continue;
        if (*value) {
          taken.push_back(**value);
        } else {
          ended[side] = true;
        }
      }
    }
    // Holds one address after a poll and at most two after a wait. The send waits while the
    // channel's only place is taken, which keeps the merge from running ahead of the reader; a
    // false result means the reader is gone.
    for (const auto& addr : taken) {
      if (!co_await out.async_send(addr)) co_return Result<void>{};
    }
  }
}

// The result is discarded because nobody waits for it: the reader learns of the end, by token or
// by exhausted sources, when the sender is dropped and the stream closes.
asio::awaitable<void> run_merge(core::CancellationToken token, std::array<PeerAddressStream, 2> sources,
                                core::Sender<tcp::endpoint> out) {
  (void)co_await core::cancellable_task(std::move(token), merge_sources(std::move(sources), std::move(out)));
}

// The switch has no default, so a compiler can warn when a new state is not handled. Error leaves
// the switch and shares the final return with unlisted values.
AnnounceState announce_state_of(StatusState state) {
  switch (state) {
    case StatusState::Initializing:
      return AnnounceState::Initializing;
    case StatusState::Live:
      return AnnounceState::Live;
    case StatusState::Paused:
      return AnnounceState::Paused;
    case StatusState::Error:
      break;
  }
  return AnnounceState::Error;
}

// Looks the torrent up anew on each call instead of holding on to it, so the numbers are current
// and the torrent may be registered or removed while the tracker stream runs.
class SessionStatsSource final : public AnnounceStatsSource {
 public:
  SessionStatsSource(const std::shared_ptr<TorrentSession>& session, core::HashId20 info_hash)
      : session_(session), info_hash_(info_hash) {}
  AnnounceStats current_stats() const override {
    // The locked pointer keeps the session alive for the length of the call. Once the session is
    // gone, default stats are returned.
    const auto session = session_.lock();
    return session ? stats_for_torrent_or_default(*session, info_hash_) : AnnounceStats{};
  }

 private:
  // Weak: the tracker stream lives until the session's token fires, which the session's end does.
  std::weak_ptr<TorrentSession> session_;
  core::HashId20 info_hash_;
};

}  // namespace

// Returns the reading end at once and does the merging in a detached coroutine on its own strand.
// Cancelling the token or dropping the returned stream ends that coroutine.
PeerAddressStream fair_merge_peer_streams(PeerAddressStream first, PeerAddressStream second,
                                          const asio::any_io_executor& executor, core::CancellationToken token) {
  auto [tx, rx] = core::channel<tcp::endpoint>(kMergedStreamCapacity);
  // The merge owns both sources: when it ends, for whatever reason, they are dropped with it.
  asio::co_spawn(asio::make_strand(executor),
                 run_merge(std::move(token), {std::move(first), std::move(second)}, std::move(tx)), asio::detached);
  // The explicit move is needed because a name from a structured binding is not moved implicitly
  // on return.
  return std::move(rx);
}

// The channel is unbounded, so all addresses can be queued before anyone reads. The sender is
// dropped on return, so a list of three peers yields three addresses and then the end of the
// stream.
PeerAddressStream peer_list_stream(const std::vector<tcp::endpoint>& peers) {
  auto [tx, rx] = core::unbounded_channel<tcp::endpoint>();
  for (const auto& addr : peers) (void)tx.send(addr);
  return std::move(rx);
}

// The registry is locked only for the search. The status is computed after the lock is released,
// and the shared pointer keeps the torrent alive until then.
AnnounceStats stats_for_torrent_or_default(const TorrentSession& session, const core::HashId20& info_hash) {
  std::shared_ptr<TorrentController> torrent;
  {
    std::shared_lock lock(session.registry_mutex());
    for (const auto& [id, controller] : session.registry()) {
      if (controller->info_hash() == info_hash) {
        torrent = controller;
        break;
      }
    }
  }
  if (!torrent) {
    VEZADIVO_EVENT(core::Span(), Level::Trace, kSessionTarget, "can't find torrent in the session, using default stats",
                   core::field("info_hash", core::hash_id_hex(info_hash)));
    return AnnounceStats{};
  }
  const TorrentStatus status = torrent_status(*torrent);
  return AnnounceStats{status.uploaded_bytes, status.progress_bytes, status.total_bytes,
                       announce_state_of(status.state)};
}

std::unique_ptr<AnnounceStatsSource> session_announce_stats_source(const std::shared_ptr<TorrentSession>& session,
                                                                   core::HashId20 info_hash) {
  return std::make_unique<SessionStatsSource>(session, info_hash);
}

// Returns nothing when there is neither DHT, tracker stream nor initial peer. The tracker list is
// changed in place, so callers that need the original must pass a copy.
std::optional<PeerAddressStream> torrent_peer_sources(const std::shared_ptr<TorrentSession>& session,
                                                      core::HashId20 info_hash, std::vector<std::string>& trackers,
                                                      bool announce, std::optional<core::Duration> forced_interval,
                                                      std::vector<tcp::endpoint> initial_peers, bool is_private) {
  // Without a port, both the DHT look-up and the tracker stream are opened with no port to
  // announce. That happens when announcing is off or the session has no listening port.
  const std::optional<std::uint16_t> announce_port = announce ? session->listen_port() : std::nullopt;

  std::optional<PeerAddressStream> dht;
  bool add_extra_trackers = true;
  if (is_private) {
    if (trackers.size() > 1) {
      VEZADIVO_EVENT(core::Span(), Level::Warn, kSessionTarget,
                     "private trackers are not fully implemented, so using only the first tracker");
      trackers.resize(1);
      add_extra_trackers = false;
    }
  } else if (session->dht_node()) {
    dht.emplace(session->dht_node()->get_peers(info_hash, announce_port));
  }
  if (add_extra_trackers) trackers.insert(trackers.end(), session->extra_trackers().begin(), session->extra_trackers().end());

  // The set removes duplicates, so a tracker that is both the torrent's own and one of the
  // session's extras is used once.
  std::set<std::string> tracker_set(trackers.begin(), trackers.end());
  std::optional<PeerAddressStream> from_trackers = session->backends()->open_tracker_peer_stream(
      info_hash, session->peer_id(), std::move(tracker_set), session_announce_stats_source(session, info_hash),
      forced_interval, announce_port, session->http_client(), session->udp_tracker_hub(),
      tracker::TrackerStreamRuntime{session->runtime().executor, session->cancellation_token()});

  const auto& executor = session->runtime().executor;
  const auto& token = session->cancellation_token();
  std::optional<PeerAddressStream> merged;
  // A merge is started only if there are two streams to combine; a single source is passed on
  // directly, without a coroutine in between.
  if (dht && from_trackers) {
    merged.emplace(fair_merge_peer_streams(std::move(*dht), std::move(*from_trackers), executor, token));
  } else if (dht) {
    merged.emplace(std::move(*dht));
  } else if (from_trackers) {
    merged.emplace(std::move(*from_trackers));
  }

  if (initial_peers.empty()) return merged;
  PeerAddressStream initial = peer_list_stream(initial_peers);
  if (!merged) return initial;
  // The second merge alternates the initial peers with the stream already combined. While all
  // three sources have addresses ready, the initial peers get about half of the turns and DHT and
  // trackers about a quarter each.
  return fair_merge_peer_streams(std::move(*merged), std::move(initial), executor, token);
}

}  // namespace vezadivo
