// The DHT routing table: known nodes in buckets over ranges of the 160-bit id space, split only
// around the node's own id, with node status derived from the times of the last exchanges.
// A plain structure without a lock; its owner guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/error.hpp"
#include "vezadivo_core/hash_id.hpp"
#include "vezadivo_dht/bprotocol.hpp"

namespace vezadivo::dht {

inline constexpr std::size_t kDefaultRoutingTableMaxSize = 512;
// Nodes per bucket.
inline constexpr std::size_t kRoutingBucketCapacity = 8;
// How long an answer or a query keeps a node alive.
inline constexpr core::Duration kRoutingNodeFreshness = std::chrono::seconds(900);

// One known node. A new one has no instants and no errors.
struct RoutingTableNode {
  core::HashId20 id;
  SocketAddr addr;
  std::optional<core::Instant> last_request;   // we last sent it a query
  std::optional<core::Instant> last_response;  // we last heard an answer from it
  std::optional<core::Instant> last_query;     // it last sent us a query
  std::size_t errors_in_a_row = 0;             // failed exchanges since the last answer

  friend bool operator==(const RoutingTableNode&, const RoutingTableNode&) = default;
};

// Derived on demand, never stored.
enum class RoutingNodeStatus : std::uint8_t { Good, Questionable, Bad, Unknown };

// "Good", "Questionable", "Bad", "Unknown".
[[nodiscard]] std::string_view routing_node_status_name(RoutingNodeStatus status);

// A bucket: at most kRoutingBucketCapacity nodes, always in ascending id order.
struct Leaf {
  std::vector<RoutingTableNode> nodes;
  core::Instant last_refreshed;  // created, gained or replaced a node, or a node answered
};

// An inner tree node: indexes into BucketTree::data of the lower and the upper half.
struct LeftRight {
  std::size_t left = 0;
  std::size_t right = 0;
  friend bool operator==(const LeftRight&, const LeftRight&) = default;
};

using BucketTreeNodeData = std::variant<Leaf, LeftRight>;

// One id range: 2^bits ids from start to end_inclusive.
struct BucketTreeNode {
  std::uint8_t bits = 160;
  core::HashId20 start;
  core::HashId20 end_inclusive;
  BucketTreeNodeData data;
};

// Index 0 is the root. A split appends the left child, then the right; nothing is ever removed or
// moved, so indexes stay valid.
struct BucketTree {
  std::vector<BucketTreeNode> data;
  std::size_t size = 0;  // nodes in all leaves
  std::size_t max_size = kDefaultRoutingTableMaxSize;
};

struct RoutingTable {
  core::HashId20 id;     // own id: buckets split only around it
  std::size_t size = 0;  // equals buckets.size
  BucketTree buckets;
};

struct NodeInsertOutcome {
  enum class Kind : std::uint8_t { Existing, ReplacedBad, Added, Ignored };
  Kind kind = Kind::Ignored;
  std::optional<RoutingTableNode> replaced;  // set for ReplacedBad only

  friend bool operator==(const NodeInsertOutcome&, const NodeInsertOutcome&) = default;
};

// "Existing", "ReplacedBad", "Added", "Ignored".
[[nodiscard]] std::string_view node_insert_outcome_name(NodeInsertOutcome::Kind kind);

// An empty table: one leaf over the whole id space, refreshed now.
[[nodiscard]] RoutingTable routing_table_new(const core::HashId20& own_id,
                                             std::size_t max_size = kDefaultRoutingTableMaxSize);

[[nodiscard]] RoutingNodeStatus routing_node_status(const RoutingTableNode& node, core::Instant now);

// Sort key of a status: Good 0, Questionable 1, Unknown 2, Bad 3.
[[nodiscard]] int routing_node_status_rank(RoutingNodeStatus status);

// Strict weak order: better status first, then the smaller XOR distance to the target.
struct RoutingNodeOrder {
  core::Instant now;
  core::HashId20 target;
  [[nodiscard]] bool operator()(const RoutingTableNode& a, const RoutingTableNode& b) const;
};
[[nodiscard]] inline RoutingNodeOrder routing_node_order(core::Instant now, const core::HashId20& target) {
  return RoutingNodeOrder{now, target};
}

// Every node, best first for the target; reads the clock once. Valid until the table changes.
[[nodiscard]] std::vector<const RoutingTableNode*> routing_table_sorted_nodes(const RoutingTable& table,
                                                                              const core::HashId20& target);

[[nodiscard]] NodeInsertOutcome routing_table_insert(RoutingTable& table, const core::HashId20& id,
                                                     const SocketAddr& addr);

// The node with this id, or nullptr; never inserts. With `stamp`, a found node's bucket counts as
// refreshed now.
[[nodiscard]] RoutingTableNode* routing_table_find_node(RoutingTable& table, const core::HashId20& id, bool stamp);
[[nodiscard]] const RoutingTableNode* routing_table_find_node(const RoutingTable& table, const core::HashId20& id);

// A random id within the bucket that starts at `start` and holds 2^bits ids.
[[nodiscard]] core::HashId20 bucket_random_id(const core::HashId20& start, std::uint8_t bits);

// Time bookkeeping, applied to a node found through routing_table_find_node under the write lock.
// A query from the node.
void routing_node_mark_query(RoutingTableNode& node, core::Instant now);
// We are about to send it a query.
void routing_node_mark_request(RoutingTableNode& node, core::Instant now);
// It answered (a response or an error message). Find it with `stamp` set so its bucket is refreshed too.
void routing_node_mark_response(RoutingTableNode& node, core::Instant now);
// A query to it failed (time-out or local error).
void routing_node_mark_error(RoutingTableNode& node);

// The node's fields by name, for logs:
// RoutingTableNode { id: …, addr: …, last_request: Some(…)|None, …, errors_in_a_row: 0 }.
[[nodiscard]] std::string routing_table_node_debug_text(const RoutingTableNode& node);

// Checks what a table read from outside must hold before it is used: every LeftRight index inside
// the tree and every entry but the root reached exactly once from it (so walks end and never index
// outside), children that halve their parent's range, bits matching each range, leaves of at most
// kRoutingBucketCapacity nodes in strictly ascending id order inside their range, and both counters
// equal to the number of nodes.
[[nodiscard]] Result<void> routing_table_check(const RoutingTable& table);

// Visits every leaf, depth first, left before right: f(const BucketTreeNode&, const Leaf&).
template <class F>
void routing_table_for_each_leaf(const RoutingTable& table, F&& f) {
  if (table.buckets.data.empty()) return;
  std::vector<std::size_t> pending{0};
  while (!pending.empty()) {
    const std::size_t index = pending.back();
    pending.pop_back();
    const BucketTreeNode& tree_node = table.buckets.data[index];
    if (const auto* leaf = std::get_if<Leaf>(&tree_node.data)) {
      f(tree_node, *leaf);
    } else {
      const auto& children = std::get<LeftRight>(tree_node.data);
      pending.push_back(children.right);
      pending.push_back(children.left);
    }
  }
}

// Visits every node in the order of the leaves, ascending ids within a leaf: f(const RoutingTableNode&).
template <class F>
void routing_table_for_each_node(const RoutingTable& table, F&& f) {
  routing_table_for_each_leaf(table, [&f](const BucketTreeNode&, const Leaf& leaf) {
    for (const RoutingTableNode& node : leaf.nodes) f(node);
  });
}

}  // namespace vezadivo::dht
