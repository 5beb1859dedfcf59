// "dht.json": the compact writer and the strict reader of the node's saved state.
#include "vezadivo_dht/persistence.hpp"

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <utility>
#include <variant>

#include "vezadivo_core/display_text.hpp"
#include "vezadivo_core/hash_id.hpp"
#include "vezadivo_core/strict_json.hpp"

namespace vezadivo::dht {

namespace {

// ---- text forms ----

bool dj_is_digit(char c) { return c >= '0' && c <= '9'; }

// Exactly `count` decimal digits at text[pos].
std::optional<unsigned> dj_digits(std::string_view text, std::size_t pos, std::size_t count) {
  // The first test keeps the unsigned subtraction from wrapping when `pos` lies past the end, so
  // callers may probe any position: in "2024", position 5 gives nullopt.
  if (pos > text.size() || text.size() - pos < count) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (!dj_is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

// An instant at or after `now` gives zero. The result is never negative, which
// dj_append_duration_object needs because it converts the count to unsigned.
core::Duration dj_elapsed(core::Instant since, core::Instant now) {
  return since < now ? now - since : core::Duration::zero();
}

void dj_append_id(std::string& out, const core::HashId20& id) {
  out += '"';
  // Hexadecimal digits need no escaping, so the quotes are added directly.
  out += core::hash_id_hex(id);
  out += '"';
}

void dj_append_addr(std::string& out, const SocketAddr& addr) {
  core::append_json_string(out, core::endpoint_text(addr));
}

void dj_append_duration_object(std::string& out, core::Duration d) {
  // 1500 ms become 1'500'000'000 ns, written as {"secs":1,"nanos":500000000}. The doubled braces
  // in the format string stand for single ones.
  const auto ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  out += fmt::format(R"({{"secs":{},"nanos":{}}})", ns / 1'000'000'000, ns % 1'000'000'000);
}

// ---- writer ----

void dj_write_node(std::string& out, const RoutingTableNode& node, core::Instant now) {
  // Status, times and error count are written for whoever reads the file; DjReader::read_node
  // takes back only the id and the address.
  out += R"({"id":)";
  dj_append_id(out, node.id);
  out += R"(,"addr":)";
  dj_append_addr(out, node.addr);
  out += R"(,"status":")";
  out += routing_node_status_name(routing_node_status(node, now));
  out += '"';
  const std::pair<std::string_view, const std::optional<core::Instant>*> agos[] = {
      {R"(,"last_request_ago":)", &node.last_request},
      {R"(,"last_response_ago":)", &node.last_response},
      {R"(,"last_query_ago":)", &node.last_query},
  };
  for (const auto& [key, instant] : agos) {
    // An event that never happened leaves its key out altogether; no null is written.
    if (!instant->has_value()) continue;
    out += key;
    dj_append_duration_object(out, dj_elapsed(**instant, now));
  }
  out += fmt::format(R"(,"errors_in_a_row":{}}})", node.errors_in_a_row);
}

void dj_write_tree_node(std::string& out, const BucketTreeNode& tree_node, core::Instant now) {
  out += fmt::format(R"({{"bits":{},"start":)", tree_node.bits);
  dj_append_id(out, tree_node.start);
  out += R"(,"end_inclusive":)";
  dj_append_id(out, tree_node.end_inclusive);
  out += R"(,"data":)";
  if (const auto* children = std::get_if<LeftRight>(&tree_node.data)) {
    // The children are indexes into the "data" array, not nested objects, so the array must keep
    // the order of the tree's vector. The last two closing braces end the data object and the tree
    // node.
    out += fmt::format(R"({{"LeftRight":[{},{}]}}}})", children->left, children->right);
    return;
  }
  const auto& leaf = std::get<Leaf>(tree_node.data);
  out += R"({"Leaf":{"nodes":[)";
  for (std::size_t i = 0; i < leaf.nodes.size(); ++i) {
    if (i > 0) out += ',';
    dj_write_node(out, leaf.nodes[i], now);
  }
  out += R"(],"last_refreshed":)";
  // Written as duration text, unlike the secs/nanos objects of the nodes. The reader skips this
  // key and uses the time of loading.
  core::append_json_string(out, core::duration_debug_text(dj_elapsed(leaf.last_refreshed, now)));
  // Closes the leaf, the data object and the tree node.
  out += "}}}";
}

void dj_write_peer_store(std::string& out, const PeerStoreSnapshot& store) {
  out += R"({"self_id":)";
  dj_append_id(out, store.self_id);
  out += fmt::format(R"(,"max_remembered_tokens":{},"max_remembered_peers":{},"max_distance":)",
                     store.max_remembered_tokens, store.max_remembered_peers);
  dj_append_id(out, store.max_distance);
  out += R"(,"tokens":[)";
  for (std::size_t i = 0; i < store.tokens.size(); ++i) {
    const StoredToken& token = store.tokens[i];
    if (i > 0) out += ',';
    // The token goes out as four numbers, since its random bytes need not be valid text.
    out += fmt::format(R"({{"token":[{},{},{},{}],"node_id":)", token.token[0], token.token[1], token.token[2],
                       token.token[3]);
    dj_append_id(out, token.node_id);
    out += R"(,"addr":)";
    dj_append_addr(out, token.addr);
    out += '}';
  }
  out += R"(],"peers":{)";
  for (std::size_t i = 0; i < store.peers.size(); ++i) {
    const auto& [info_hash, peers] = store.peers[i];
    if (i > 0) out += ',';
    // Info hashes are the keys of the "peers" object, so each must appear once; read_peers refuses
    // a repeated one.
    dj_append_id(out, info_hash);
    out += ":[";
    for (std::size_t k = 0; k < peers.size(); ++k) {
      if (k > 0) out += ',';
      out += R"({"addr":)";
      dj_append_addr(out, peers[k].addr);
      out += R"(,"time":")";
      // The text holds only digits and date-time punctuation, so it goes between the quotes
      // without escaping.
      out += dht_date_time_text(peers[k].time);
      out += "\"}";
    }
    out += ']';
  }
  // The first brace closes "peers", the last one the store.
  out += fmt::format(R"(}},"peers_len":{}}})", store.peers_len);
}

// ---- reader ----

// Field names of one record, in the order written; `required` marks those that must appear.
struct DjField {
  std::string_view name;
  bool required;
};

// A recursive descent over the document: each read_ method consumes one value and fills its
// output. A false result means an error has been recorded, and callers pass it straight up without
// reading on, until read() turns it into the failed Result. Outputs may be half filled by then,
// which does no harm because read() drops the whole document.
class DjReader : private core::StrictJsonReader {
 public:
  DjReader(std::string_view in, core::Instant now) : StrictJsonReader(in, kDhtStateMaxDepth), now_(now) {}

  Result<DhtSerialize> read() {
    DhtSerialize doc;
    bool ok = read_document(doc);
    // Runs only after the record itself was read, so an earlier error is the one reported.
    if (ok) ok = finish();
    if (!ok) return fail(take_error());
    return doc;
  }

 private:
  // An object whose known keys are `fields`: on_field(i) reads the value of fields[i]; unknown keys
  // are skipped with their values.
  template <std::size_t N, class OnField>
  bool read_record(std::string_view type_name, const std::array<DjField, N>& fields, OnField&& on_field) {
    // A look at the next character, without consuming it, lets the error name the expected type
    // before read_object starts.
    char c = 0;
    if (!peek(c)) return false;
    if (c != '{') return failed(fmt::format("invalid type: expected struct {}", type_name));
    // One flag per entry of `fields`. Keys may come in any order, and the flags serve both the
    // duplicate check here and the search for missing fields at the end.
    std::array<bool, N> seen{};
    const bool ok = read_object([&](const std::string& key) {
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].name != key) continue;
        // A known key given twice is an error; otherwise the later value would silently replace or
        // extend the earlier one.
        if (seen[i]) return failed(fmt::format("duplicate field `{}`", key));
        seen[i] = true;
        return on_field(i);
      }
      return skip_value();
    });
    if (!ok) return false;
    for (std::size_t i = 0; i < N; ++i) {
      // Checked after the object has ended, in the order of `fields`, so the first missing one is
      // named.
      if (fields[i].required && !seen[i]) return failed(fmt::format("missing field `{}`", fields[i].name));
    }
    return true;
  }

  template <class OnElement>
  bool read_list(std::string_view what, OnElement&& on_element) {
    char c = 0;
    if (!peek(c)) return false;
    if (c != '[') return failed(fmt::format("invalid type: expected {}", what));
    // The callback gets the index of the element and must consume exactly that element.
    return read_array(std::forward<OnElement>(on_element));
  }

  bool read_text(std::string_view what, std::string& out) {
    char c = 0;
    if (!peek(c)) return false;
    if (c != '"') return failed(fmt::format("invalid type: expected {}", what));
    return read_string(out);
  }

  template <class Int>
  bool read_bounded(std::string_view type_name, Int& out) {
    // Read as 64 bits, then narrowed: 300 for a "u8" is refused because it exceeds 255, instead of
    // being cut to 44. Targets of 64 bits need no check, so it is compiled only for smaller ones.
    std::uint64_t value = 0;
    if (!read_unsigned(value)) return false;
    if constexpr (sizeof(Int) < sizeof(std::uint64_t)) {
      if (value > std::numeric_limits<Int>::max()) {
        return failed(fmt::format("invalid value: integer `{}`, expected {}", value, type_name));
      }
    }
    out = static_cast<Int>(value);
    return true;
  }

  bool id_from_text(const std::string& text, core::HashId20& out) {
    // Two digits per byte. The check also keeps the indexing below inside the text.
    if (text.size() != 2 * core::HashId20::kSize) {
      return failed(fmt::format("invalid length {}, expected 40 hexadecimal digits", text.size()));
    }
    for (std::size_t i = 0; i < core::HashId20::kSize; ++i) {
      const int hi = core::hex_digit_value(text[2 * i]);
      const int lo = core::hex_digit_value(text[2 * i + 1]);
      if (hi < 0 || lo < 0) return failed(fmt::format("invalid id {}: expected 40 hexadecimal digits", text));
      // The high digit comes first: "a7" gives 10 * 16 + 7 = 167.
      out.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return true;
  }

  bool read_id(core::HashId20& out) {
    std::string text;
    return read_text("a string of 40 hexadecimal digits", text) && id_from_text(text, out);
  }

  // `ipv4_only` is set for stored peers, matching peer_store_add_announced, which takes no others.
  // Node and token addresses may be of either family.
  bool read_addr(SocketAddr& out, bool ipv4_only = false) {
    std::string text;
    if (!read_text("a socket address", text)) return false;
    auto addr = dht_parse_socket_addr(text);
    if (!addr) return failed(fmt::format("invalid socket address {}", text));
    if (ipv4_only && !addr->address().is_v4()) return failed(fmt::format("invalid value: {}, expected an IPv4 socket address", text));
    out = *addr;
    return true;
  }

  bool read_document(DhtSerialize& doc) {
    static constexpr std::array<DjField, 3> kFields{{{"addr", true}, {"table", true}, {"peer_store", false}}};
    return read_record("DhtSerialize", kFields, [&](std::size_t i) {
      switch (i) {
        case 0: return read_addr(doc.addr);
        case 1: return read_table(doc.table);
        default: {
          char c = 0;
          if (!peek(c)) return false;
          // An absent key and a null both leave the document without a peer store; dht_serialize
          // writes null when it was given none.
          if (c == 'n') {
            doc.peer_store.reset();
            return read_literal("null");
          }
          // Filled apart and moved in when complete, so doc.peer_store never holds a partly read
          // store.
          PeerStoreSnapshot store;
          if (!read_peer_store(store)) return false;
          doc.peer_store = std::move(store);
          return true;
        }
      }
    });
  }

  bool read_table(RoutingTable& table) {
    static constexpr std::array<DjField, 3> kFields{{{"id", true}, {"size", true}, {"buckets", true}}};
    return read_record("RoutingTable", kFields, [&](std::size_t i) {
      switch (i) {
        // Required, yet its value does not last: dj_check_table replaces it with the number of
        // nodes found.
        case 0: return read_id(table.id);
        case 1: return read_bounded("u64", table.size);
        default: return read_buckets(table.buckets);
      }
    });
  }

  bool read_buckets(BucketTree& tree) {
    static constexpr std::array<DjField, 3> kFields{{{"data", true}, {"size", true}, {"max_size", true}}};
    return read_record("BucketTree", kFields, [&](std::size_t i) {
      switch (i) {
        case 0:
          tree.data.clear();
          return read_list("a sequence of BucketTreeNode", [&](std::size_t) {
            // The element is added first and filled in place. The reference stays valid because
            // reading one tree node adds nothing to this vector. As the tree is a flat array
            // linked by indexes, a deep tree does not nest the JSON any deeper.
            tree.data.emplace_back();
            return read_tree_node(tree.data.back());
          });
        case 1: return read_bounded("u64", tree.size);
        default: return read_bounded("u64", tree.max_size);
      }
    });
  }

  bool read_tree_node(BucketTreeNode& tree_node) {
    // Only the form of each field is checked here; whether bits, range and children fit together
    // is judged later, over the whole tree, by dj_check_table.
    static constexpr std::array<DjField, 4> kFields{
        {{"bits", true}, {"start", true}, {"end_inclusive", true}, {"data", true}}};
    return read_record("BucketTreeNode", kFields, [&](std::size_t i) {
      switch (i) {
        case 0: return read_bounded("u8", tree_node.bits);
        case 1: return read_id(tree_node.start);
        case 2: return read_id(tree_node.end_inclusive);
        default: return read_tree_node_data(tree_node.data);
      }
    });
  }

  // One key, the variant's name.
  bool read_tree_node_data(BucketTreeNodeData& data) {
    char c = 0;
    if (!peek(c)) return false;
    if (c != '{') return failed("invalid type: expected enum BucketTreeNodeData");
    // The enum is an object with a single key. A second key fails inside the callback, and an
    // empty object is caught by the same flag afterwards.
    bool seen = false;
    const bool ok = read_object([&](const std::string& key) {
      if (seen) return failed("invalid type: expected enum BucketTreeNodeData with one variant");
      seen = true;
      if (key == "Leaf") {
        // The leaf counts as refreshed at the time of loading, so bucket_refresher finds it due
        // only after a full kRefreshInterval from then.
        data = Leaf{{}, now_};
        return read_leaf(std::get<Leaf>(data));
      }
      if (key == "LeftRight") {
        data = LeftRight{};
        return read_left_right(std::get<LeftRight>(data));
      }
      return failed(fmt::format("unknown variant `{}`, expected `Leaf` or `LeftRight`", key));
    });
    if (!ok) return false;
    if (!seen) return failed("invalid type: expected enum BucketTreeNodeData with one variant");
    return true;
  }

  bool read_leaf(Leaf& leaf) {
    // "last_refreshed" is not listed, so read_record skips it like any unknown key.
    static constexpr std::array<DjField, 1> kFields{{{"nodes", true}}};
    return read_record("Tmp", kFields, [&](std::size_t) {
      leaf.nodes.clear();
      return read_list("a sequence of RoutingTableNode", [&](std::size_t) {
        leaf.nodes.emplace_back();
        return read_node(leaf.nodes.back());
      });
    });
  }

  bool read_left_right(LeftRight& children) {
    std::size_t count = 0;
    const bool ok = read_list("a sequence of two indexes", [&](std::size_t index) {
      // Stops at the third element, before it is read, so the length reported is 3 however long
      // the list is. Shorter lists end normally and are caught by `count`.
      if (index >= 2) return failed("invalid length 3, expected a sequence of two indexes");
      ++count;
      return read_bounded("u64", index == 0 ? children.left : children.right);
    });
    if (!ok) return false;
    if (count != 2) return failed(fmt::format("invalid length {}, expected a sequence of two indexes", count));
    return true;
  }

  // Read back: id and addr only. The node comes back unknown.
  bool read_node(RoutingTableNode& node) {
    // The status, the times and the error count written beside these two are skipped as unknown
    // keys.
    static constexpr std::array<DjField, 2> kFields{{{"id", true}, {"addr", true}}};
    return read_record("RoutingTableNode", kFields, [&](std::size_t i) {
      return i == 0 ? read_id(node.id) : read_addr(node.addr);
    });
  }

  bool read_peer_store(PeerStoreSnapshot& store) {
    // "peers_len" is left out on purpose of the known fields: a value in the file is skipped and
    // the count is taken from the lists below.
    static constexpr std::array<DjField, 6> kFields{{{"self_id", true},
                                                     {"max_remembered_tokens", true},
                                                     {"max_remembered_peers", true},
                                                     {"max_distance", true},
                                                     {"tokens", true},
                                                     {"peers", true}}};
    const bool ok = read_record("Tmp", kFields, [&](std::size_t i) {
      switch (i) {
        case 0: return read_id(store.self_id);
        case 1: return read_bounded("u32", store.max_remembered_tokens);
        case 2: return read_bounded("u32", store.max_remembered_peers);
        case 3: return read_id(store.max_distance);
        case 4:
          store.tokens.clear();
          return read_list("a sequence of StoredToken", [&](std::size_t) {
            store.tokens.emplace_back();
            return read_token(store.tokens.back());
          });
        default: return read_peers(store.peers);
      }
    });
    if (!ok) return false;
    // Summed in 64 bits, so that the limit of the 32-bit counter can be tested before narrowing.
    // Expired peers are still included; peer_store_from_snapshot drops them and counts again.
    std::uint64_t count = 0;
    for (const auto& entry : store.peers) count += entry.second.size();
    if (count > std::numeric_limits<std::uint32_t>::max()) return failed("too many stored peers");
    store.peers_len = static_cast<std::uint32_t>(count);
    return true;
  }

  bool read_token(StoredToken& token) {
    static constexpr std::array<DjField, 3> kFields{{{"token", true}, {"node_id", true}, {"addr", true}}};
    return read_record("StoredToken", kFields, [&](std::size_t i) {
      switch (i) {
        case 0: {
          std::size_t count = 0;
          const bool ok = read_list("a sequence of 4 bytes", [&](std::size_t index) {
            // Tested before the element is read, so a fifth number cannot be written past the end
            // of the array.
            if (index >= token.token.size()) return failed("invalid length, expected a sequence of 4 bytes");
            ++count;
            return read_bounded("u8", token.token[index]);
          });
          if (!ok) return false;
          if (count != token.token.size()) {
            return failed(fmt::format("invalid length {}, expected a sequence of 4 bytes", count));
          }
          return true;
        }
        case 1: return read_id(token.node_id);
        default: return read_addr(token.addr);
      }
    });
  }

  bool read_peers(std::vector<std::pair<core::HashId20, std::vector<StoredPeer>>>& peers) {
    char c = 0;
    if (!peek(c)) return false;
    if (c != '{') return failed("invalid type: expected a map of info hashes");
    peers.clear();
    std::set<core::HashId20> seen;
    return read_object([&](const std::string& key) {
      core::HashId20 info_hash;
      if (!id_from_text(key, info_hash)) return false;
      // Repeats are found by the decoded id, not by the text of the key.
      if (!seen.insert(info_hash).second) return failed(fmt::format("duplicate field `{}`", key));
      // The reference lasts for this key's list: nothing is added to `peers` until the next key.
      auto& list = peers.emplace_back(info_hash, std::vector<StoredPeer>{}).second;
      return read_list("a sequence of StoredPeer", [&](std::size_t) {
        list.emplace_back();
        return read_stored_peer(list.back());
      });
    });
  }

  bool read_stored_peer(StoredPeer& peer) {
    static constexpr std::array<DjField, 2> kFields{{{"addr", true}, {"time", true}}};
    return read_record("StoredPeer", kFields, [&](std::size_t i) {
      if (i == 0) return read_addr(peer.addr, true);
      std::string text;
      if (!read_text("an RFC 3339 date-time", text)) return false;
      auto time = dht_parse_date_time(text);
      if (!time) return failed(fmt::format("invalid date-time {}: {}", text, time.error().message()));
      peer.time = *time;
      return true;
    });
  }

  // The time of loading, given to each leaf as its last refresh.
  core::Instant now_;
};

bool dj_in_range(const BucketTreeNode& tree_node, const core::HashId20& id) {
  // Both ends belong to the bucket.
  return tree_node.start <= id && id <= tree_node.end_inclusive;
}

// The saved tree is not trusted: counters recounted, leaves put in id order, then the tree's shape
// checked, so that nothing later indexes outside it or walks for ever.
Result<void> dj_check_table(RoutingTable& table) {
  auto& tree = table.buckets;
  // Tested first, as the number of nodes is measured against it below.
  if (tree.max_size == 0 || tree.max_size > kDhtStateMaxTableSize) {
    return fail(fmt::format("routing table max_size {} is out of range", tree.max_size));
  }
  std::size_t count = 0;
  for (auto& tree_node : tree.data) {
    if (auto* leaf = std::get_if<Leaf>(&tree_node.data)) {
      // routing_table_check demands ascending ids within a leaf, so a file listing them in another
      // order still loads, while a repeated id ends up beside its twin and is found.
      std::sort(leaf->nodes.begin(), leaf->nodes.end(),
                [](const RoutingTableNode& a, const RoutingTableNode& b) { return a.id < b.id; });
      count += leaf->nodes.size();
    } else if (!dj_in_range(tree_node, table.id)) {
      // Only the bucket holding the own id ever splits.
      return fail("routing table has a split bucket that does not hold the own id");
    }
  }
  if (count > tree.max_size) {
    return fail(fmt::format("routing table holds {} nodes, more than its max_size {}", count, tree.max_size));
  }
  // The sizes given in the file are overwritten by the count, so a file whose sizes disagree with
  // its nodes is corrected here, not refused.
  table.size = count;
  tree.size = count;
  // Children's ranges, bits, leaf sizes, ids inside their leaf and in strictly ascending order (so
  // no id twice, as the leaves partition the id space).
  return routing_table_check(table);
}

}  // namespace

std::string dht_date_time_text(WallTime time) {
  using namespace std::chrono;
  // floor rounds towards the past, so the time of day is never negative, even before 1970: one
  // second before the epoch gives 1969-12-31 and 23:59:59.
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss<nanoseconds> clock{duration_cast<nanoseconds>(time - day)};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  const auto nanos = static_cast<std::uint64_t>(clock.subseconds().count());
  // The fraction takes the shortest of 0, 3, 6 or 9 digits that loses nothing: 500'000'000 ns
  // gives ".500", 1'500'000 ns gives ".001500".
  if (nanos % 1'000'000 == 0) {
    if (nanos != 0) out += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", nanos);
  }
  out += 'Z';
  return out;
}

Result<WallTime> dht_parse_date_time(std::string_view text) {
  using namespace std::chrono;
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  const auto year = dj_digits(text, 0, 4);
  const auto month = dj_digits(text, 5, 2);
  const auto day = dj_digits(text, 8, 2);
  const auto hour = dj_digits(text, 11, 2);
  const auto minute = dj_digits(text, 14, 2);
  const auto second = dj_digits(text, 17, 2);
  // The digit groups are tested before the separators. Once `second` is present the text has at
  // least 19 characters, so the fixed positions read here exist.
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':' || text[16] != ':') {
    return fail("expected an RFC 3339 date-time");
  }
  const year_month_day date{std::chrono::year(static_cast<int>(*year)), std::chrono::month(*month),
                            std::chrono::day(*day)};
  // Refuses days the month does not have, such as 30 February, and also second 60, so leap seconds
  // are not accepted.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return fail("date-time out of range");
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    // The weight of the first digit: ".25" adds 2 * 100'000'000 and 5 * 10'000'000, giving
    // 250'000'000 ns. After nine digits the weight is 0, so further ones are consumed without
    // effect.
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && dj_is_digit(text[pos])) {
      // Digits past the nanosecond are dropped.
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A point must be followed by at least one digit.
    if (pos == first) return fail("expected an RFC 3339 date-time");
  }
  std::int64_t offset_seconds = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool east = text[pos] == '+';
    const auto off_hour = dj_digits(text, pos + 1, 2);
    const auto off_minute = dj_digits(text, pos + 4, 2);
    // `off_minute` reaches beyond the colon's place, so text[pos + 3] is read only when it exists.
    if (!off_hour || !off_minute || text[pos + 3] != ':') return fail("expected an RFC 3339 date-time");
    if (*off_hour > 23 || *off_minute > 59) return fail("date-time out of range");
    // East of Greenwich local time is ahead, so the offset is subtracted later: "+02:30" is 9000
    // seconds, and 12:00:00+02:30 becomes 09:30:00 UTC.
    offset_seconds = (east ? 1 : -1) * static_cast<std::int64_t>(*off_hour * 3600 + *off_minute * 60);
    pos += 6;
  } else {
    return fail("expected an RFC 3339 date-time");
  }
  // A zone is mandatory and must end the text.
  if (pos != text.size()) return fail("expected an RFC 3339 date-time");
  // Years 0 to 9999 keep these sums far inside 64 bits; the clock's own range is narrower.
  const std::int64_t seconds = static_cast<std::int64_t>(sys_days(date).time_since_epoch().count()) * 86'400 +
                               *hour * 3600 + *minute * 60 + *second - offset_seconds;
  using WallNanos = std::chrono::duration<std::int64_t, std::nano>;
  // The last whole second that fits 64-bit nanoseconds, less one to leave room for the fraction:
  // 9'223'372'035, which falls in the year 2262.
  constexpr auto kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  const auto max_seconds = std::min<std::int64_t>(
      kMaxSeconds, duration_cast<std::chrono::seconds>(WallTime::duration::max()).count() - 1);
  // This must come before the multiplication below, which would overflow for a date the calendar
  // check accepted, such as one in the year 2300.
  if (seconds > max_seconds || seconds < -max_seconds) return fail("date-time out of range");
  const WallNanos since_epoch{seconds * 1'000'000'000 + nanos};
  // A clock coarser than nanoseconds loses the finest digits here.
  return WallTime(duration_cast<WallTime::duration>(since_epoch));
}

Result<SocketAddr> dht_parse_socket_addr(std::string_view text) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:6881"
  // splits into "[::1]" and "6881".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port");
  const std::string_view port_text = text.substr(colon + 1);
  // At most five digits keep the sum at 99999 or below, so it cannot wrap before the range test.
  // Signs and spaces are refused.
  if (port_text.empty() || port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(), dj_is_digit)) {
    return fail("invalid port");
  }
  unsigned port = 0;
  for (const char c : port_text) port = port * 10 + static_cast<unsigned>(c - '0');
  if (port > 65535) return fail("invalid port");
  std::string_view host = text.substr(0, colon);
  boost::system::error_code ec;
  // Only a bracketed host is read as IPv6; one without brackets goes to the IPv4 parser and fails
  // there.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    // Stays 0 when the address names no scope. "fe80::1%3" gives scope 3, and the part from the
    // percent sign on is cut off before the address is parsed.
    unsigned long scope = 0;
    if (const auto percent = host.find('%'); percent != std::string_view::npos) {
      // A numeric scope only: names depend on the machine.
      const std::string_view scope_text = host.substr(percent + 1);
      if (scope_text.empty() || scope_text.size() > 10 ||
          !std::all_of(scope_text.begin(), scope_text.end(), dj_is_digit)) {
        return fail("invalid scope id");
      }
      for (const char c : scope_text) scope = scope * 10 + static_cast<unsigned long>(c - '0');
      if (scope > std::numeric_limits<std::uint32_t>::max()) return fail("invalid scope id");
      host = host.substr(0, percent);
    }
    auto v6 = boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec || host.find('%') != std::string_view::npos) return fail("invalid IPv6 address");
    v6.scope_id(scope);
    return SocketAddr(v6, static_cast<std::uint16_t>(port));
  }
  // The error code form reports a malformed or empty host through `ec` instead of throwing.
  const auto v4 = boost::asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return fail("invalid IPv4 address");
  return SocketAddr(v4, static_cast<std::uint16_t>(port));
}

// Writes the compact document DjReader reads. The table is read without taking a lock, so the
// caller must keep it unchanged during the call. A null `peer_store` is written as null.
std::string dht_serialize(const SocketAddr& addr, const RoutingTable& table, const PeerStoreSnapshot* peer_store,
                          core::Instant now) {
  std::string out = R"({"addr":)";
  dj_append_addr(out, addr);
  out += R"(,"table":{"id":)";
  dj_append_id(out, table.id);
  out += fmt::format(R"(,"size":{},"buckets":{{"data":[)", table.size);
  // The position in this array is what the LeftRight indexes refer to, so no node may be left out
  // or moved.
  for (std::size_t i = 0; i < table.buckets.data.size(); ++i) {
    if (i > 0) out += ',';
    dj_write_tree_node(out, table.buckets.data[i], now);
  }
  // The two braces after max_size close the buckets and the table.
  out += fmt::format(R"(],"size":{},"max_size":{}}}}},"peer_store":)", table.buckets.size, table.buckets.max_size);
  if (peer_store != nullptr) {
    dj_write_peer_store(out, *peer_store);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

std::string dht_serialize(const SocketAddr& addr, const RoutingTable& table, const PeerStore& peer_store,
                          core::Instant now) {
  // The snapshot copies the live peers and the tokens first, so the text is built from data that
  // later announces do not change.
  const PeerStoreSnapshot snapshot = peer_store_snapshot(peer_store);
  return dht_serialize(addr, table, &snapshot, now);
}

Result<DhtSerialize> dht_deserialize(std::string_view text, core::Instant now) {
  // Tested before any parsing, so an oversized text costs no more than this comparison.
  if (text.size() > kDhtStateMaxBytes) return fail(fmt::format("file is larger than {} bytes", kDhtStateMaxBytes));
  auto doc = DjReader(text, now).read();
  if (!doc) return doc;
  // Parsing proves only the form. The table is checked as a whole afterwards, and its counters are
  // corrected in place, so the returned document differs from the text there.
  if (auto checked = dj_check_table(doc->table); !checked) {
    return fail(std::move(checked.error()).context("inconsistent routing table"));
  }
  return doc;
}

Result<DhtLoadedState> dht_load_state(std::string_view text, core::Instant now, WallClock wall_clock) {
  auto doc = dht_deserialize(text, now);
  if (!doc) return fail(std::move(doc.error()));
  DhtLoadedState state{doc->addr, std::move(doc->table), nullptr};
  // Without a saved store the pointer stays null and `wall_clock` goes unused. Otherwise the clock
  // moves into the new store, which uses it at once to drop peers that expired since the file was
  // written.
  if (doc->peer_store) state.peer_store = peer_store_from_snapshot(std::move(*doc->peer_store), std::move(wall_clock));
  return state;
}

}  // namespace vezadivo::dht
