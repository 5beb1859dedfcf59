/*
 * Keeps known nodes in a binary tree of id ranges, stored as one flat vector whose inner entries
 * name their children by index and whose leaves hold the nodes. Insertion walks from entry 0 to
 * the leaf covering an id, then replaces, appends, ignores, or splits the leaf and tries again.
 * The mark functions record timestamps and errors on a node, and its status is worked out from
 * those on demand, never stored. Sorting ranks nodes by that status and then by distance to a
 * target. The check function verifies the rules that lookup and insertion rely on.
 */
#include "vezadivo_dht/routing_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "vezadivo_core/display_text.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_core/random.hpp"

namespace vezadivo::dht {

namespace {

constexpr std::string_view kRtLogTarget = "vezadivo_dht::routing_table";
// Matches the 20 bytes of an id. A range with `bits` free low bits has its first 160 - bits bits
// fixed.
constexpr std::uint8_t kRtIdBits = 160;

// Zero when the instant lies after now: the clock of a restored or adjusted table may be behind.
core::Duration rt_age(core::Instant instant, core::Instant now) {
  return instant < now ? now - instant : core::Duration::zero();
}

// Not the exact opposite of rt_stale: a missing instant, or an age of exactly
// kRoutingNodeFreshness, is neither fresh nor stale.
bool rt_fresh(const std::optional<core::Instant>& instant, core::Instant now) {
  return instant && rt_age(*instant, now) < kRoutingNodeFreshness;
}

bool rt_stale(const std::optional<core::Instant>& instant, core::Instant now) {
  return instant && rt_age(*instant, now) > kRoutingNodeFreshness;
}

// Rule 1 of the status: needs no clock, so insertion can use it alone.
bool rt_is_bad(const RoutingTableNode& node) { return node.last_request && node.errors_in_a_row > 1; }

// Both ends belong to the range, because the end of the top range could not be written as an
// exclusive bound in 20 bytes.
bool rt_in_range(const BucketTreeNode& tree_node, const core::HashId20& id) {
  return tree_node.start <= id && id <= tree_node.end_inclusive;
}

// Bit 0 is the most significant bit of byte 0.
std::uint8_t rt_bit_mask(std::size_t bit) { return static_cast<std::uint8_t>(0x80U >> (bit % 8)); }

bool rt_bit(const core::HashId20& id, std::size_t bit) { return (id.bytes[bit / 8] & rt_bit_mask(bit)) != 0; }

void rt_set_bit(core::HashId20& id, std::size_t bit, bool value) {
  if (value) {
    id.bytes[bit / 8] = static_cast<std::uint8_t>(id.bytes[bit / 8] | rt_bit_mask(bit));
  } else {
    id.bytes[bit / 8] = static_cast<std::uint8_t>(id.bytes[bit / 8] & ~rt_bit_mask(bit));
  }
}

// The range holding 2^bits ids from `start`.
core::HashId20 rt_range_end(core::HashId20 start, std::uint8_t bits) {
  // Sets the low `bits` bits of `start`, so with bits = 8 the loop covers bits 152 to 159 and the
  // last byte becomes 0xff. This equals start + 2^bits - 1 only when those bits were zero before;
  // with bits = 0 `start` comes back unchanged.
  for (std::size_t bit = kRtIdBits - std::min(bits, kRtIdBits); bit < kRtIdBits; ++bit) rt_set_bit(start, bit, true);
  return start;
}

// The tree must have a root entry. Only the left child's range is tested, so an id outside it is
// taken to be in the right one; that holds because siblings halve their parent's range. The walk
// ends because children have higher indexes than their parent.
std::size_t rt_find_leaf(const BucketTree& tree, const core::HashId20& id) {
  std::size_t index = 0;
  while (const auto* children = std::get_if<LeftRight>(&tree.data[index].data)) {
    index = rt_in_range(tree.data[children->left], id) ? children->left : children->right;
  }
  return index;
}

void rt_sort_by_id(std::vector<RoutingTableNode>& nodes) {
  std::sort(nodes.begin(), nodes.end(), [](const RoutingTableNode& a, const RoutingTableNode& b) { return a.id < b.id; });
}

std::string rt_instant_debug_text(const std::optional<core::Instant>& instant) {
  if (!instant) return "None";
  return fmt::format("Some(Instant({}))", core::duration_debug_text(instant->time_since_epoch()));
}

// Splits the full leaf at `index` into two halves appended to the tree; returns the index of the
// half that holds `id`.
std::size_t rt_split_leaf(BucketTree& tree, std::size_t index, const core::HashId20& id, core::Instant now) {
  const std::uint8_t bits = tree.data[index].bits;
  // The first bit that is not fixed in this range. For the root, bits = 160 gives bit 0, so the
  // left half ends at 7f ff.. and the right half starts at 80 00... The caller must rule out bits
  // = 0, which would give bit 160, past the end of the id.
  const std::size_t split_bit = kRtIdBits - bits;

  BucketTreeNode left{static_cast<std::uint8_t>(bits - 1), tree.data[index].start, tree.data[index].end_inclusive,
                      Leaf{{}, now}};
  rt_set_bit(left.end_inclusive, split_bit, false);
  BucketTreeNode right{static_cast<std::uint8_t>(bits - 1), tree.data[index].start, tree.data[index].end_inclusive,
                       Leaf{{}, now}};
  rt_set_bit(right.start, split_bit, true);

  auto& left_nodes = std::get<Leaf>(left.data).nodes;
  auto& right_nodes = std::get<Leaf>(right.data).nodes;
  // Nodes are handed over in their existing order, so both halves stay sorted by id without
  // another sort. The node total does not change, so tree.size is left alone.
  for (RoutingTableNode& node : std::get<Leaf>(tree.data[index].data).nodes) {
    (node.id < right.start ? left_nodes : right_nodes).push_back(std::move(node));
  }
  const bool goes_left = id < right.start;

  const std::size_t left_index = tree.data.size();
  // Appending may reallocate the vector, which invalidates references into tree.data. The old leaf
  // is therefore emptied beforehand and reached again by index afterwards.
  tree.data.push_back(std::move(left));
  tree.data.push_back(std::move(right));
  // The entry keeps its index and range and turns from a leaf into an inner node, so links from
  // its parent remain correct.
  tree.data[index].data = LeftRight{left_index, left_index + 1};
  return goes_left ? left_index : left_index + 1;
}

}  // namespace

std::string_view routing_node_status_name(RoutingNodeStatus status) {
  switch (status) {
    case RoutingNodeStatus::Good:
      return "Good";
    case RoutingNodeStatus::Questionable:
      return "Questionable";
    case RoutingNodeStatus::Bad:
      return "Bad";
    case RoutingNodeStatus::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

std::string_view node_insert_outcome_name(NodeInsertOutcome::Kind kind) {
  switch (kind) {
    case NodeInsertOutcome::Kind::Existing:
      return "Existing";
    case NodeInsertOutcome::Kind::ReplacedBad:
      return "ReplacedBad";
    case NodeInsertOutcome::Kind::Added:
      return "Added";
    case NodeInsertOutcome::Kind::Ignored:
      return "Ignored";
  }
  return "Ignored";
}

RoutingTable routing_table_new(const core::HashId20& own_id, std::size_t max_size) {
  RoutingTable table;
  table.id = own_id;
  table.buckets.max_size = max_size;
  core::HashId20 end;
  end.bytes.fill(0xff);
  // The table starts as a single leaf spanning every id, from all zero bits to all one bits.
  // Lookup and insertion need this root entry.
  table.buckets.data.push_back(BucketTreeNode{kRtIdBits, core::HashId20{}, end, Leaf{{}, core::EngineClock::now()}});
  return table;
}

// The order of the tests matters: repeated errors outweigh even a fresh response. A node that
// answered long ago but sent a query just now is still Good through the third test, while a newly
// inserted node with no timestamps falls through to Unknown.
RoutingNodeStatus routing_node_status(const RoutingTableNode& node, core::Instant now) {
  if (rt_is_bad(node)) return RoutingNodeStatus::Bad;
  if (node.last_request && rt_fresh(node.last_response, now)) return RoutingNodeStatus::Good;
  if (node.last_request && node.last_response && rt_fresh(node.last_query, now)) return RoutingNodeStatus::Good;
  // A node never asked counts as stale here. A recent request keeps a node from becoming
  // Questionable, so with an old response it ends as Unknown.
  const bool request_stale = !node.last_request || rt_stale(node.last_request, now);
  if (rt_stale(node.last_query, now) && request_stale) return RoutingNodeStatus::Questionable;
  if (!node.last_response) return RoutingNodeStatus::Unknown;
  if (rt_stale(node.last_response, now) && request_stale) return RoutingNodeStatus::Questionable;
  return RoutingNodeStatus::Unknown;
}

// Lower ranks sort first, which places Unknown behind Questionable and Bad last.
int routing_node_status_rank(RoutingNodeStatus status) {
  switch (status) {
    case RoutingNodeStatus::Good:
      return 0;
    case RoutingNodeStatus::Questionable:
      return 1;
    case RoutingNodeStatus::Unknown:
      return 2;
    case RoutingNodeStatus::Bad:
      return 3;
  }
  return 3;
}

// Uses the stored `now` for both sides, so a node's status cannot change between comparisons
// during one sort. Distance only decides between nodes of equal rank: a distant Good node comes
// before a near Questionable one.
bool RoutingNodeOrder::operator()(const RoutingTableNode& a, const RoutingTableNode& b) const {
  const int rank_a = routing_node_status_rank(routing_node_status(a, now));
  const int rank_b = routing_node_status_rank(routing_node_status(b, now));
  if (rank_a != rank_b) return rank_a < rank_b;
  return core::xor_distance(a.id, target) < core::xor_distance(b.id, target);
}

// The pointers refer to nodes inside the table's leaves. A later insert can move or re-sort those
// nodes, so the result must not be kept across one.
std::vector<const RoutingTableNode*> routing_table_sorted_nodes(const RoutingTable& table,
                                                                const core::HashId20& target) {
  std::vector<const RoutingTableNode*> nodes;
  nodes.reserve(table.buckets.size);
  routing_table_for_each_node(table, [&nodes](const RoutingTableNode& node) { nodes.push_back(&node); });
  const RoutingNodeOrder order = routing_node_order(core::EngineClock::now(), target);
  std::stable_sort(nodes.begin(), nodes.end(),
                   [&order](const RoutingTableNode* a, const RoutingTableNode* b) { return order(*a, *b); });
  return nodes;
}

NodeInsertOutcome routing_table_insert(RoutingTable& table, const core::HashId20& id, const SocketAddr& addr) {
  BucketTree& tree = table.buckets;
  std::size_t index = rt_find_leaf(tree, id);
  // Each round either returns or splits the leaf, which lowers `bits` by one, so the loop ends.
  // `nodes` is fetched anew each time because a split may reallocate the tree.
  for (;;) {
    auto& nodes = std::get<Leaf>(tree.data[index].data).nodes;
    // A known id leaves the stored node untouched, including its address when `addr` differs.
    if (std::any_of(nodes.begin(), nodes.end(), [&id](const RoutingTableNode& n) { return n.id == id; })) {
      return NodeInsertOutcome{NodeInsertOutcome::Kind::Existing, std::nullopt};
    }
    RoutingTableNode fresh{id, addr, std::nullopt, std::nullopt, std::nullopt, 0};

    // A bad node gives way even when the bucket has room or the table is full.
    if (auto bad = std::find_if(nodes.begin(), nodes.end(), rt_is_bad); bad != nodes.end()) {
      // One node is swapped for another, so neither size counter changes. The new id may belong
      // elsewhere in the leaf, hence the sort; after it, `bad` no longer reliably points to the
      // new node.
      RoutingTableNode replaced = std::exchange(*bad, std::move(fresh));
      rt_sort_by_id(nodes);
      VEZADIVO_EVENT(core::Span(), core::Level::Debug, kRtLogTarget,
                     fmt::format("replaced bad node {}", routing_table_node_debug_text(replaced)));
      std::get<Leaf>(tree.data[index].data).last_refreshed = core::EngineClock::now();
      return NodeInsertOutcome{NodeInsertOutcome::Kind::ReplacedBad, std::move(replaced)};
    }

    if (tree.size >= tree.max_size) {
      VEZADIVO_EVENT(core::Span(), core::Level::Trace, kRtLogTarget,
                     fmt::format("can't add node to routing table, max size of {} reached", tree.max_size));
      return NodeInsertOutcome{NodeInsertOutcome::Kind::Ignored, std::nullopt};
    }

    if (nodes.size() < kRoutingBucketCapacity) {
      nodes.push_back(std::move(fresh));
      rt_sort_by_id(nodes);
      std::get<Leaf>(tree.data[index].data).last_refreshed = core::EngineClock::now();
      ++tree.size;
      // Both counters must equal the number of nodes held, or routing_table_check rejects the
      // table.
      table.size = tree.size;
      return NodeInsertOutcome{NodeInsertOutcome::Kind::Added, std::nullopt};
    }

    // Only the bucket around our own id splits; far buckets keep their first good nodes.
    // A one-id range cannot be full, but a table read from outside might claim otherwise.
    if (!rt_in_range(tree.data[index], table.id) || tree.data[index].bits == 0) {
      return NodeInsertOutcome{NodeInsertOutcome::Kind::Ignored, std::nullopt};
    }
    // All the old nodes may land in the same half as `id`, in which case the next round finds a
    // full leaf again and may split further. If that half does not contain the table's own id, the
    // insert ends as Ignored, but the split remains.
    index = rt_split_leaf(tree, index, id, core::EngineClock::now());
  }
}

// The pointer is valid until the next insert, which may move nodes. Callers may update the node's
// timestamps and errors but must not change its id, since the leaf is ordered by it.
RoutingTableNode* routing_table_find_node(RoutingTable& table, const core::HashId20& id, bool stamp) {
  if (table.buckets.data.empty()) return nullptr;
  auto& leaf = std::get<Leaf>(table.buckets.data[rt_find_leaf(table.buckets, id)].data);
  auto found = std::find_if(leaf.nodes.begin(), leaf.nodes.end(), [&id](const RoutingTableNode& n) { return n.id == id; });
  if (found == leaf.nodes.end()) return nullptr;
  // The leaf is stamped only when the id was found; a failed lookup leaves its refresh time as it
  // was.
  if (stamp) leaf.last_refreshed = core::EngineClock::now();
  return &*found;
}

const RoutingTableNode* routing_table_find_node(const RoutingTable& table, const core::HashId20& id) {
  if (table.buckets.data.empty()) return nullptr;
  const auto& leaf = std::get<Leaf>(table.buckets.data[rt_find_leaf(table.buckets, id)].data);
  auto found = std::find_if(leaf.nodes.begin(), leaf.nodes.end(), [&id](const RoutingTableNode& n) { return n.id == id; });
  return found == leaf.nodes.end() ? nullptr : &*found;
}

core::HashId20 bucket_random_id(const core::HashId20& start, std::uint8_t bits) {
  core::HashId20 id;
  core::fill_random_bytes(id.bytes);
  // The clamp keeps the subtraction from going below zero, which would become a huge count and run
  // past the id's bytes. With bits = 156, the first four bits come from `start` and the rest stay
  // random; with bits = 0 the result is `start` itself.
  const std::size_t fixed_bits = kRtIdBits - std::min(bits, kRtIdBits);
  for (std::size_t bit = 0; bit < fixed_bits; ++bit) rt_set_bit(id, bit, rt_bit(start, bit));
  return id;
}

void routing_node_mark_query(RoutingTableNode& node, core::Instant now) { node.last_query = now; }

void routing_node_mark_request(RoutingTableNode& node, core::Instant now) { node.last_request = now; }

void routing_node_mark_response(RoutingTableNode& node, core::Instant now) {
  node.last_response = now;
  // Status needs a request time before it can report Good, so a response without a recorded
  // request supplies one.
  if (!node.last_request) node.last_request = now;
  // One response clears the whole run of errors, which takes a Bad node out of that state at once.
  node.errors_in_a_row = 0;
}

void routing_node_mark_error(RoutingTableNode& node) {
  // Stops at the maximum, since wrapping to zero would make a Bad node look healthy. One error is
  // tolerated; the second in a row makes a node Bad, provided a request was recorded.
  if (node.errors_in_a_row < std::numeric_limits<std::size_t>::max()) ++node.errors_in_a_row;
}

std::string routing_table_node_debug_text(const RoutingTableNode& node) {
  return fmt::format(
      "RoutingTableNode {{ id: {}, addr: {}, last_request: {}, last_response: {}, last_query: {}, errors_in_a_row: {} }}",
      core::hash_id_hex(node.id), core::endpoint_text(node.addr), rt_instant_debug_text(node.last_request),
      rt_instant_debug_text(node.last_response), rt_instant_debug_text(node.last_query), node.errors_in_a_row);
}

// Stops at the first broken rule and reports it. Passing means lookups end in the right leaf and
// insertion can split safely within the id's bits.
Result<void> routing_table_check(const RoutingTable& table) {
  const auto& data = table.buckets.data;
  if (data.empty()) return fail("bucket tree has no root");
  const BucketTreeNode& root = data[0];
  if (root.bits != kRtIdBits || root.start != core::HashId20{} || root.end_inclusive != rt_range_end({}, kRtIdBits)) {
    return fail("bucket tree root does not cover the whole id space");
  }
  // Marks entries that some parent has claimed. Each entry except the root must be claimed exactly
  // once, which rules out orphans and shared children.
  std::vector<bool> reached(data.size(), false);
  reached[0] = true;
  std::size_t node_count = 0;
  // Children always come after their parent (a split appends them), so one pass in index order
  // sees every parent before its children.
  for (std::size_t index = 0; index < data.size(); ++index) {
    const BucketTreeNode& tree_node = data[index];
    if (!reached[index]) return fail(fmt::format("bucket tree entry {} is not reached from the root", index));
    if (tree_node.bits > kRtIdBits || rt_range_end(tree_node.start, tree_node.bits) != tree_node.end_inclusive) {
      return fail(fmt::format("bucket tree entry {} has a range that does not match its bits", index));
    }
    if (const auto* children = std::get_if<LeftRight>(&tree_node.data)) {
      const std::size_t left = children->left;
      const std::size_t right = children->right;
      // Requiring children to come after their parent rules out cycles, which would keep
      // rt_find_leaf looping forever. The bounds tests must pass before `reached` is indexed.
      if (left <= index || right <= index || left >= data.size() || right >= data.size() || left == right ||
          reached[left] || reached[right]) {
        return fail(fmt::format("bucket tree entry {} has invalid children", index));
      }
      reached[left] = true;
      reached[right] = true;
      const BucketTreeNode& lo = data[left];
      const BucketTreeNode& hi = data[right];
      // The right half starts at the parent's start with the split bit set: for the root that is
      // 80 00... The bit is skipped for bits = 0, where no such bit exists, and the test below
      // then rejects the entry.
      core::HashId20 upper_start = tree_node.start;
      if (tree_node.bits > 0) rt_set_bit(upper_start, kRtIdBits - tree_node.bits, true);
      // Each child's end already matches its own start and bits (checked when it is reached).
      if (tree_node.bits == 0 || lo.bits != tree_node.bits - 1 || hi.bits != tree_node.bits - 1 ||
          lo.start != tree_node.start || hi.start != upper_start) {
        return fail(fmt::format("bucket tree entry {} is not split in halves", index));
      }
      continue;
    }
    const auto& nodes = std::get<Leaf>(tree_node.data).nodes;
    if (nodes.size() > kRoutingBucketCapacity) {
      return fail(fmt::format("bucket tree leaf {} holds {} nodes", index, nodes.size()));
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (!rt_in_range(tree_node, nodes[i].id)) {
        return fail(fmt::format("node {} lies outside its bucket", core::hash_id_hex(nodes[i].id)));
      }
      // Strictly ascending order also excludes duplicates within a leaf. As leaf ranges do not
      // overlap, no id can then occur twice in the table.
      if (i > 0 && !(nodes[i - 1].id < nodes[i].id)) {
        return fail(fmt::format("bucket tree leaf {} is not in ascending id order", index));
      }
    }
    node_count += nodes.size();
  }
  if (table.buckets.size != node_count || table.size != node_count) {
    return fail(fmt::format("routing table counts {} and {} nodes, but holds {}", table.size, table.buckets.size,
                            node_count));
  }
  return {};
}

}  // namespace vezadivo::dht
