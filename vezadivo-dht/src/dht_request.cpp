// One query to one node and the wait for its answer.
#include <fmt/format.h>

#include <optional>
#include <utility>
#include <variant>

#include "vezadivo_core/display_text.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_core/sync/select.hpp"
#include "vezadivo_dht/dht.hpp"

namespace vezadivo::dht {

// g++ 12 reports asio's frame allocation and release as mismatched in this coroutine (a known false
// positive of its coroutine lowering); the pair is asio's aligned_new/aligned_delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
boost::asio::awaitable<Result<QueryReply>> dht_request(DhtHandle node, OutgoingQuery query, SocketAddr addr) {
  // The permit comes before the transaction id, so ids go out in the order queries may leave.
  if (node->rate_limiter) co_await node->rate_limiter->acquire();
  auto [tid, message] = dht_make_request(*node, query);
  // Whatever way this call ends (also when it is dropped), the entry goes with it.
  OutstandingRequest pending = register_outstanding_request(node, OutstandingKey{tid, addr});
  VEZADIVO_EVENT(core::Span(), core::Level::Trace, kDhtTarget, fmt::format("sending {}", debug_text(message)));
  if (!node->outgoing.send(OutgoingDatagram{std::move(message), addr, tid})) co_return fail("channel closed");

  auto waited = co_await core::fair_select(pending.reply().async_receive(), core::sleep_for(kQueryTimeout));
  if (!waited.get<0>()) {
    co_return fail(fmt::format("timeout ({})", core::duration_debug_text(kQueryTimeout)));
  }
  std::optional<QueryOutcome> outcome = std::move(*waited.get<0>());
  if (!outcome) {
    VEZADIVO_EVENT(core::Span(), core::Level::Warn, kDhtTarget, "recv error, did not expect this: RecvError");
    co_return fail("channel closed");
  }
  if (!*outcome) co_return fail(std::move(outcome->error()));
  VEZADIVO_EVENT(core::Span(), core::Level::Trace, kDhtTarget,
                 fmt::format("received {}", std::visit([](const auto& reply) { return debug_text(reply); }, **outcome)));
  co_return std::move(**outcome);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace vezadivo::dht
