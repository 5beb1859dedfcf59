// The pinger, which keeps node statuses current, and the bucket refresher, which sends lookups into
// buckets nobody has refreshed for a while. Both run as activities of the node's main loop; their
// pings and lookups run beside them on the same strand.
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <variant>
#include <vector>

#include "vezadivo_core/child_tasks.hpp"
#include "vezadivo_core/display_text.hpp"
#include "vezadivo_core/spawn_utils.hpp"
#include "vezadivo_core/stoppable.hpp"
#include "vezadivo_dht/dht.hpp"

namespace vezadivo::dht {

namespace {

namespace asio = boost::asio;
using core::Level;

// Seeds of one refresh lookup: the best nodes of the whole table for its target.
constexpr std::size_t kPgRefreshSeeds = 8;


// The filter that shields a stopped activity while it waits for its children: asio refuses any
// further wait of a coroutine whose stop signal has come, and another signal must not cut the wait
// short. Applied inline (this_coro), since awaiting a coroutine would itself be refused.
asio::cancellation_type_t pg_no_cancellation(asio::cancellation_type_t) { return asio::cancellation_type::none; }

bool pg_is_abort(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

// The pass counter wraps rather than overflowing.
std::int32_t pg_next_iteration(std::int32_t iteration) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(iteration) + 1U);
}

// The table's node with this id, if it is stored at `addr`: an outcome at another address says
// nothing about the node we know.
RoutingTableNode* pg_node_at(RoutingTable& table, const core::HashId20& id, const SocketAddr& addr) {
  RoutingTableNode* node = routing_table_find_node(table, id, false);
  return node != nullptr && node->addr == addr ? node : nullptr;
}

asio::awaitable<Result<void>> pg_ping(DhtHandle node, core::HashId20 id, SocketAddr addr, core::Span span) {
  co_await dht_ping_request(std::move(node), id, addr, std::move(span));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> pg_refresh(DhtHandle node, core::HashId20 target, std::vector<SocketAddr> seeds,
                                         core::Span span) {
  // A failed lookup logs for itself; the bucket stays due for the next pass.
  (void)co_await refresh_find_node(std::move(node), target, std::move(seeds), std::move(span));
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<void> dht_ping_request(DhtHandle node, core::HashId20 id, SocketAddr addr, core::Span span) {
  {
    std::unique_lock lock(node->routing_table_lock);
    if (RoutingTableNode* entry = pg_node_at(node->routing_table, id, addr)) {
      routing_node_mark_request(*entry, core::EngineClock::now());
    }
  }
  const Result<QueryReply> reply = co_await dht_request(node, outgoing_query::Ping{}, addr);
  if (reply) {
    // Any answer, a KRPC error included, shows the node alive and refreshes its bucket.
    std::unique_lock lock(node->routing_table_lock);
    if (pg_node_at(node->routing_table, id, addr) != nullptr) {
      routing_node_mark_response(*routing_table_find_node(node->routing_table, id, true), core::EngineClock::now());
    }
    co_return;
  }
  {
    std::unique_lock lock(node->routing_table_lock);
    if (RoutingTableNode* entry = pg_node_at(node->routing_table, id, addr)) routing_node_mark_error(*entry);
  }
  VEZADIVO_EVENT(span, Level::Debug, kDhtTarget, fmt::format("error: {}", reply.error().chain_text()));
}

asio::awaitable<Result<void>> pinger(DhtHandle node, core::Span parent) {
  const core::Span span = VEZADIVO_SPAN(Level::Error, kDhtTarget, "pinger", parent);
  const auto executor = co_await asio::this_coro::executor;
  core::ChildTasks<> pings(executor, node->cancellation_token.child_token());
  core::Timer timer(executor);
  core::Instant due = core::EngineClock::now();
  std::int32_t iteration = 0;
  try {
    for (;;) {
      timer.expires_at(due);
      co_await timer.async_wait(core::use_stoppable);
      due += kPingInterval;
      pings.reap();

      std::vector<std::pair<core::HashId20, SocketAddr>> targets;
      {
        const core::Instant now = core::EngineClock::now();
        std::shared_lock lock(node->routing_table_lock);
        routing_table_for_each_node(node->routing_table, [&](const RoutingTableNode& n) {
          const RoutingNodeStatus status = routing_node_status(n, now);
          if (status != RoutingNodeStatus::Good && status != RoutingNodeStatus::Bad) targets.emplace_back(n.id, n.addr);
        });
      }
      // Pings start outside the lock; the rate limiter paces their sending.
      for (const auto& [id, addr] : targets) {
        core::Span ping_span =
            VEZADIVO_SPAN(Level::Error, kDhtTarget, "ping", span, core::field("addr", core::endpoint_text(addr)));
        pings.start(pg_ping(node, id, addr, std::move(ping_span)));
      }
      VEZADIVO_EVENT(span, Level::Trace, kDhtTarget,
                     fmt::format("iteration {}, pinging {} nodes", iteration, targets.size()));
      iteration = pg_next_iteration(iteration);
    }
  } catch (const boost::system::system_error& e) {
    if (!pg_is_abort(e)) throw;
  }
  // Stopped: no ping outlives the pinger.
  co_await asio::this_coro::reset_cancellation_state(pg_no_cancellation);
  co_await pings.stop_all();
  throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<Result<void>> bucket_refresher(DhtHandle node, core::Span parent) {
  const core::Span span = VEZADIVO_SPAN(Level::Error, kDhtTarget, "bucket_refresher", parent);
  const auto executor = co_await asio::this_coro::executor;
  core::ChildTasks<> lookups(executor, node->cancellation_token.child_token());
  core::Timer timer(executor);
  // The interval's first tick, due at once, is consumed: the first pass comes one period later.
  core::Instant due = core::EngineClock::now() + kRefreshInterval;
  std::int32_t iteration = 0;
  try {
    for (;;) {
      timer.expires_at(due);
      co_await timer.async_wait(core::use_stoppable);
      due += kRefreshInterval;
      lookups.reap();

      std::vector<core::HashId20> targets;
      {
        const core::Instant now = core::EngineClock::now();
        std::shared_lock lock(node->routing_table_lock);
        routing_table_for_each_leaf(node->routing_table, [&](const BucketTreeNode& bucket, const Leaf& leaf) {
          if (leaf.last_refreshed <= now && now - leaf.last_refreshed >= kRefreshInterval) {
            targets.push_back(bucket_random_id(bucket.start, bucket.bits));
          }
        });
      }
      for (const core::HashId20& target : targets) {
        std::vector<SocketAddr> seeds;
        {
          std::shared_lock lock(node->routing_table_lock);
          const auto sorted = routing_table_sorted_nodes(node->routing_table, target);
          const std::size_t kept = std::min(sorted.size(), kPgRefreshSeeds);
          seeds.reserve(kept);
          for (std::size_t i = 0; i < kept; ++i) seeds.push_back(sorted[i]->addr);
        }
        lookups.start(pg_refresh(node, target, std::move(seeds),
                                 VEZADIVO_SPAN(Level::Error, kDhtTarget, "refresh_bucket", span)));
      }
      VEZADIVO_EVENT(span, Level::Trace, kDhtTarget,
                     fmt::format("iteration {}, refreshing {} buckets", iteration, targets.size()));
      iteration = pg_next_iteration(iteration);
    }
  } catch (const boost::system::system_error& e) {
    if (!pg_is_abort(e)) throw;
  }
  co_await asio::this_coro::reset_cancellation_state(pg_no_cancellation);
  co_await lookups.stop_all();
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace vezadivo::dht
