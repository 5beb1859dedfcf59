/*
 * Remembers which addresses announced which info hash and hands a bounded number of them out
 * again. A token from peer_store_make_token has to come back with the same node id and address
 * before peer_store_add_announced takes a peer. Expired peers are purged lazily: for one info hash
 * when it is asked for or announced, for the whole map when the store reaches its limit. The
 * peers_len counter stands apart from the map, so code that adds or purges peers must adjust it
 * too. A snapshot turns the store into plain data, from which peer_store_from_snapshot builds a
 * new one.
 */
#include "vezadivo_dht/peer_store.hpp"

#include <algorithm>
#include <mutex>
#include <random>
#include <span>
#include <string_view>
#include <unordered_map>

#include "vezadivo_core/random.hpp"

namespace vezadivo::dht {

namespace {

constexpr std::string_view kPsTarget = "vezadivo_dht::peer_store";

void ps_trace(const core::Span& span, std::string_view message) {
  VEZADIVO_EVENT(span, core::Level::Trace, kPsTarget, message);
}

WallTime ps_now(const PeerStore& store) {
  return store.wall_clock ? store.wall_clock() : std::chrono::system_clock::now();
}

// A peer is live until kStoredPeerLifetime after its last announce. A time in the future (the
// wall clock went back) counts as live.
bool ps_expired(const StoredPeer& peer, WallTime now) {
  // The boundary counts as expired: a peer exactly kStoredPeerLifetime old goes.
  return peer.time < now && now - peer.time >= kStoredPeerLifetime;
}

// Drops the expired peers of one entry; answers how many went.
std::uint32_t ps_purge_list(std::vector<StoredPeer>& list, WallTime now) {
  const auto removed = std::erase_if(list, [now](const StoredPeer& p) { return ps_expired(p, now); });
  return static_cast<std::uint32_t>(removed);
}

void ps_count_removed(PeerStore& store, std::uint32_t removed) {
  // Relaxed order is enough, as the counter publishes no other data; it is compared with the limit
  // and reported.
  if (removed != 0) store.peers_len.fetch_sub(removed, std::memory_order_relaxed);
}

// Purges the expired peers of one info hash, and its entry once empty.
void ps_purge_entry(PeerStore& store, const core::HashId20& info_hash, WallTime now) {
  // The number purged leaves the callback as its result, so the counter changes once the entry is
  // done. An unknown info hash gives 0.
  const std::uint32_t removed = store.peers.update(info_hash, [now](auto& entry) -> std::uint32_t {
    auto* list = entry.value();
    if (list == nullptr) return 0;
    const std::uint32_t n = ps_purge_list(*list, now);
    if (list->empty()) entry.remove();
    return n;
  });
  ps_count_removed(store, removed);
}

// Walks the whole map; only when the store looks full, so the cost is paid rarely.
void ps_purge_all(PeerStore& store, WallTime now) {
  // Keys are collected first and purged after the walk, because ps_purge_entry changes the map
  // that for_each is still going through.
  std::vector<core::HashId20> stale;
  store.peers.for_each([&](const core::HashId20& key, const std::vector<StoredPeer>& list) {
    if (std::any_of(list.begin(), list.end(), [now](const StoredPeer& p) { return ps_expired(p, now); })) {
      stale.push_back(key);
    }
  });
  for (const auto& key : stale) ps_purge_entry(store, key, now);
}

// One generator per thread needs no lock. It is seeded once from eight random bytes and only picks
// peers for replies; tokens take their bytes from fill_random_bytes directly.
std::mt19937_64& ps_rng() {
  thread_local std::mt19937_64 rng = [] {
    std::array<std::uint8_t, 8> seed{};
    core::fill_random_bytes(seed);
    std::uint64_t value = 0;
    for (auto b : seed) value = (value << 8) | b;
    return std::mt19937_64(value);
  }();
  return rng;
}

bool ps_token_matches(const StoredToken& stored, std::string_view token, const core::HashId20& id,
                      const SocketAddr& addr) {
  // The sizes are compared first, since std::equal reads as many characters from `token` as the
  // stored one has. The id and the full address, port included, must match as well.
  return token.size() == stored.token.size() &&
         std::equal(stored.token.begin(), stored.token.end(), token.begin(),
                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }) &&
         stored.node_id == id && stored.addr == addr;
}

}  // namespace

std::unique_ptr<PeerStore> peer_store_new(const core::HashId20& self_id, WallClock clock) {
  auto store = std::make_unique<PeerStore>();
  store->self_id = self_id;
  // The clock may be empty; ps_now then reads the system clock.
  store->wall_clock = std::move(clock);
  return store;
}

Token peer_store_make_token(PeerStore& store, const core::HashId20& node_id, const SocketAddr& addr) {
  Token token{};
  core::fill_random_bytes(token);
  std::unique_lock lock(store.tokens_lock);
  // The newest token goes to the back and the oldest leave from the front: with a limit of 3, a
  // fourth token pushes out the first.
  store.tokens.push_back(StoredToken{token, node_id, addr});
  while (store.tokens.size() > store.max_remembered_tokens) store.tokens.pop_front();
  return token;
}

std::vector<SocketAddr> peer_store_peers_for(PeerStore& store, const core::HashId20& info_hash) {
  // Purging first means the reply is drawn from peers still live at this moment.
  ps_purge_entry(store, info_hash, ps_now(store));
  std::vector<SocketAddr> out;
  store.peers.read(info_hash, [&](const std::vector<StoredPeer>& list) {
    out.reserve(std::min(list.size(), kMaxPeersInReply));
    if (list.size() <= kMaxPeersInReply) {
      for (const auto& p : list) out.push_back(p.addr);
      return;
    }
    // Reservoir sampling: a uniform choice without copying the whole list.
    auto& rng = ps_rng();
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i < kMaxPeersInReply) {
        out.push_back(list[i].addr);
      } else {
        // Both ends are inclusive, so element i lands in the reply with probability
        // kMaxPeersInReply / (i + 1), which gives each peer the same chance in the end.
        const std::size_t j = std::uniform_int_distribution<std::size_t>(0, i)(rng);
        if (j < kMaxPeersInReply) out[j] = list[i].addr;
      }
    }
  });
  return out;
}

// True means the peer is stored or its time renewed; each refusal is traced and gives false. The
// checks on address, distance and token come before any change to the map.
bool peer_store_add_announced(PeerStore& store, const AnnouncePeer& announce, const SocketAddr& sender,
                              const core::Span& span) {
  if (!sender.address().is_v4()) {
    ps_trace(span, "peer store: IPv6 not supported");
    return false;
  }
  if (core::xor_distance(announce.info_hash, store.self_id) > store.max_distance) {
    ps_trace(span, "peer store: info_hash too far to store");
    return false;
  }
  {
    std::shared_lock lock(store.tokens_lock);
    // The token is looked up, not used up: it serves further announces until newer tokens push it
    // out.
    const bool found = std::any_of(store.tokens.begin(), store.tokens.end(), [&](const StoredToken& t) {
      return ps_token_matches(t, announce.token.view(), announce.id, sender);
    });
    if (!found) {
      ps_trace(span, "peer store: can't find this token / addr combination");
      return false;
    }
  }
  // With implied_port set, the port the packet came from wins: sender port 6881 and announced port
  // 7000 store 6881.
  const std::uint16_t port = announce.implied_port != 0 ? sender.port() : announce.port;
  const SocketAddr peer_addr(sender.address(), port);
  const WallTime now = ps_now(store);

  // Stale peers of this info hash go first, so they neither count nor linger beside a refresh.
  std::uint32_t purged = 0;
  const bool refreshed = store.peers.update(announce.info_hash, [&](auto& entry) {
    auto* list = entry.value();
    if (list == nullptr) return false;
    purged = ps_purge_list(*list, now);
    auto it = std::find_if(list->begin(), list->end(), [&](const StoredPeer& p) { return p.addr == peer_addr; });
    if (it != list->end()) {
      // A renewal adds no peer, so it skips the capacity check and works in a full store too.
      it->time = now;
      return true;
    }
    if (list->empty()) entry.remove();
    return false;
  });
  // Counted before the capacity check, so places just freed are available to this announce.
  ps_count_removed(store, purged);
  if (refreshed) return true;

  if (store.peers_len.load(std::memory_order_relaxed) >= store.max_remembered_peers) {
    // With a limit of 1000, 1000 peers counted and 10 of them expired, the purge leaves 990 and
    // the announce goes on.
    ps_purge_all(store, now);
    if (store.peers_len.load(std::memory_order_relaxed) >= store.max_remembered_peers) {
      ps_trace(span, "peer store: out of capacity");
      return false;
    }
  }
  // Check and insert are separate steps: only the inbound handler adds peers, one message at a
  // time, so the count stays exact. The address is looked for again all the same.
  const bool added = store.peers.update(announce.info_hash, [&](auto& entry) {
    auto* list = entry.value();
    if (list == nullptr) {
      entry.set(std::vector<StoredPeer>{StoredPeer{peer_addr, now}});
      return true;
    }
    auto it = std::find_if(list->begin(), list->end(), [&](const StoredPeer& p) { return p.addr == peer_addr; });
    if (it != list->end()) {
      it->time = now;
      return false;
    }
    list->push_back(StoredPeer{peer_addr, now});
    return true;
  });
  // If the second search found the address, only its time changed and the count must stay.
  if (added) store.peers_len.fetch_add(1, std::memory_order_relaxed);
  return true;
}

PeerStoreSnapshot peer_store_snapshot(const PeerStore& store) {
  PeerStoreSnapshot snap;
  snap.self_id = store.self_id;
  snap.max_remembered_tokens = store.max_remembered_tokens;
  snap.max_remembered_peers = store.max_remembered_peers;
  snap.max_distance = store.max_distance;
  {
    std::shared_lock lock(store.tokens_lock);
    // Oldest to newest, the order peer_store_from_snapshot relies on when it cuts the list.
    snap.tokens.assign(store.tokens.begin(), store.tokens.end());
  }
  const WallTime now = ps_now(store);
  store.peers.for_each([&](const core::HashId20& key, const std::vector<StoredPeer>& list) {
    std::vector<StoredPeer> live;
    live.reserve(list.size());
    std::copy_if(list.begin(), list.end(), std::back_inserter(live),
                 [now](const StoredPeer& p) { return !ps_expired(p, now); });
    if (!live.empty()) snap.peers.emplace_back(key, std::move(live));
  });
  // This may exceed the number of peers listed above, since expired ones not yet purged are still
  // counted.
  snap.peers_len = store.peers_len.load(std::memory_order_relaxed);
  return snap;
}

std::unique_ptr<PeerStore> peer_store_from_snapshot(PeerStoreSnapshot snapshot, WallClock clock) {
  auto store = peer_store_new(snapshot.self_id, std::move(clock));
  store->max_remembered_tokens = snapshot.max_remembered_tokens;
  store->max_remembered_peers = snapshot.max_remembered_peers;
  store->max_distance = snapshot.max_distance;

  auto& tokens = snapshot.tokens;
  // The newest tokens stand at the end: of 5 saved with a limit of 3, the first 2 are dropped.
  const std::size_t keep = std::min<std::size_t>(tokens.size(), snapshot.max_remembered_tokens);
  store->tokens.assign(std::make_move_iterator(tokens.end() - static_cast<std::ptrdiff_t>(keep)),
                       std::make_move_iterator(tokens.end()));

  const WallTime now = ps_now(*store);
  std::uint64_t count = 0;
  for (auto& [info_hash, list] : snapshot.peers) {
    ps_purge_list(list, now);
    if (list.empty()) continue;
    // Counted before the list is moved into the map, which leaves it without its elements.
    count += list.size();
    // A repeated info hash (not written by this program) adds to its first list.
    store->peers.update(info_hash, [&](auto& entry) {
      if (auto* existing = entry.value()) {
        existing->insert(existing->end(), list.begin(), list.end());
      } else {
        entry.set(std::move(list));
      }
    });
  }
  // The counter is 32 bits wide; a file can hold more than any store would.
  store->peers_len.store(static_cast<std::uint32_t>(std::min<std::uint64_t>(count, UINT32_MAX)),
                         std::memory_order_relaxed);
  return store;
}

}  // namespace vezadivo::dht
