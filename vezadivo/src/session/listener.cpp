// The session's TCP listener and the checks of incoming connections.
#include "vezadivo/session/listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "vezadivo/peer_connection.hpp"
#include "vezadivo/session.hpp"
#include "vezadivo/stream_connect.hpp"
#include "vezadivo/torrent_state/mod.hpp"
#include "vezadivo_core/child_tasks.hpp"
#include "vezadivo_core/durable_file.hpp"
#include "vezadivo_core/spawn_utils.hpp"
#include "vezadivo_core/stoppable.hpp"
#include "vezadivo_core/sync/channel.hpp"
#include "vezadivo_core/sync/select.hpp"
#include "vezadivo_core/sync/semaphore.hpp"

namespace vezadivo {

namespace asio = boost::asio;
using asio::ip::tcp;
using core::Level;

namespace {

core::HashId20 listener_id_of(const std::array<std::uint8_t, 20>& bytes) {
  core::HashId20 id;
  id.bytes = bytes;
  return id;
}

std::string handshake_debug_text(const peer_protocol::Handshake& handshake) {
  return fmt::format("Handshake {{ pstr: \"{}\", reserved: [{}], info_hash: {}, peer_id: {} }}", handshake.pstr,
                     fmt::join(handshake.reserved, ", "), core::hash_id_hex(listener_id_of(handshake.info_hash)),
                     core::hash_id_hex(listener_id_of(handshake.peer_id)));
}

// An OS error keeps its number, as other I/O errors of the engine show it.
Error accept_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return core::os_error(ec.value());
  return Error(ec.message());
}

// A finished check as the listener takes it: the peer to hand over, or nothing when the check
// failed (it has logged why) or was stopped; the connection then closes with it.
using CheckOutcome = std::optional<IncomingPeer>;

// The checks in progress. Each runs on the listener's strand under the set's token and reports its
// outcome as it ends, so the listener takes them in the order they finish.
using IncomingChecks = core::ChildTasks<CheckOutcome>;

void start_check(IncomingChecks& checks, asio::awaitable<Result<IncomingPeer>> check) {
  checks.start(std::move(check), [](Result<IncomingPeer> result) {
    CheckOutcome outcome;
    if (result) outcome.emplace(std::move(*result));
    return outcome;
  });
}

void log_check_failure(const core::Span& span, const Error& error) {
  VEZADIVO_EVENT(span, Level::Debug, kSessionTarget, "error checking incoming connection: " + error.chain_text());
}

// The slot is given back as soon as the handshake has been judged, before the verdict is logged: a
// peer that sees the log line finds the slot free.
asio::awaitable<Result<IncomingPeer>> checked_incoming(std::shared_ptr<TorrentSession> session,
                                                       std::shared_ptr<tcp::socket> stream, tcp::endpoint addr,
                                                       core::Span span, core::Permit slot) {
  auto check = incoming(std::move(session), std::move(stream), addr, span);
  auto checked = co_await std::move(check);
  slot = core::Permit();
  if (!checked) log_check_failure(span, checked.error());
  co_return checked;
}

asio::awaitable<Result<void>> accept_connections(const std::weak_ptr<TorrentSession>& weak, tcp::acceptor& listener,
                                                 IncomingChecks& checks, const core::Span& span) {
  const core::Semaphore check_slots(kMaxIncomingChecks);
  core::Timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto stream = std::make_shared<tcp::socket>(listener.get_executor());
    tcp::endpoint addr;
    boost::system::error_code ec;
    co_await listener.async_accept(*stream, addr, core::redirect_unless_stopped(ec));
    if (ec) {
      VEZADIVO_EVENT(span, Level::Error, kSessionTarget, "error accepting: " + accept_error(ec).chain_text());
      pause.expires_after(kAcceptErrorPause);
      co_await pause.async_wait(core::use_stoppable);
      continue;
    }
    VEZADIVO_EVENT(span, Level::Trace, kSessionTarget, fmt::format("accepted connection from {}", endpoint_text(addr)));
    auto session = weak.lock();
    if (!session) co_return fail("session is dead");
    auto slot = check_slots.try_acquire();
    if (!slot) {
      VEZADIVO_EVENT(span, Level::Debug, kSessionTarget,
                     fmt::format("too many incoming connections waiting for their handshake, closing {}",
                                 endpoint_text(addr)));
      continue;
    }
    auto check_span =
        VEZADIVO_SPAN(Level::Error, kSessionTarget, "incoming", span, core::field("addr", endpoint_text(addr)));
    start_check(checks,
                checked_incoming(std::move(session), std::move(stream), addr, std::move(check_span), std::move(*slot)));
  }
}

asio::awaitable<Result<void>> hand_over_checked(IncomingChecks& checks, const core::Span& span) {
  for (;;) {
    std::optional<CheckOutcome> ended = co_await checks.next_finished();
    if (!ended) co_return Result<void>{};
    if (!*ended) continue;
    IncomingPeer& peer = **ended;
    auto handed = accept_incoming_peer(peer.live, std::move(peer.connection));
    if (!handed) {
      VEZADIVO_EVENT(span, Level::Warn, kSessionTarget,
                     "error handing over incoming connection: " + handed.error().chain_text());
    }
  }
}

// The first registered torrent of that info hash, when it is live. The phase lock is taken under the
// registry's, as everywhere.
Result<std::shared_ptr<LiveTorrent>> live_torrent_for(const TorrentSession& session, const core::HashId20& info_hash) {
  std::shared_lock lock(session.registry_mutex());
  for (const auto& [id, torrent] : session.registry()) {
    if (torrent->info_hash() != info_hash) continue;
    auto live = live_torrent_if_live(*torrent);
    if (!live) return fail(fmt::format("torrent {} is not live, ignoring connection", id));
    return live;
  }
  return fail(fmt::format("didn't find a matching torrent for {}", core::hash_id_hex(info_hash)));
}

asio::cancellation_type_t listener_no_cancellation(asio::cancellation_type_t) { return asio::cancellation_type::none; }

}  // namespace

asio::awaitable<Result<void>> tcp_listen(std::weak_ptr<TorrentSession> session, tcp::acceptor listener,
                                         core::Span span) {
  IncomingChecks checks(co_await asio::this_coro::executor, core::CancellationToken());
  std::optional<Result<void>> ended;
  try {
    auto accepting = accept_connections(session, listener, checks, span);
    auto handing_over = hand_over_checked(checks, span);
    auto selected = co_await core::fair_select(std::move(accepting), std::move(handing_over));
    ended.emplace(selected.winner == 0 ? std::move(*selected.get<0>()) : std::move(*selected.get<1>()));
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
  }
  // No check outlives the listener; a stopped listener waits for them unstoppably, which is brief.
  co_await asio::this_coro::reset_cancellation_state(listener_no_cancellation);
  co_await checks.stop_all();
  if (!ended) throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::move(*ended);
}

asio::awaitable<Result<IncomingPeer>> incoming(std::shared_ptr<TorrentSession> session,
                                               std::shared_ptr<tcp::socket> stream, tcp::endpoint addr,
                                               core::Span span) {
  if (session->blocklist_contains(addr.address())) {
    co_return fail(fmt::format("Incoming ip {} is in blocklist", addr.address().to_string()));
  }

  MessageReadBuffer buffer;
  PeerReader reader(stream);
  auto read_once = reader.read_some(buffer.storage());
  auto bounded = with_io_timeout(session->peer_timeouts().read_write_or_default(), std::move(read_once));
  auto read = co_await std::move(bounded);
  if (!read) co_return fail(std::move(read.error()).context("error reading handshake"));
  if (*read == 0) {
    co_return fail(Error("peer disconnected while reading handshake").context("error reading handshake"));
  }
  // One read only: a handshake split over several reads is refused like a short one.
  const std::string_view received(buffer.storage().data(), *read);
  auto decoded = peer_protocol::handshake_deserialize(received);
  if (!decoded) {
    co_return fail(handshake_decode_error(decoded.error(), received).context("error reading handshake"));
  }
  peer_protocol::Handshake handshake = decoded->first;
  handshake.pstr = peer_protocol::kPstr;  // checked by the decoder; no view into the buffer
  if (auto window = buffer.set_window(decoded->second, *read); !window) co_return fail(std::move(window.error()));
  VEZADIVO_EVENT(span, Level::Trace, kSessionTarget,
                 fmt::format("received handshake from {}: {}", endpoint_text(addr), handshake_debug_text(handshake)));

  if (listener_id_of(handshake.peer_id) == session->peer_id()) {
    co_return fail("seems like we are connecting to ourselves, ignoring");
  }

  const core::HashId20 info_hash = listener_id_of(handshake.info_hash);
  auto live = live_torrent_for(*session, info_hash);
  if (!live) co_return fail(std::move(live.error()));
  co_return IncomingPeer{std::move(*live), AcceptedPeerConnection{addr, std::move(stream), handshake, std::move(buffer)}};
}

}  // namespace vezadivo
