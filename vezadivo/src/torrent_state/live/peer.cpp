// A live torrent's peer table: status transitions, the counts they move, back-off and statistics.
#include "vezadivo/torrent_state/live/peer.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <span>

#include "vezadivo_core/random.hpp"

namespace vezadivo {
namespace {

using boost::asio::ip::tcp;

// SipHash-1-3 over a few fixed words: keyed, so remote peers cannot pick addresses that share a bucket.
class KeyedHasher {
 public:
  // The two key halves are spread over all four state words, so every later round depends on the
  // key.
  KeyedHasher(std::uint64_t k0, std::uint64_t k1)
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}

  // Absorbs eight bytes with a single round. The word goes into v3 before the round and into v0
  // after it; both steps belong to the algorithm.
  void word(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
    ++words_;
  }

  // Adds a closing word with the number of bytes fed in its top byte, so two words contribute 16
  // << 56, then runs three rounds. This changes the state, so a hasher gives one result and is
  // then spent.
  [[nodiscard]] std::uint64_t finish() {
    word(static_cast<std::uint64_t>(words_ * 8) << 56);
    v2_ ^= 0xff;
    round();
    round();
    round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  // The additions rely on unsigned wraparound, and each step uses values changed by the ones
  // before it, so the statements cannot be reordered.
  void round() {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t words_ = 0;
};

// Copies instead of casting, because the bytes may be unaligned. The caller guarantees eight
// readable bytes. Byte order is the machine's own, so results suit in-memory tables only.
std::uint64_t load_native_word(const std::uint8_t* bytes) {
  std::uint64_t w;
  std::memcpy(&w, bytes, sizeof w);
  return w;
}

// The single mapping from status to counter, used for both the table's and the session's counts so
// they cannot diverge. Without a default label, a compiler can warn when a new kind is not
// handled.
std::atomic<std::uint32_t>& status_slot(PeerStateCounts& counts, PeerStatusKind kind) {
  switch (kind) {
    case PeerStatusKind::Queued:
      return counts.queued;
    case PeerStatusKind::Connecting:
      return counts.connecting;
    case PeerStatusKind::Live:
      return counts.live;
    case PeerStatusKind::Dead:
      return counts.dead;
    case PeerStatusKind::NotNeeded:
      break;
  }
  return counts.not_needed;
}

// The set as "{ChunkInfo { ... }, ChunkInfo { ... }}".
std::string requests_text(const std::unordered_set<core::ChunkInfo, ChunkInfoHash>& requests) {
  std::string out = "{";
  bool first = true;
  for (const auto& chunk : requests) {
    if (!first) out += ", ";
    first = false;
    out += chunk.debug_text();
  }
  out += '}';
  return out;
}

}  // namespace

// Each default-constructed hasher draws its own key, so hash values must not be stored or compared
// between separately constructed hashers.
EndpointHash::EndpointHash() { core::fill_random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&key), sizeof key)); }

KeyedStringHash::KeyedStringHash() {
  core::fill_random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&key), sizeof key));
}

// The single stored key supplies both halves, the second being its rotated complement. Full
// eight-byte words are hashed first, then one closing word that is present even for empty text.
std::size_t KeyedStringHash::operator()(std::string_view text) const noexcept {
  KeyedHasher hasher(key, ~std::rotl(key, 29));
  std::size_t i = 0;
  // A text of 19 bytes gives full words at offsets 0 and 8, and leaves 3 bytes for the tail.
  for (; i + 8 <= text.size(); i += 8) hasher.word(load_native_word(reinterpret_cast<const std::uint8_t*>(text.data() + i)));
  // The last partial word carries the length, so texts differing only in trailing zeros differ.
  std::uint64_t tail = static_cast<std::uint64_t>(text.size()) << 56;
  // Copies zero to seven bytes. On a little-endian machine they fill the low end and leave the
  // length in the top byte: "abc" becomes 61 62 63 00 00 00 00 03. Only the low eight bits of the
  // length fit there.
  std::memcpy(&tail, text.data() + i, text.size() - i);
  hasher.word(tail);
  return static_cast<std::size_t>(hasher.finish());
}

// The address is hashed first, as one word for IPv4 or two for IPv6, and then a tail word holding
// everything else that tells endpoints apart.
std::size_t EndpointHash::operator()(const tcp::endpoint& endpoint) const noexcept {
  KeyedHasher hasher(key, ~std::rotl(key, 29));
  const auto address = endpoint.address();
  std::uint64_t tail = endpoint.port();
  if (address.is_v6()) {
    const auto v6 = address.to_v6();
    const auto bytes = v6.to_bytes();
    hasher.word(load_native_word(bytes.data()));
    hasher.word(load_native_word(bytes.data() + 8));
    // The port keeps the low 16 bits, bit 16 marks IPv6 and the scope id fills the upper half.
    // Port 6881 (0x1AE1) with scope 2 gives 0x0000000200011AE1. Link-local addresses that differ
    // only in scope therefore hash differently.
    tail |= std::uint64_t{1} << 16 | std::uint64_t{v6.scope_id()} << 32;
  } else {
    const auto bytes = address.to_v4().to_bytes();
    std::uint32_t v4 = 0;
    std::memcpy(&v4, bytes.data(), sizeof v4);
    hasher.word(v4);
  }
  hasher.word(tail);
  return static_cast<std::size_t>(hasher.finish());
}

std::size_t ChunkInfoHash::operator()(const core::ChunkInfo& chunk) const noexcept {
  // Within one torrent the absolute index alone tells chunks apart; mix it so buckets spread.
  std::uint64_t h = (std::uint64_t{chunk.absolute_index} << 32 | chunk.piece_index) * 0x9E3779B97F4A7C15ULL;
  // The low 32 bits of the product depend on piece_index alone, because absolute_index was shifted
  // above them. Folding the high bits down lets chunks of one piece differ in the low bits as
  // well.
  h ^= h >> 29;
  return static_cast<std::size_t>(h);
}

// Zero and negative durations give 0; a negative count cast to unsigned would become enormous.
// Fractions are cut off, so 1999 microseconds give 1.
std::uint64_t whole_millis(core::Duration duration) {
  if (duration <= core::Duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

// Before randomization the intervals grow sixfold: 10, 60, 360 and 2160 seconds. The next would be
// 12960, so the cap of 3600 applies. The elapsed-time bound is one day.
ReconnectBackoff reconnect_backoff_new() {
  return core::backoff_new(core::BackoffParams{.initial_interval = std::chrono::seconds(10),
                                               .max_interval = std::chrono::seconds(3600),
                                               .multiplier = 6.0,
                                               .randomization_factor = 0.5,
                                               .max_elapsed_time = std::chrono::seconds(86400)});
}

// The bitfield starts with zero bits, which should_pass_have reads as a peer that has nothing yet,
// so its size must stay 0 until a real bitfield arrives.
LivePeerState live_peer_state_new(const core::HashId20& peer_id, PeerCommandSender tx, bool peer_interested) {
  return LivePeerState{.peer_id = peer_id,
                       .peer_interested = peer_interested,
                       .bitfield = BitVec(0),
                       .inflight_requests = {},
                       .released_requests = {},
                       .tx = std::move(tx)};
}

std::string_view peer_status_text(PeerStatusKind kind) {
  switch (kind) {
    case PeerStatusKind::Queued:
      return "queued";
    case PeerStatusKind::Connecting:
      return "connecting";
    case PeerStatusKind::Live:
      return "live";
    case PeerStatusKind::Dead:
      return "dead";
    case PeerStatusKind::NotNeeded:
      break;
  }
  return "not needed";
}

std::string PeerStatus::debug_text() const {
  switch (kind()) {
    case PeerStatusKind::Queued:
      return "Queued";
    case PeerStatusKind::Connecting: {
      const auto& tx = std::get<Connecting>(value).tx;
      // Doubled braces print as single ones, so an open channel reads Connecting(UnboundedSender {
      // closed: false }).
      return fmt::format("Connecting(UnboundedSender {{ closed: {} }})", tx.is_closed());
    }
    case PeerStatusKind::Live: {
      const auto& state = std::get<LivePeerState>(value);
      return fmt::format(
          "Live(LivePeerState {{ peer_id: {}, peer_interested: {}, bitfield: {} bits, inflight_requests: {}, .. }})",
          core::hash_id_hex(state.peer_id), state.peer_interested, state.bitfield.size(),
          state.inflight_requests.size());
    }
    case PeerStatusKind::Dead:
      return "Dead";
    case PeerStatusKind::NotNeeded:
      break;
  }
  return "NotNeeded";
}

PeerTable::PeerTable(std::shared_ptr<SessionCounters> session_counters)
    : session_counters_(std::move(session_counters)) {}

// The session counters are shared and can outlive this table, so whatever the remaining entries
// still contribute has to be subtracted here, or the session totals would stay too high.
PeerTable::~PeerTable() {
  // Nobody else holds the table now; the map frees the entries (and their senders) after this.
  entries_.for_each([this](const tcp::endpoint&, const PeerEntry& entry) { drop_peer_entry(entry); });
}

// Moves the table's and the session's count together. A delta of -1 becomes 4294967295, and adding
// that to 5 wraps to 4. Callers must pair every raise with one later drop.
void PeerTable::count(PeerStatusKind kind, int delta) {
  const auto amount = static_cast<std::uint32_t>(delta);  // wraps for negative deltas, as intended
  status_slot(counters_, kind).fetch_add(amount, std::memory_order_relaxed);
  status_slot(session_counters_->peers, kind).fetch_add(amount, std::memory_order_relaxed);
}

// Takes back what an entry adds to the counts and the live address set, but leaves the entry
// itself in the map. It must run exactly once per entry, while the status is still intact.
void PeerTable::drop_peer_entry(const PeerEntry& entry) {
  const PeerStatusKind kind = entry.status.kind();
  count(kind, -1);
  if (kind == PeerStatusKind::Live && entry.outgoing_address) {
    // Taken while a shard lock is already held. Code holding this mutex must therefore not enter
    // entries_, or the two orders could deadlock. Erasing an address that was never listed does
    // nothing.
    std::unique_lock lock(live_outgoing_mutex_);
    live_outgoing_addrs_.erase(*entry.outgoing_address);
  }
}

std::optional<PeerEntry> PeerTable::remove_peer(const tcp::endpoint& addr) {
  // Under the shard lock, so a peer re-added meanwhile cannot lose its live outgoing address to us.
  return entries_.update(addr, [&](Map::Entry& slot) -> std::optional<PeerEntry> {
    PeerEntry* entry = slot.value();
    if (!entry) return std::nullopt;
    drop_peer_entry(*entry);
    // The entry is moved out before the slot is cleared, so the caller receives its status and
    // command sender. The accounting above has to come first, as it reads the status.
    std::optional<PeerEntry> removed(std::move(*entry));
    slot.remove();
    return removed;
  });
}

// Returns the address only if it was inserted; a known peer is left untouched in any state. Test
// and insertion share one update, so two simultaneous adds of one address cannot both be counted.
std::optional<tcp::endpoint> PeerTable::add_if_new(const tcp::endpoint& addr) {
  return entries_.update(addr, [&](Map::Entry& slot) -> std::optional<tcp::endpoint> {
    if (slot.present()) return std::nullopt;
    slot.set(PeerEntry{.status = PeerStatus{PeerStatus::Queued{}},
                       .outgoing_address = addr,
                       .address = addr,
                       .counters = std::make_shared<PeerActivityCounters>(),
                       .backoff = reconnect_backoff_new()});
    count(PeerStatusKind::Queued, 1);
    // Unlike the status counts, seen is not lowered when a peer changes state or is removed.
    counters_.seen.fetch_add(1, std::memory_order_relaxed);
    session_counters_->peers.seen.fetch_add(1, std::memory_order_relaxed);
    return addr;
  });
}

// Counts the entry as Live before it is in the map, so the caller must store it for the later drop
// to balance. There is no outgoing address yet: the source port of an accepted connection need not
// be one the peer listens on.
PeerEntry PeerTable::new_peer_entry(const tcp::endpoint& addr, const core::HashId20& peer_id, PeerCommandSender tx) {
  count(PeerStatusKind::Live, 1);
  return PeerEntry{.status = PeerStatus{live_peer_state_new(peer_id, std::move(tx), true)},
                   .outgoing_address = std::nullopt,
                   .address = addr,
                   .counters = std::make_shared<PeerActivityCounters>(),
                   .backoff = reconnect_backoff_new()};
}

// A peer already Connecting or Live is refused and left unchanged, so a second connection cannot
// displace the first. From the other states the entry goes Live and keeps its activity counters
// and back-off.
Result<void> PeerTable::mark_incoming_peer_live(PeerEntry& entry, const core::HashId20& peer_id, PeerCommandSender tx) {
  switch (entry.status.kind()) {
    case PeerStatusKind::Connecting:
    case PeerStatusKind::Live:
      return fail("peer already active");
    case PeerStatusKind::Queued:
    case PeerStatusKind::Dead:
    case PeerStatusKind::NotNeeded:
      break;
  }
  set_peer_state(entry, PeerStatus{live_peer_state_new(peer_id, std::move(tx), true)});
  return {};
}

Result<std::pair<PeerCommandSender, PeerCommandReceiver>> PeerTable::mark_peer_connecting(const tcp::endpoint& addr) {
  using Answer = Result<std::pair<PeerCommandSender, PeerCommandReceiver>>;
  auto answer = entries_.modify(addr, [&](PeerEntry& entry) -> Answer {
    const PeerStatusKind kind = entry.status.kind();
    // Only a waiting peer may be dialled. A Dead one has to go through requeue_dead_peer first,
    // and an active one must not get a second channel.
    if (kind != PeerStatusKind::Queued && kind != PeerStatusKind::NotNeeded) return fail("invalid peer state");
    auto [tx, rx] = core::unbounded_channel<PeerWriterCommand>();
    // The status keeps a copy of the sender and the caller gets the original with the receiver, so
    // both can queue commands for the same connection.
    set_peer_state(entry, PeerStatus{PeerStatus::Connecting{tx}});
    return std::pair<PeerCommandSender, PeerCommandReceiver>(std::move(tx), std::move(rx));
  });
  // An empty outer answer means the address is unknown; a wrong state arrives as an error inside
  // the answer.
  if (!answer) return fail("peer not found in states");
  return std::move(*answer);
}

// Completes an outgoing connection; any state but Connecting gives null and changes nothing. The
// result points into the entry, so it is usable only while the caller keeps the entry locked and
// its status unchanged.
LivePeerState* PeerTable::mark_peer_live(PeerEntry& entry, const core::HashId20& peer_id) {
  auto* connecting = std::get_if<PeerStatus::Connecting>(&entry.status.value);
  if (!connecting) return nullptr;
  // Reusing the sender keeps the channel made in mark_peer_connecting, and with it the receiver
  // already handed out. It must be moved out first, because the next line replaces the status that
  // connecting points into.
  PeerCommandSender tx = std::move(connecting->tx);
  set_peer_state(entry, PeerStatus{live_peer_state_new(peer_id, std::move(tx), false)});
  return entry.status.live();
}

// Returns nullopt for an unknown address, an error for a peer that is not Dead, and success once
// it is Queued again. The back-off is not reset here, so its delays keep growing over repeated
// failures.
std::optional<Result<void>> PeerTable::requeue_dead_peer(const tcp::endpoint& addr) {
  return entries_.modify(addr, [&](PeerEntry& entry) -> Result<void> {
    if (entry.status.kind() != PeerStatusKind::Dead) {
      return fail(fmt::format("peer is in unexpected state: {}. Expected dead", entry.status.text()));
    }
    set_peer_state(entry, PeerStatus{PeerStatus::Queued{}});
    return {};
  });
}

// Status changes of existing entries go through here, so the counts and the live address set
// follow them. The caller must have exclusive access to the entry. The previous status is
// returned, so what it held, such as open requests, can still be used.
PeerStatus PeerTable::set_peer_state(PeerEntry& entry, PeerStatus status) {
  const PeerStatusKind old_kind = entry.status.kind();
  const PeerStatusKind new_kind = status.kind();
  count(old_kind, -1);
  count(new_kind, 1);
  if (entry.outgoing_address) {
    const bool was_live = old_kind == PeerStatusKind::Live;
    // Only addresses we have connected to ourselves are listed as live. connects_made must
    // therefore be raised before the switch to Live, or a first successful connection would be
    // left out.
    const bool becomes_reachable_live = new_kind == PeerStatusKind::Live && entry.counters &&
                                        entry.counters->connects_made.load(std::memory_order_relaxed) != 0;
    if (was_live || becomes_reachable_live) {
      std::unique_lock lock(live_outgoing_mutex_);
      // Erasing comes before inserting so that a change from Live to Live ends with the address
      // listed; the reverse order would remove it.
      if (was_live) live_outgoing_addrs_.erase(*entry.outgoing_address);
      if (becomes_reachable_live) live_outgoing_addrs_.insert(*entry.outgoing_address);
    }
  }
  std::swap(entry.status, status);
  return status;
}

void PeerTable::set_outgoing_address(PeerEntry& entry, const tcp::endpoint& address) {
  if (entry.outgoing_address == address) return;
  // A Live entry's advertised address changes with it, so peer exchange never keeps a stale one.
  if (entry.status.kind() == PeerStatusKind::Live && entry.outgoing_address) {
    std::unique_lock lock(live_outgoing_mutex_);
    // The new address is listed only if the old one was, so a peer we never reached is not
    // advertised by a mere address change. Both steps share one lock, so readers see the old or
    // the new address.
    if (live_outgoing_addrs_.erase(*entry.outgoing_address) != 0) live_outgoing_addrs_.insert(address);
  }
  entry.outgoing_address = address;
}

// Replaces the whole bitfield. An unknown peer and one that is not Live both give false, and the
// bits are then discarded.
bool PeerTable::set_peer_bitfield(const tcp::endpoint& addr, BitVec bitfield) {
  return entries_
      .modify(addr,
              [&](PeerEntry& entry) {
                LivePeerState* live = entry.status.live();
                if (!live) return false;
                live->bitfield = std::move(bitfield);
                return true;
              })
      .value_or(false);
}

// Matches a received chunk to the requests made to this peer. An unknown or no longer Live peer
// gives nullopt, while a chunk nobody asked for is an error, which lets the caller tell a late
// arrival from a misbehaving peer.
std::optional<Result<InflightTake>> PeerTable::take_inflight_request(const tcp::endpoint& addr,
                                                                     const core::ChunkInfo& chunk,
                                                                     std::string_view got) {
  auto answer = entries_.modify(addr, [&](PeerEntry& entry) -> std::optional<Result<InflightTake>> {
    LivePeerState* live = entry.status.live();
    if (!live) return std::nullopt;
    // erase tests and removes in one step, so a request can be answered only once. If a chunk is
    // requested once and delivered twice, the first delivery is Outstanding and the second ends in
    // the error below.
    if (live->inflight_requests.erase(chunk) == 1) return InflightTake::Outstanding;
    // A released request still counts as asked for, but is reported separately so the caller can
    // treat its data differently.
    if (live->released_requests.erase(chunk) == 1) return InflightTake::Released;
    return Result<InflightTake>(fail(fmt::format("peer sent us a piece we did not ask. Requested pieces: {}. Got: {}",
                                                 requests_text(live->inflight_requests),
                                                 got.empty() ? chunk.debug_text() : std::string(got))));
  });
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

// Tells whether a Have message would be news to this peer; false for unknown or non-Live peers.
bool PeerTable::should_pass_have(const tcp::endpoint& addr, std::uint32_t piece) const {
  return entries_
      .read(addr,
            [&](const PeerEntry& entry) {
              const LivePeerState* live = entry.status.live();
              if (live == nullptr) return false;
              // A peer may send no Bitfield at all: an empty one means it has nothing yet.
              if (live->bitfield.size() == 0) return true;
              // The size test guards the bit read: with 16 bits, piece 16 gives false without
              // touching the bitfield.
              return live->bitfield.size() > piece && !live->bitfield.get(piece);
            })
      .value_or(false);
}

void PeerTable::reset_peer_backoff(const tcp::endpoint& addr) {
  entries_.modify(addr, [](PeerEntry& entry) { core::backoff_reset(entry.backoff); });
}

// Handles the two peers in separate reads, so no two shard locks are held at once and opposite
// steals cannot deadlock. A peer that has left is skipped, but the steal is still counted.
void PeerTable::record_steal(const tcp::endpoint& victim, const tcp::endpoint& stealer, std::uint32_t piece) {
  entries_.read(stealer,
                [](const PeerEntry& entry) { entry.counters->pieces_taken.fetch_add(1, std::memory_order_relaxed); });

  // The cancels go out after the shard lock is released: sending may wake the writer.
  std::optional<PeerCommandSender> victim_tx;
  std::vector<core::ChunkInfo> cancelled;
  // The requests are copied, not removed, so a chunk already on its way from the victim is still
  // accepted by take_inflight_request.
  entries_.read(victim, [&](const PeerEntry& entry) {
    entry.counters->pieces_lost.fetch_add(1, std::memory_order_relaxed);
    const LivePeerState* live = entry.status.live();
    if (!live) return;
    for (const auto& chunk : live->inflight_requests) {
      if (chunk.piece_index == piece) cancelled.push_back(chunk);
    }
    // The sender is taken only when there is something to cancel, so its absence below also covers
    // a victim that is gone or not Live.
    if (!cancelled.empty()) victim_tx.emplace(live->tx);
  });

  counters_.steals.fetch_add(1, std::memory_order_relaxed);
  session_counters_->peers.steals.fetch_add(1, std::memory_order_relaxed);

  if (!victim_tx) return;
  for (const auto& chunk : cancelled) {
    const peer_protocol::Cancel cancel{peer_protocol::Request{chunk.piece_index, chunk.offset, chunk.size}};
    // A closed channel means the connection is ending; nothing is left to cancel there.
    (void)victim_tx->send(PeerWriterCommand{PeerWriterCommand::Message{peer_protocol::PeerMessage{cancel}}});
  }
}

PeerSnapshotMap PeerTable::snapshot_peers(bool live_only) const {
  PeerSnapshotMap snapshot;
  entries_.for_each([&](const tcp::endpoint& addr, const PeerEntry& entry) {
    if (live_only && entry.status.kind() != PeerStatusKind::Live) return;
    // Dereferenced without a check, since both places here that create entries also create their
    // counters; an entry added any other way must do the same.
    const PeerActivityCounters& c = *entry.counters;
    constexpr auto relaxed = std::memory_order_relaxed;
    snapshot.insert_or_assign(endpoint_text(addr),
                              PeerSnapshot{.state_name = entry.status.text(),
                                           .chunk_bytes_received = c.received_bytes.load(relaxed),
                                           .connect_time_ms = c.connect_time_ms.load(relaxed),
                                           .verified_piece_bytes = c.verified_bytes.load(relaxed),
                                           .verified_piece_time_ms = c.piece_time_ms.load(relaxed),
                                           .incoming_connects = c.accepted_connections.load(relaxed),
                                           .outgoing_connect_attempts = c.connect_attempts.load(relaxed),
                                           .outgoing_connects = c.connects_made.load(relaxed),
                                           .connection_errors = c.failed_connections.load(relaxed),
                                           .chunks_received = c.received_chunks.load(relaxed),
                                           .pieces_verified = c.verified_pieces.load(relaxed),
                                           .pieces_stolen_from = c.pieces_lost.load(relaxed),
                                           .pieces_stolen_by = c.pieces_taken.load(relaxed)});
  });
  return snapshot;
}

// Returns a copy, so the caller can walk it without the lock; peers may have come or gone since.
std::vector<tcp::endpoint> PeerTable::live_outgoing_addrs() const {
  std::shared_lock lock(live_outgoing_mutex_);
  return {live_outgoing_addrs_.begin(), live_outgoing_addrs_.end()};
}

// The length is tested first so a short bitfield is never read past its end. A longer one is fine:
// with 10 pieces, a 16-bit field needs only its first 10 bits set.
bool bitfield_has_all(const BitVec& bitfield, std::size_t n) {
  return bitfield.size() >= n && bitfield.all_in_range(0, n);
}

// Rounds up to whole bytes, as bitfields travel on the wire: 10 pieces give 2 bytes, so 16 bits.
// The size is therefore not the piece count, and completeness must be tested over the real number
// of pieces.
BitVec empty_peer_bitfield(const core::TorrentLengths& lengths) {
  const std::size_t bytes = (std::size_t{lengths.total_pieces()} + 7) / 8;
  return BitVec(bytes * 8);
}

}  // namespace vezadivo
