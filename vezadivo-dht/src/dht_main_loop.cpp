// The node's one long-running task: the UDP framer (socket reader and writer), the response reader,
// the bootstrap, the pinger and the bucket refresher, interleaved on one strand.
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vezadivo_core/display_text.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_core/stoppable.hpp"
#include "vezadivo_core/sync/channel.hpp"
#include "vezadivo_core/sync/select.hpp"
#include "vezadivo_dht/dht.hpp"

namespace vezadivo::dht {

namespace {
namespace ml {

namespace asio = boost::asio;
using asio::ip::udp;
using core::Level;

constexpr std::size_t kReceiveBufferSize = 16384;
// A node that could not bootstrap (routers down, no network yet) tries again this much later.
constexpr core::Duration kBootstrapRetryDelay = std::chrono::minutes(5);

struct InboundDatagram {
  Message message;
  SocketAddr from;
};

// Errors a UDP socket reports for one earlier datagram or a passing shortage; the socket itself
// is fine, so reading goes on.
bool is_transient_receive_error(const boost::system::error_code& ec) {
  namespace error = asio::error;
  return ec == error::connection_refused || ec == error::connection_reset || ec == error::host_unreachable ||
         ec == error::network_unreachable || ec == error::no_buffer_space || ec == error::interrupted ||
         ec == error::would_block || ec == error::try_again || ec == error::message_size;
}

// "{} quit: {}" with the activity's end: its error becomes the cause.
Error activity_quit(std::string_view activity, Result<void>& ended) {
  if (ended) return Error(fmt::format("{} quit: ended without error", activity));
  return std::move(ended.error()).context(fmt::format("{} quit", activity));
}

// g++ 12 reports asio's frame allocation and release as mismatched in these coroutines (a known
// false positive of its coroutine lowering); the pair is asio's aligned_new/aligned_delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

asio::awaitable<Result<void>> socket_reader(udp::socket& socket, const core::Sender<InboundDatagram>& inbound,
                                            const core::Span& span) {
  std::vector<char> buffer(kReceiveBufferSize, 0);
  for (;;) {
    SocketAddr from;
    boost::system::error_code ec;
    const std::size_t n =
        co_await socket.async_receive_from(asio::buffer(buffer), from, core::redirect_unless_stopped(ec));
    if (ec) {
      if (!is_transient_receive_error(ec)) {
        co_return fail(Error(ec.message()).context("error reading from UDP socket"));
      }
      VEZADIVO_EVENT(span, Level::Debug, kDhtTarget, fmt::format("error reading from UDP socket: {}", ec.message()));
      continue;
    }
    auto message = krpc_decode(std::string_view(buffer.data(), n));
    if (!message) {
      VEZADIVO_EVENT(span, Level::Debug, kDhtTarget,
                     fmt::format("{}: error deserializing incoming message: {}", core::endpoint_text(from),
                                 message.error().chain_text()));
      continue;
    }
    // Capacity 1: while the response reader is busy the socket is not read. Named first: g++ 12
    // destroys a temporary built inside a co_await expression twice.
    InboundDatagram item{std::move(*message), from};
    auto queued = co_await inbound.async_send(std::move(item));
    if (!queued) co_return fail("DHT UDP socket reader over, nowhere to send responses to");
  }
}

asio::awaitable<Result<void>> socket_writer(udp::socket& socket, const core::Receiver<OutgoingDatagram>& outgoing,
                                            const DhtHandle& node, const core::Span& span) {
  std::string buffer;
  for (;;) {
    std::optional<OutgoingDatagram> item = co_await outgoing.async_receive();
    if (!item) co_return fail("DHT UDP socket writer over, nowhere to read messages from");
    // Queries are logged by their requester.
    if (!item->transaction_id) {
      VEZADIVO_EVENT(span, Level::Trace, kDhtTarget,
                     fmt::format("{}: sending {}", core::endpoint_text(item->addr), debug_text(item->message)));
    }
    buffer.clear();
    std::optional<Error> failure;
    if (auto encoded = krpc_encode(buffer, item->message); !encoded) {
      failure.emplace(std::move(encoded.error()));
    } else {
      boost::system::error_code ec;
      co_await socket.async_send_to(asio::buffer(buffer), item->addr, core::redirect_unless_stopped(ec));
      if (ec) failure.emplace(ec.message());
    }
    if (!failure) continue;
    VEZADIVO_EVENT(span, Level::Debug, kDhtTarget,
                   fmt::format("error sending to {}: {}", core::endpoint_text(item->addr), failure->chain_text()));
    // The waiting query fails now instead of at its time-out.
    if (item->transaction_id) fail_outstanding_request(*node, *item->transaction_id, item->addr, std::move(*failure));
  }
}

asio::awaitable<Result<void>> framer(udp::socket socket, core::Sender<InboundDatagram> inbound,
                                     core::Receiver<OutgoingDatagram> outgoing, DhtHandle node, core::Span span) {
  auto selected = co_await core::fair_select(socket_reader(socket, inbound, span),
                                             socket_writer(socket, outgoing, node, span));
  Result<void>& ended = selected.winner == 0 ? *selected.get<0>() : *selected.get<1>();
  Error error = ended ? Error("ended without error") : std::move(ended.error());
  // Returning drops the inbound sender and the outgoing receiver: the response reader sees the end,
  // and later sends on the outgoing queue fail at once.
  co_return fail(std::move(error).context("DHT UDP framer closed"));
}

asio::awaitable<Result<void>> response_reader(DhtHandle node, core::Receiver<InboundDatagram> inbound,
                                              core::Span span) {
  for (;;) {
    std::optional<InboundDatagram> item = co_await inbound.async_receive();
    if (!item) co_return fail("closed response reader, nowhere to send results to, DHT closed");
    if (auto handled = dht_handle_inbound(*node, item->message, item->from, span); !handled) {
      VEZADIVO_EVENT(span, Level::Debug, kDhtTarget,
                     fmt::format("error in on_response, addr={}: {}", core::endpoint_text(item->from),
                                 handled.error().message()));
    }
  }
}

// A failed bootstrap never ends a node that may well work (say, one whose table came from its state
// file): it is logged and tried again later. Once it succeeds it is retired and waits with the rest.
asio::awaitable<Result<void>> bootstrap_until_done(DhtHandle node, std::vector<std::string> routers,
                                                   core::Span span) {
  for (;;) {
    // Built before the co_await: g++ 12 destroys by-value arguments made inside one twice.
    auto attempt = dht_bootstrap(node, routers, span);
    Result<void> done = co_await std::move(attempt);
    if (done) break;
    VEZADIVO_EVENT(span, Level::Warn, kDhtTarget,
                   fmt::format("bootstrap failed, retrying in {}: {}",
                               core::duration_debug_text(kBootstrapRetryDelay), done.error().chain_text()));
    co_await core::sleep_for(kBootstrapRetryDelay);
  }
  VEZADIVO_EVENT(span, Level::Debug, kDhtTarget, "bootstrap done");
  const core::CancellationToken never;
  co_await never.cancelled();
  co_return Result<void>{};
}

}  // namespace ml
}  // namespace

boost::asio::awaitable<Result<void>> dht_main_loop(DhtHandle node, boost::asio::ip::udp::socket socket,
                                                   core::Receiver<OutgoingDatagram> outgoing,
                                                   std::vector<std::string> routers, core::Span span) {
  auto [inbound_tx, inbound_rx] = core::channel<ml::InboundDatagram>(1);
  // Each activity is built before the co_await: g++ 12 destroys by-value arguments made inside one twice.
  auto framer = ml::framer(std::move(socket), std::move(inbound_tx), std::move(outgoing), node,
                           VEZADIVO_SPAN(core::Level::Debug, kDhtTarget, "dht_framer", span));
  auto bootstrap = ml::bootstrap_until_done(node, std::move(routers), span);
  auto pings = pinger(node, span);
  auto refresher = bucket_refresher(node, span);
  auto responses = ml::response_reader(node, std::move(inbound_rx),
                                       VEZADIVO_SPAN(core::Level::Debug, kDhtTarget, "dht_responese_reader", span));
  // One wait over all activities, started from a random one each time, so none starves the others.
  auto selected = co_await core::fair_select(std::move(framer), std::move(bootstrap), std::move(pings),
                                             std::move(refresher), std::move(responses));
  switch (selected.winner) {
    case 0:
      co_return fail(ml::activity_quit("framer", *selected.get<0>()));
    case 1:
      // It retries for ever and so does not end; an error of its own would stand as it is.
      if (!*selected.get<1>()) co_return fail(std::move(selected.get<1>()->error()));
      co_return fail("bootstrap quit: ended without error");
    case 2:
      co_return fail(ml::activity_quit("pinger", *selected.get<2>()));
    case 3:
      co_return fail(ml::activity_quit("bucket_refresher", *selected.get<3>()));
    default:
      co_return fail(ml::activity_quit("response reader", *selected.get<4>()));
  }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace vezadivo::dht
