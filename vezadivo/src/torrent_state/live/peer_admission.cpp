// How peers get into a live torrent and connected: the peer queue and its adder, the per-peer
// tasks, incoming connections, and the live torrent's callbacks for each connection.
#include <fmt/format.h>

#include <limits>

#include "vezadivo/file_ops.hpp"
#include "vezadivo/torrent_state/live/live_torrent.hpp"
#include "vezadivo_core/sync/select.hpp"

namespace vezadivo {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using core::Level;

PeerTimeouts torrent_peer_timeouts(const LiveTorrent& live) {
  // No keep-alive interval or idle limit: the connection's defaults apply.
  return PeerTimeouts{live.shared->options.connect_timeout, live.shared->options.read_write_timeout, std::nullopt};
}

WireConnection wire_connection(const LiveTorrent& live, const tcp::endpoint& addr,
                               std::shared_ptr<LivePeerHandler> handler, core::Span span) {
  return WireConnection{torrent_peer_timeouts(live), addr,           std::move(handler), live.shared->connection,
                        live.shared->info_hash,      live.shared->peer_id, std::move(span)};
}

// The connection and the requester side by side; whichever ends first ends both.
asio::awaitable<Result<void>> run_peer(asio::awaitable<Result<void>> requester,
                                       asio::awaitable<Result<void>> connection) {
  // The winner's index follows the argument order: 0 is the requester, 1 the connection. Swap the
  // arguments and the two get calls must be swapped with them.
  auto selected = co_await core::fair_select(std::move(requester), std::move(connection));
  co_return selected.winner == 0 ? std::move(*selected.get<0>()) : std::move(*selected.get<1>());
}

// What a per-peer task does once its connection or requester ended.
Result<void> after_peer_ended(const core::Span& span, std::shared_ptr<LivePeerHandler> handler, Result<void> result) {
  // An empty error tells handle_peer_death that the peer ended cleanly and is to be parked; a set
  // one can count as a failed connection and, for an outgoing peer, lead to a reconnect.
  std::optional<Error> error;
  if (!result) {
    VEZADIVO_EVENT(span, Level::Debug, kLiveTarget, "error managing peer: " + result.error().chain_text());
    error = std::move(result.error());
  }
  return handle_peer_death(std::move(handler), std::move(error));
}

}  // namespace

// ---- the connection's callbacks ----

LivePeerHandler::LivePeerHandler(tcp::endpoint peer, std::shared_ptr<LiveTorrent> torrent,
                                 std::shared_ptr<PeerActivityCounters> peer_counters, PeerCommandSender sender,
                                 bool is_incoming)
    : addr(peer),
      live(std::move(torrent)),
      counters(std::move(peer_counters)),
      tx(std::move(sender)),
      incoming(is_incoming) {}

void LivePeerHandler::on_connect(core::Duration connect_time) {
  // Count and total time grow together, so total divided by count gives the mean: connects of 30
  // ms and 50 ms leave 2 and 80.
  counters->connects_made.fetch_add(1, std::memory_order_relaxed);
  counters->connect_time_ms.fetch_add(whole_millis(connect_time), std::memory_order_relaxed);
}

Result<void> LivePeerHandler::on_peer_handshake(const peer_protocol::Handshake& handshake) {
  connected_at.store(core::EngineClock::now().time_since_epoch().count(), std::memory_order_relaxed);
  core::HashId20 peer_id;
  peer_id.bytes = handshake.peer_id;
  auto& table = live->peer_table;
  // An incoming peer is Live already; then nothing changes.
  (void)table.get_mut(addr, [&](PeerEntry& entry) { (void)table.mark_peer_live(entry, peer_id); });
  return {};
}

void LivePeerHandler::fill_extended_handshake(peer_protocol::extended::ExtendedHandshake& handshake) {
  const std::size_t info_length = live->metadata->info_bytes ? live->metadata->info_bytes->size() : 0;
  // A length of 0 or one past 32 bits leaves metadata_size untouched, which matches
  // serve_metadata_request: it refuses to answer in the same two cases.
  if (info_length >= 1 && info_length <= std::numeric_limits<std::uint32_t>::max()) {
    handshake.metadata_size = static_cast<std::uint32_t>(info_length);
  }
}

bool LivePeerHandler::has_bitfield_to_send() { return live->had_bytes.load(std::memory_order_relaxed) != 0; }

Result<std::size_t> LivePeerHandler::build_bitfield_message(std::string& out) {
  // Held until the message is serialised, so the bytes sent show one state of the have bits even
  // while other tasks complete pieces.
  std::shared_lock lock(live->locked_mutex);
  if (!live->locked.chunks) return fail(chunk_tracker_paused_error());
  const auto bytes = live->locked.chunks->have_pieces().bytes();
  const peer_protocol::PeerMessage message{peer_protocol::Bitfield{
      peer_protocol::ByteString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))}};
  auto length = peer_protocol::peer_message_serialize(message, out, {});
  if (!length) return fail(std::move(length.error()));
  VEZADIVO_EVENT(live->span(), Level::Trace, kLiveTarget,
                 fmt::format("sending: {}, length={}", peer_protocol::to_debug_string(message), *length));
  return *length;
}

bool LivePeerHandler::should_announce_have(std::uint32_t piece) { return live->peer_table.should_pass_have(addr, piece); }

Result<void> LivePeerHandler::read_chunk_for_upload(const core::ChunkInfo& chunk, std::span<std::uint8_t> out) {
  // The writer has taken the request: it no longer waits. Never below 0, should a request have
  // come some other way.
  std::uint32_t queued = queued_uploads.load(std::memory_order_relaxed);
  // A failed exchange reloads queued, so the loop retries with the current count and stops at 0. A
  // plain fetch_sub at 0 would wrap to a huge count, and on_download_request would then refuse the
  // peer's further requests as too many.
  while (queued > 0 && !queued_uploads.compare_exchange_weak(queued, queued - 1, std::memory_order_relaxed)) {
  }
  return read_chunk(live->file_ops(), addr, chunk, out);
}

void LivePeerHandler::on_bytes_uploaded(std::uint32_t bytes) {
  live->uploaded_bytes.fetch_add(bytes, std::memory_order_relaxed);
  live->session_counters->uploaded_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

// ---- admission ----

Result<bool> add_peer_if_new(LiveTorrent& live, const tcp::endpoint& addr) {
  // The address enters the table before it enters the queue, so manage_peer can find an entry for
  // what the queue delivers, and a second sighting of a known address returns false without being
  // queued twice.
  if (!live.peer_table.add_if_new(addr)) return false;
  if (!live.peer_queue_sender.send(addr)) return fail("channel closed");
  return true;
}

void add_pex_peer(LiveTorrent& live, const peer_protocol::extended::PexPeerEntry& peer) {
  // A failure is logged and goes no further, so an address that cannot be queued does not end the
  // connection that brought it; an address already known is passed over silently.
  auto added = add_peer_if_new(live, peer.addr);
  if (!added) {
    VEZADIVO_EVENT(live.span(), Level::Warn, kLiveTarget, "failed to add peer",
                   core::field("peer", peer_protocol::extended::to_string(peer)),
                   core::field("error", added.error().chain_text()));
  }
}

void for_each_pex_peer(LiveTorrent& live, const peer_protocol::extended::UtPex& message) {
  // Dropped addresses are offered like added ones. One message brings at most a bounded number: a
  // peer cannot flood the torrent's peer table with a single message.
  std::size_t offered = 0;
  // The two lists share one allowance and dropped addresses use it first: 3 dropped ones leave the
  // added list the allowance less 3.
  for (const auto& list : {peer_protocol::extended::dropped_peers(message), peer_protocol::extended::added_peers(message)}) {
    for (const auto& peer : list) {
      // The count rises before add_pex_peer is asked, so addresses the table already knows use up
      // the allowance too.
      if (offered++ == kMaxPexPeersPerMessage) return;
      add_pex_peer(live, peer);
    }
  }
}

// One loop serves the torrent's queue in order: blocklist first, then a live-peer permit, then a
// task per address. Checking the blocklist first keeps a blocked address from waiting for a
// permit.
asio::awaitable<Result<void>> peer_adder(std::shared_ptr<LiveTorrent> live, core::Receiver<tcp::endpoint> queue) {
  for (;;) {
    auto addr = co_await queue.async_receive();
    if (!addr) co_return fail("torrent closed");
    if (auto session = live->shared->session.lock()) {
      if (session->blocklist_contains(addr->address())) {
        VEZADIVO_EVENT(live->span(), Level::Info, kLiveTarget,
                       fmt::format("Outgoing ip {} for peer is in blocklist skipping", addr->address().to_string()));
        // The table entry stays, so add_peer_if_new turns the same address away if it is offered
        // again.
        continue;
      }
    }
    // At the limit this wait holds back the whole queue: later addresses stay in it until a peer
    // task ends and its permit returns.
    auto permit = co_await live->live_peer_limit.async_acquire();
    if (!permit) co_return fail("semaphore closed");
    // Neither wait may have suspended, so a pause would go unseen here.
    if (live->cancellation_token.is_cancelled()) co_return Result<void>{};
    auto span = VEZADIVO_SPAN(Level::Error, kLiveTarget, "manage_peer", live->span(),
                              core::field("peer", endpoint_text(*addr)));
    // The permit moves into the task, so the semaphore bounds the running peer tasks;
    // accept_incoming_peer draws on the same limit.
    spawn_live_task(*live, span, manage_peer(live, *addr, std::move(*permit), span));
  }
}

// The permit is held for the task's whole life and returns with its frame.
asio::awaitable<Result<void>> manage_peer(std::shared_ptr<LiveTorrent> live, tcp::endpoint addr,
                                          [[maybe_unused]] core::Permit permit, core::Span span) {
  // The returned pair is the two ends of the peer's command channel: first goes to the handler,
  // second to the connection. A failure returns at once, without handle_peer_death, so the entry's
  // state is not touched again here.
  auto channel = live->peer_table.mark_peer_connecting(addr);
  if (!channel) co_return fail(std::move(channel.error()));
  // The shared pointer is copied out of the entry, so the counters can be updated later without
  // going through the table and outlive the entry's removal.
  auto counters = live->peer_table.get(addr, [](const PeerEntry& entry) { return entry.counters; });
  if (!counters) co_return fail(Error::bug("peer not found"));

  auto handler = std::make_shared<LivePeerHandler>(addr, live, *counters, channel->first, false);
  // Everything is named before the co_await: g++ 12 destroys temporaries of a co_await
  // expression twice when the coroutine is torn down there.
  auto connection_span = VEZADIVO_SPAN(Level::Error, kLiveTarget, "peer_connection", span);
  auto requester_span = VEZADIVO_SPAN(Level::Error, kLiveTarget, "chunk_requester", span);
  auto connection = wire_connection(*live, addr, handler, std::move(connection_span));
  (*counters)->connect_attempts.fetch_add(1, std::memory_order_relaxed);
  auto requester = chunk_requester(handler, std::move(requester_span));
  auto wire = run_outgoing_connection(std::move(connection), std::move(channel->second), live->have_sender.subscribe());
  auto both = run_peer(std::move(requester), std::move(wire));
  auto result = co_await std::move(both);
  // Paused: the connection saw its socket cancelled; the peer is dropped where it stands.
  if (live->cancellation_token.is_cancelled()) co_return Result<void>{};
  co_return after_peer_ended(span, std::move(handler), std::move(result));
}

// Runs to the end without waiting: permit, table entry, task, in that order. An early return drops
// the accepted connection with the parameter and, if one was taken, the permit, so nothing has to
// be undone by hand.
Result<void> accept_incoming_peer(const std::shared_ptr<LiveTorrent>& live, AcceptedPeerConnection connection) {
  auto [tx, rx] = core::unbounded_channel<PeerWriterCommand>();
  auto& table = live->peer_table;
  const tcp::endpoint addr = connection.addr;
  // Unlike peer_adder this does not wait for a free slot: the remote side is connected already,
  // and at the limit it is dropped. Being full is no error, so the result is success.
  auto permit = live->live_peer_limit.try_acquire();
  if (!permit) {
    VEZADIVO_EVENT(live->span(), Level::Debug, kLiveTarget, "limit of live peers reached, dropping incoming peer");
    (void)table.get(addr, [](const PeerEntry& entry) {
      entry.counters->accepted_connections.fetch_add(1, std::memory_order_relaxed);
    });
    return {};
  }

  core::HashId20 peer_id;
  peer_id.bytes = connection.handshake.peer_id;
  // Looking up and filling the slot happen in one table call, so two connections from one address
  // cannot both find it empty.
  auto counters = table.entry(addr, [&](PeerTable::Map::Entry& slot) -> Result<std::shared_ptr<PeerActivityCounters>> {
    if (PeerEntry* entry = slot.value()) {
      auto revived = table.mark_incoming_peer_live(*entry, peer_id, tx);
      if (!revived) return fail(std::move(revived.error()).context("peer already existed"));
      return entry->counters;
    }
    table.counters().seen.fetch_add(1, std::memory_order_relaxed);
    return slot.set(table.new_peer_entry(addr, peer_id, tx)).counters;
  });
  if (!counters) return fail(std::move(counters.error()));
  (*counters)->accepted_connections.fetch_add(1, std::memory_order_relaxed);

  auto span = VEZADIVO_SPAN(Level::Error, kLiveTarget, "manage_incoming_peer", live->span(),
                            core::field("addr", endpoint_text(addr)));
  spawn_live_task(*live, span,
                  manage_incoming_peer(live, std::move(connection), std::move(*counters), std::move(tx), std::move(rx),
                                       std::move(*permit), span));
  return {};
}

asio::awaitable<Result<void>> manage_incoming_peer(std::shared_ptr<LiveTorrent> live, AcceptedPeerConnection connection,
                                                   std::shared_ptr<PeerActivityCounters> counters, PeerCommandSender tx,
                                                   PeerCommandReceiver rx, [[maybe_unused]] core::Permit permit,
                                                   core::Span span) {
  const tcp::endpoint addr = connection.addr;
  // The true keeps handle_peer_death from dialling this address after an error, and lets
  // on_extended_handshake record the port the peer names.
  auto handler = std::make_shared<LivePeerHandler>(addr, live, std::move(counters), std::move(tx), true);
  auto requester = chunk_requester(handler, span);
  // The handshake has been read by now, possibly with bytes after it; handshake and read buffer
  // are handed on so that nothing already received is lost.
  auto wire = run_incoming_connection(wire_connection(*live, addr, handler, span), std::move(connection.stream),
                                      connection.handshake, std::move(connection.read_buffer), std::move(rx),
                                      live->have_sender.subscribe());
  auto both = run_peer(std::move(requester), std::move(wire));
  auto result = co_await std::move(both);
  if (live->cancellation_token.is_cancelled()) co_return Result<void>{};
  co_return after_peer_ended(span, std::move(handler), std::move(result));
}

}  // namespace vezadivo
