// A live torrent's peer messages: the dispatcher and its handlers, upload requests, the extension
// messages, metadata answers, the extended handshake and the peer-exchange sender.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "live_test_support.hpp"
#include "net_test_support.hpp"
#include "vezadivo/stream_connect.hpp"
#include "vezadivo_core/spawn_utils.hpp"
#include "vezadivo_core/sync/select.hpp"

namespace vezadivo {
namespace {

namespace asio = boost::asio;
namespace ext = peer_protocol::extended;
using namespace live_test;
using core::Level;
using peer_protocol::PeerMessage;

// One peer of a bare live torrent: its handler and the far end of its writer channel.
struct TestPeer {
  // Shares ownership with the local copies the tests make; the handler in turn is built with the
  // torrent's shared pointer, so it has to exist before a test takes a use_count baseline.
  std::shared_ptr<LivePeerHandler> handler;
  // Optional so that a test can destroy the receiver with rx.reset(). That closes the channel, and
  // the next send through the handler's writer fails with "channel closed".
  std::optional<PeerCommandReceiver> rx;
};

// A Live entry (or, for an incoming peer, the entry the listener makes) and the peer's handler.
TestPeer live_peer(const std::shared_ptr<LiveTorrent>& live, const tcp::endpoint& addr, bool incoming = false) {
  // One channel serves both sides: the sending end goes into the table entry and into the handler,
  // so whatever the handler writes can be read from rx.
  auto [tx, rx] = core::unbounded_channel<PeerWriterCommand>();
  auto& table = live->peer_table;
  if (incoming) {
    // The entry is built inside the table's own entry callback, by the table's factory. An
    // incoming peer thereby starts without the dialling details that the handshake test later
    // expects to be filled in.
    table.entry(addr, [&](PeerTable::Map::Entry& slot) { slot.set(table.new_peer_entry(addr, peer_id_of(0x33), tx)); });
  } else {
    put_peer(*live, addr, PeerStatus{live_peer_state_new(peer_id_of(0x33), tx, false)});
  }
  // Comes after the table insertion because counters_of is given only the torrent and the address
  // to find this peer's counters.
  auto handler = std::make_shared<LivePeerHandler>(addr, live, counters_of(*live, addr), tx, incoming);
  return TestPeer{std::move(handler), std::move(rx)};
}

// Runs one message through the handler to completion on a loop of its own. The run is bounded, and
// a handler that does not finish becomes an ordinary error result, so a stuck dispatcher shows up
// as a failed expectation instead of a hung test.
Result<void> dispatch(const TestPeer& peer, const PeerMessage& message) {
  asio::io_context io;
  auto result = vezadivo::testing::run_bounded(io, peer.handler->on_received_message(message));
  if (!result) return fail("the dispatcher did not finish");
  return std::move(*result);
}

// Turns a result into one string, so that tables of cases can hold "success" and full error chains
// in the same column.
std::string error_text(const Result<void>& result) { return result ? "success" : result.error().chain_text(); }

PeerMessage extended(ext::ExtensionMessage message) { return PeerMessage{peer_protocol::Extended{std::move(message)}}; }

// The bytes are copied into an owned string because the vector is a parameter and dies on return,
// while the message lives on.
PeerMessage bitfield(std::vector<std::uint8_t> bytes) {
  return PeerMessage{peer_protocol::Bitfield{
      peer_protocol::ByteString::owned(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()))}};
}

// Copies the peer's bitfield out of the table. The result is empty both for an address that is not
// in the table and for a peer whose bitfield was never set. The entry must be Live, since live()
// is dereferenced without a test.
std::vector<std::uint8_t> peer_bitfield(const LiveTorrent& live, const tcp::endpoint& addr) {
  return live.peer_table
      .get(addr,
           [](const PeerEntry& entry) {
             const auto bytes = entry.status.live()->bitfield.bytes();
             return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
           })
      .value_or(std::vector<std::uint8_t>{});
}

// The next message queued on a writer channel, if any.
std::optional<PeerMessage> next_message(const PeerCommandReceiver& rx) {
  // Does not wait. A command that is not a Message is taken off the queue and also gives nullopt,
  // so tests that must prove the queue empty compare try_receive().error() with Empty instead.
  auto command = rx.try_receive();
  if (!command) return std::nullopt;
  auto* message = std::get_if<PeerWriterCommand::Message>(&command->value);
  if (!message) return std::nullopt;
  return std::move(message->message);
}

// Gives a pointer into the message passed in, so that message must outlive its use. The result is
// null when there is no message, when it is not an extended one, or when it carries another
// extension type.
template <class T>
const T* extension_of(const std::optional<PeerMessage>& message) {
  if (!message) return nullptr;
  const auto* ext_message = std::get_if<peer_protocol::Extended>(&message->value);
  return ext_message ? std::get_if<T>(&ext_message->message.value) : nullptr;
}

// Whether a wait registered before the message completes at once.
asio::awaitable<bool> raised_now(asio::awaitable<void> waiter) {
  // The rival in the race: a wait that has not completed within 20 ms of real time counts as not
  // raised. Without it, the steps that expect no signal would wait until the outer bound ran out.
  auto grace = []() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    co_await timer.async_wait(asio::use_awaitable);
  };
  // The waiter goes first, so winner 0 means the signal arrived and winner 1 means the grace
  // period ended.
  auto selected = co_await core::fair_select(std::move(waiter), grace());
  co_return selected.winner == 0;
}

// A run that hits its bound also reads as false, so only a completed wait counts as raised.
bool was_raised(asio::awaitable<void> waiter) {
  asio::io_context io;
  return vezadivo::testing::run_bounded(io, raised_now(std::move(waiter))).value_or(false);
}

// Copies of the rig's metadata: another info dictionary, other info bytes.
std::shared_ptr<const ResolvedMetadata> with_info_bytes(const LiveRig& rig, std::shared_ptr<const std::string> bytes) {
  // Only info_bytes is replaced; the parsed info and the lengths stay those of the rig. The new
  // pointer may be null, which stands for a torrent without info bytes.
  ResolvedMetadata copy = *rig.metadata;
  copy.info_bytes = std::move(bytes);
  return std::make_shared<const ResolvedMetadata>(std::move(copy));
}

std::shared_ptr<const ResolvedMetadata> private_metadata(const LiveRig& rig) {
  std::string bytes = *rig.info_bytes;
  // The last byte is the "e" that closes the bencoded dictionary, so the new key and its value i1e
  // go just before it.
  bytes.insert(bytes.size() - 1, "7:privatei1e");  // "private" sorts after "pieces"
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  auto info = core::info_dict_from_bytes(*shared);
  EXPECT_TRUE(info && info->is_private);
  ResolvedMetadata copy = *rig.metadata;
  // The parsed info and info_bytes are both taken from the same extended buffer, so the copy
  // agrees with itself about being private.
  copy.info = core::info_to_owned(*info, shared);
  copy.info_bytes = shared;
  return std::make_shared<const ResolvedMetadata>(std::move(copy));
}

// Maps ut_pex to the message id the peer chose. A nonzero id asks for peer exchange; 0 declines
// it, just as leaving the name out does.
ext::ExtendedHandshake handshake_with_pex(std::uint8_t pex_id) {
  ext::ExtendedHandshake handshake;
  handshake.m.emplace(ext::ByteString::owned("ut_pex"), pex_id);
  return handshake;
}

// Counts over the whole life of the rig, so it is meant for tests that start from no senders. The
// line is logged when the task runs, not when it is spawned.
std::size_t pex_tasks_started(const LiveRig& rig) {
  return rig.count_logged(Level::Trace, kSpawnTarget, "started", "sending_pex_to_peer");
}

// ---- bitfield and have ----

TEST(OnBitfield, accepts_only_the_exact_size_keeps_spare_bits_and_sees_a_full_peer_by_its_pieces_alone) {
  LiveRig rig;  // 10 pieces: 2 bytes
  auto bare = rig.bare();
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string result;
    bool full;
  };
  // Ten pieces fill 8 bits of the first byte and the top 2 of the second, leaving 6 spare bits.
  // 0xc0 is 1100 0000, pieces 8 and 9 present. 0xbf is 1011 1111: piece 9 is missing although
  // every spare bit is set, so a check that simply counted set bits would find 15 and wrongly take
  // the peer for full.
  const std::vector<Case> cases = {
      {{0xff}, "on_bitfield: dropping peer as its bitfield has unexpected size. Got 1, expected 2", false},
      {{0xff, 0xc0, 0x00}, "on_bitfield: dropping peer as its bitfield has unexpected size. Got 3, expected 2", false},
      {{0xff, 0xc0}, "success", true},
      {{0xff, 0xff}, "success", true},   // spare bits set
      {{0xff, 0xbf}, "success", false},  // spare bits set, piece 9 missing
  };
  unsigned short port = 7000;
  for (const auto& c : cases) {
    // A fresh port gives each case its own table entry, so no bitfield is left over from the case
    // before.
    const auto addr = ep("127.0.0.2", port++);
    auto peer = live_peer(bare.live, addr);
    // The log is shared by all cases, so each one compares the count before and after instead of
    // looking for the text.
    const auto full_before = rig.count_logged(Level::Debug, kLiveTarget, "peer has full torrent");
    EXPECT_EQ(error_text(dispatch(peer, bitfield(c.bytes))), c.result) << c.bytes.size();
    EXPECT_EQ(rig.count_logged(Level::Debug, kLiveTarget, "peer has full torrent") - full_before, c.full ? 1u : 0u);
    // A refused bitfield must leave the peer without any, while an accepted one is stored byte for
    // byte with its spare bits.
    EXPECT_EQ(peer_bitfield(*bare.live, addr), c.result == "success" ? c.bytes : std::vector<std::uint8_t>{});
  }
}

TEST(OnHave, starts_a_zeroed_bitfield_sets_spare_bits_silently_warns_past_the_end_and_yields_to_a_bitfield) {
  LiveRig rig;
  auto bare = rig.bare();
  const auto addr = ep("127.0.0.2", 7000);
  auto peer = live_peer(bare.live, addr);
  using Bytes = std::vector<std::uint8_t>;

  ASSERT_TRUE(dispatch(peer, PeerMessage{peer_protocol::Have{3}}));
  // Bits run from the high end of each byte: piece 3 is 0x80 >> 3 = 0x10 in byte 0. The second
  // byte is there already, zeroed, because the first Have creates the full two bytes.
  EXPECT_EQ(peer_bitfield(*bare.live, addr), (Bytes{0x10, 0x00}));
  EXPECT_TRUE(rig.logged(Level::Trace, kLiveTarget, "updated bitfield with have=3"));

  // Index 12 is past the last piece, 9, but lands in byte 1 as 0x80 >> 4 = 0x08. The range check
  // goes by the stored bits, 16 of them, and not by the piece count.
  ASSERT_TRUE(dispatch(peer, PeerMessage{peer_protocol::Have{12}}));  // a spare bit of the last byte
  EXPECT_EQ(peer_bitfield(*bare.live, addr), (Bytes{0x10, 0x08}));
  EXPECT_EQ(rig.count_logged(Level::Warn, kLiveTarget, "received have 12 out of range"), 0u);

  // Index 16 would need a third byte, so this is the first index that is refused. It is a warning
  // only: the dispatch still succeeds and the connection is kept.
  ASSERT_TRUE(dispatch(peer, PeerMessage{peer_protocol::Have{16}}));
  EXPECT_EQ(peer_bitfield(*bare.live, addr), (Bytes{0x10, 0x08}));
  EXPECT_TRUE(rig.logged(Level::Warn, kLiveTarget, "received have 16 out of range"));

  // A Bitfield throws away what the Haves set.
  ASSERT_TRUE(dispatch(peer, bitfield({0xff, 0x40})));
  // Replaced, not merged: a merge with the earlier {0x10, 0x08} would have given {0xff, 0x48}.
  EXPECT_EQ(peer_bitfield(*bare.live, addr), (Bytes{0xff, 0x40}));
  EXPECT_EQ(rig.count_logged(Level::Debug, kLiveTarget, "peer has full torrent"), 0u);
  // 0x40 holds piece 9 but not piece 8, so this Have supplies the last missing piece (0x40 | 0x80
  // = 0xc0). It shows that a peer can be found full by a Have as well as by a Bitfield.
  ASSERT_TRUE(dispatch(peer, PeerMessage{peer_protocol::Have{8}}));
  EXPECT_EQ(rig.count_logged(Level::Debug, kLiveTarget, "peer has full torrent"), 1u);

  // A peer that left the table meanwhile: nothing to update, no error.
  ASSERT_TRUE(bare.live->peer_table.remove_peer(addr));
  EXPECT_TRUE(dispatch(peer, PeerMessage{peer_protocol::Have{1}}));
  EXPECT_TRUE(dispatch(peer, bitfield({0xff, 0xc0})));
}

TEST(OnReceivedMessage, raises_availability_on_the_first_message_and_after_every_bitfield_and_have) {
  LiveRig rig;
  auto bare = rig.bare();
  struct Step {
    PeerMessage message;
    bool raised;
  };
  // Each inner list is one connection, and the order of its steps matters because the
  // first-message rule is state kept by the handler. A Have or a Bitfield raises the signal each
  // time; other messages raise it only when they are the first to count.
  const std::vector<std::vector<Step>> peers = {
      {{PeerMessage{peer_protocol::KeepAlive{}}, true},
       {PeerMessage{peer_protocol::KeepAlive{}}, false},
       {PeerMessage{peer_protocol::Have{1}}, true},
       {PeerMessage{peer_protocol::Interested{}}, false},
       {PeerMessage{peer_protocol::Have{16}}, true}},  // out of range, still raised
      {{bitfield({0x80, 0x00}), true},
       // The Bitfield did not count as the first message.
       {PeerMessage{peer_protocol::NotInterested{}}, true},
       {PeerMessage{peer_protocol::Cancel{}}, false},
       {bitfield({0xc0, 0x00}), true}},
  };
  unsigned short port = 7000;
  for (const auto& steps : peers) {
    auto peer = live_peer(bare.live, ep("127.0.0.2", port++));
    for (std::size_t i = 0; i < steps.size(); ++i) {
      // The wait is taken before the dispatch so that it can catch a signal raised while the
      // message is handled. Each step takes a new one, so a signal from an earlier step is not
      // counted again.
      auto waiter = peer.handler->availability_signal.notified();
      ASSERT_TRUE(dispatch(peer, steps[i].message));
      EXPECT_EQ(was_raised(std::move(waiter)), steps[i].raised) << "peer " << port << " step " << i;
    }
  }
}

TEST(OnReceivedMessage, interest_is_recorded_and_kept_and_choke_state_follows_the_peer) {
  LiveRig rig;
  auto bare = rig.bare();
  const auto addr = ep("127.0.0.2", 7000);
  auto peer = live_peer(bare.live, addr);
  // Dereferences the lookup, so the peer must still be in the table and Live.
  const auto interested = [&] {
    return *bare.live->peer_table.get(addr, [](const PeerEntry& e) { return e.status.live()->peer_interested; });
  };
  const auto choked = [&] {
    // The flag is read under the handler's own mutex; a shared lock is enough for reading.
    std::shared_lock lock(peer.handler->choked_mutex);
    return peer.handler->choked;
  };

  ASSERT_TRUE(dispatch(peer, PeerMessage{peer_protocol::Interested{}}));
  EXPECT_TRUE(interested());
  ASSERT_TRUE(dispatch(peer, PeerMessage{peer_protocol::NotInterested{}}));
  EXPECT_TRUE(interested()) << "not interested is not processed";

  // Unchoke comes first and Choke second, so both directions are seen as changes whatever state
  // the handler started in.
  ASSERT_TRUE(dispatch(peer, PeerMessage{peer_protocol::Unchoke{}}));
  EXPECT_FALSE(choked());
  ASSERT_TRUE(dispatch(peer, PeerMessage{peer_protocol::Choke{}}));
  EXPECT_TRUE(choked());
}

// ---- upload requests ----

TEST(OnDownloadRequest, refuses_pieces_we_lack_misaligned_chunks_and_indices_past_the_last_piece) {
  LiveRig rig;  // piece 2 is had
  auto bare = rig.bare();
  auto peer = live_peer(bare.live, ep("127.0.0.2", 7000));
  struct Case {
    peer_protocol::Request request;
    std::string error;
  };
  // Each request breaks one rule and is otherwise well formed. The absolute index 12 is piece 3
  // times 4 chunks per piece. An offset of 100 is not on a 16384-byte boundary, a length of 100
  // does not match the chunk at offset 0, and index 10 is the first one past the last piece, 9.
  const std::vector<Case> cases = {
      {{3, 0, 16384},
       "on_download_request: got request for a chunk that is not ready to upload. chunk ChunkInfo { piece_index: 3, "
       "chunk_index: 0, absolute_index: 12, size: 16384, offset: 0 }"},
      {{2, 100, 16384},
       "on_download_request: received Request { index: 2, begin: 100, length: 16384 }, but it is not a valid chunk "
       "request (chunk data is invalid). Ignoring."},
      {{2, 0, 100},
       "on_download_request: received Request { index: 2, begin: 0, length: 100 }, but it is not a valid chunk "
       "request (chunk data is invalid). Ignoring."},
      {{10, 0, 16384},
       "on_download_request: received Request { index: 10, begin: 0, length: 16384 }, but it is not a valid chunk "
       "request (piece index is invalid). Ignoring."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(dispatch(peer, PeerMessage{c.request})), c.error);
  }
  // A refused request must leave neither a job in the upload queue nor a place taken in
  // queued_uploads, or refusals would eat into the peer's allowance.
  EXPECT_EQ(bare.uploads.try_receive().error(), core::ReceiveError::Empty);
  EXPECT_EQ(peer.handler->queued_uploads.load(), 0u);

  // Valid and for a piece we have, so the two failures below can only come from the closed channel
  // and from the pause.
  const PeerMessage had{peer_protocol::Request{2, 0, 16384}};
  {
    // The upload scheduler has gone.
    auto closed = std::move(bare.uploads);
  }
  EXPECT_EQ(error_text(dispatch(peer, had)), "on_download_request: channel closed");
  // The job could not be handed over, so it must not stay counted against the peer.
  EXPECT_EQ(peer.handler->queued_uploads.load(), 0u);
  // The upload channel is still closed here, yet the error is now about the chunk tracker: the
  // tracker is consulted before the job is sent.
  ASSERT_TRUE(pause_live_torrent(*bare.live));
  EXPECT_EQ(error_text(dispatch(peer, had)), "on_download_request: chunk tracker empty, torrent was paused");
}

TEST(OnDownloadRequest, queues_jobs_in_arrival_order_with_the_peers_writer) {
  LiveRig rig;
  // Piece 9 is had as well, which gives the test a chunk shorter than 16384 bytes.
  auto bare = rig.bare(std::vector<std::uint32_t>{2, 9});
  auto peer = live_peer(bare.live, ep("127.0.0.2", 7000));
  const auto& lengths = rig.metadata->lengths;
  // Neither sorted by piece nor by offset, so any reordering shows. The last piece is a single
  // chunk of 10000 bytes, which makes that length the only valid one for it.
  const std::vector<peer_protocol::Request> requests = {{2, 16384, 16384}, {9, 0, 10000}, {2, 0, 16384}};
  for (const auto& request : requests) ASSERT_TRUE(dispatch(peer, PeerMessage{request}));
  // No scheduler runs in this test, so nothing releases the jobs and all three remain counted.
  EXPECT_EQ(peer.handler->queued_uploads.load(), 3u);
  for (const auto& request : requests) {
    auto job = bare.uploads.try_receive();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->chunk, *lengths.chunk_info_for_block(*lengths.validate_piece_index(request.index), request.begin,
                                                        request.length));
    // Writers are not compared directly. A command sent through the job's writer has to come out
    // of this peer's receiver, which proves that both belong to the same channel.
    ASSERT_TRUE(job->writer.send(PeerWriterCommand{PeerWriterCommand::ReadChunkRequest{job->chunk}}));
    auto sent = peer.rx->try_receive();
    ASSERT_TRUE(sent) << "the job carries this peer's writer";
    EXPECT_EQ(std::get<PeerWriterCommand::ReadChunkRequest>(sent->value).chunk, job->chunk);
  }
}

// A client told no request queue length keeps growing its pipeline (hundreds of requests in one
// segment); only a peer that lets tens of thousands pile up, say by never reading, is cut off.
TEST(OnDownloadRequest, a_peer_may_keep_65536_requests_waiting_until_its_writer_takes_them_and_no_more) {
  LiveRig rig;  // piece 2 is had
  auto bare = rig.bare();
  auto peer = live_peer(bare.live, ep("127.0.0.2", 7000));
  // The real scheduler runs here, on the rig's runtime, and moves jobs from the upload queue into
  // the peer's writer queue. The limit must hold across that move, not just while jobs wait for
  // the scheduler.
  auto span = VEZADIVO_SPAN(Level::Error, kLiveTarget, "upload_scheduler", rig.common->span);
  (void)core::spawn_traced_task(rig.runtime->executor(), span, rig.root.child_token(),
                                upload_scheduler(bare.live, std::move(bare.uploads)));

  const auto& lengths = rig.metadata->lengths;
  const auto chunk = *lengths.chunk_info_for_block(*lengths.validate_piece_index(2), 0, 16384);
  const peer_protocol::Request request{2, 0, 16384};
  // Calls the handler function directly, as dispatch would build a new io_context for each of the
  // 65536 requests.
  for (std::uint32_t i = 1; i <= 65536; ++i) {
    auto queued = on_download_request(*peer.handler, request);
    ASSERT_TRUE(queued) << "request " << i << ": " << queued.error().chain_text();
  }
  // Released by the scheduler into the writer's queue, they still wait to be read.
  std::size_t released = 0;
  // The scheduler works on another executor, so the test polls for up to 10 s. Draining rx here
  // only proves that the jobs arrived: taking a command off the channel does not lower
  // queued_uploads.
  ASSERT_TRUE(wait_for([&] {
    while (peer.rx->try_receive()) ++released;
    return released == 65536;
  }, 10s)) << released;
  EXPECT_EQ(error_text(dispatch(peer, PeerMessage{request})),
            "on_download_request: peer has too many upload requests queued (65536)");
  // The refused request was not added to the count, so one release is enough to make room again.
  EXPECT_EQ(peer.handler->queued_uploads.load(), 65536u);

  // Another peer is not held back by this one.
  auto other = live_peer(bare.live, ep("127.0.0.3", 7000));
  // The count belongs to the handler, so a second connection starts from zero even though the
  // first is at its limit.
  EXPECT_TRUE(dispatch(other, PeerMessage{request}));
  // Once the writer takes one to read it, the peer may ask again.
  ASSERT_TRUE(bare.live->storage->storage_set_file_length(1, rig.metadata->file_list[1].length));  // piece 2's file
  std::vector<std::uint8_t> block(chunk.size);
  // This read is what gives a place back, taking the count from 65536 to 65535. The file was given
  // its length beforehand so that the storage has bytes to return.
  auto read = peer.handler->read_chunk_for_upload(chunk, block);
  EXPECT_TRUE(read) << read.error().chain_text();
  EXPECT_EQ(peer.handler->queued_uploads.load(), 65535u);
  // Brings the count from 65535 back to the limit, which is still allowed.
  EXPECT_TRUE(dispatch(peer, PeerMessage{request}));
}

// ---- extension messages ----

TEST(ExtensionMessages, a_private_torrent_ignores_pex_and_metadata_requests_and_starts_no_pex_sender) {
  LiveRig rig;
  auto bare = rig.bare();
  const auto addr = ep("127.0.0.2", 7000);
  auto peer = live_peer(bare.live, addr);
  // Two addresses, so the public half of the test also shows that they reach the peer queue in the
  // order in which they were listed.
  const std::vector<tcp::endpoint> offered = {ep("127.0.0.5", 7001), ep("127.0.0.6", 7002)};
  ext::UtPex pex;
  pex.added = ext::encode_pex_peer_list(offered).v4;
  const PeerMessage pex_message = extended(ext::ExtensionMessage{pex});
  const PeerMessage metadata_request = extended(ext::ExtensionMessage{ext::UtMetadata{ext::UtMetadata::Request{0}}});

  // Public: the addresses are offered to the peer queue and the request answered.
  ASSERT_TRUE(dispatch(peer, pex_message));
  for (const auto& addr_offered : offered) EXPECT_EQ(bare.peers.try_receive(), addr_offered);
  ASSERT_TRUE(dispatch(peer, metadata_request));
  EXPECT_NE(extension_of<ext::UtMetadata>(next_message(*peer.rx)), nullptr);

  // The metadata is swapped under the same handler, so the rest of the test shows that privacy is
  // looked up for each message and not fixed when the peer connects.
  bare.live->metadata = private_metadata(rig);
  const std::vector<tcp::endpoint> more = {ep("127.0.0.7", 7003)};
  // A new address, so that finding it nowhere cannot be put down to the two offered earlier being
  // known already.
  pex.added = ext::encode_pex_peer_list(more).v4;
  EXPECT_TRUE(dispatch(peer, extended(ext::ExtensionMessage{pex})));
  EXPECT_TRUE(dispatch(peer, metadata_request));
  EXPECT_TRUE(rig.logged(Level::Warn, kLiveTarget, "recieved noncompliant PEX message from 127.0.0.2:7000, ignoring"));
  EXPECT_TRUE(
      rig.logged(Level::Warn, kLiveTarget, "recieved noncompliant ut_metadata message from 127.0.0.2:7000, ignoring"));
  EXPECT_EQ(bare.peers.try_receive().error(), core::ReceiveError::Empty);
  // The address must not enter the peer table either, besides not reaching the queue.
  EXPECT_EQ(status_of(*bare.live, more[0]), std::nullopt);
  EXPECT_EQ(peer.rx->try_receive().error(), core::ReceiveError::Empty);

  // Taken after the peer was made, because its handler holds the torrent too. The sender's
  // "started" line may be logged late by another thread, so its absence alone proves little; the
  // use count would rise as soon as a sender was spawned.
  const auto holders = bare.live.use_count();
  ASSERT_TRUE(peer.handler->on_extended_handshake(handshake_with_pex(1)));
  EXPECT_FALSE(peer.handler->pex_started.load());
  EXPECT_EQ(bare.live.use_count(), holders) << "a sender would hold the torrent from its spawning on";
  EXPECT_EQ(pex_tasks_started(rig), 0u);
}

TEST(ExtensionMessages, logs_and_drops_what_a_live_torrent_does_not_take) {
  LiveRig rig;
  auto bare = rig.bare();
  auto peer = live_peer(bare.live, ep("127.0.0.2", 7000));
  // Answers to metadata requests, an extension of no known type, and a handshake. Each must cost
  // the peer only a warning, with no error and no reply.
  const std::vector<ext::ExtensionMessage> messages = {
      ext::ExtensionMessage{ext::UtMetadata{ext::UtMetadata::Data{0, 100, ext::ByteString::owned("xyz")}}},
      ext::ExtensionMessage{ext::UtMetadata{ext::UtMetadata::Reject{1}}},
      ext::ExtensionMessage{ext::Dyn{9, {}}},
      ext::ExtensionMessage{handshake_with_pex(1)},
  };
  for (const auto& message : messages) {
    const auto text = fmt::format("received unsupported message {}, ignoring", ext::to_debug_string(message));
    EXPECT_TRUE(dispatch(peer, extended(message))) << text;
    EXPECT_TRUE(rig.logged(Level::Warn, kLiveTarget, text)) << text;
  }
  EXPECT_EQ(peer.rx->try_receive().error(), core::ReceiveError::Empty);
  // Senders are started by on_extended_handshake, which the other tests call directly; the
  // dispatcher does not pass handshakes on to it.
  EXPECT_FALSE(peer.handler->pex_started.load()) << "a handshake by this way is no handshake";
}

TEST(ServeMetadataRequest, cuts_the_info_bytes_into_16_kib_pieces_and_refuses_what_is_not_there) {
  LiveRig rig;
  auto bare = rig.bare();
  auto peer = live_peer(bare.live, ep("127.0.0.2", 7000));
  std::string info(40000, '\0');
  // The second term keeps the pieces apart. i * 7 alone repeats every 256 bytes, so all pieces
  // would begin alike; with i / 251 added, offsets 0, 16384 and 32768 hold 0, 65 and 130, and a
  // piece cut at the wrong offset is noticed.
  for (std::size_t i = 0; i < info.size(); ++i) info[i] = static_cast<char>(i * 7 + i / 251);
  const auto bytes40000 = std::make_shared<const std::string>(info);
  const auto bytes32768 = std::make_shared<const std::string>(info.substr(0, 32768));

  struct Case {
    std::shared_ptr<const std::string> info;
    std::uint32_t piece;
    std::string result;
    std::size_t offset;
    std::size_t length;
  };
  // 40000 bytes are two pieces of 16384 and a last one of 7232; piece 3 would begin at 49152.
  // 32768 bytes are exactly two pieces, so piece 2 begins right at the end and is refused rather
  // than answered with no data. Null and empty info bytes give the same error.
  const std::vector<Case> cases = {
      {bytes40000, 0, "success", 0, 16384},
      {bytes40000, 1, "success", 16384, 16384},
      {bytes40000, 2, "success", 32768, 7232},
      {bytes40000, 3, "error sending metadata piece 3: piece out of bounds", 0, 0},
      {bytes32768, 1, "success", 16384, 16384},
      {bytes32768, 2, "error sending metadata piece 2: piece out of bounds", 0, 0},
      {nullptr, 0, "error sending metadata piece 0: peer requested for info metadata but we don't have it", 0, 0},
      {std::make_shared<const std::string>(), 0,
       "error sending metadata piece 0: peer requested for info metadata but we don't have it", 0, 0},
  };
  for (const auto& c : cases) {
    bare.live->metadata = with_info_bytes(rig, c.info);
    const auto size = c.info ? c.info->size() : 0;
    const auto request = extended(ext::ExtensionMessage{ext::UtMetadata{ext::UtMetadata::Request{c.piece}}});
    EXPECT_EQ(error_text(dispatch(peer, request)), c.result) << size << " piece " << c.piece;
    // Taken before the result is looked at, so a failing case proves that nothing was queued and
    // each case leaves the queue empty for the next.
    const auto answer = next_message(*peer.rx);
    if (c.result != "success") {
      EXPECT_FALSE(answer);
      continue;
    }
    const auto* metadata = extension_of<ext::UtMetadata>(answer);
    ASSERT_NE(metadata, nullptr);
    const auto& data = std::get<ext::UtMetadata::Data>(metadata->value);
    EXPECT_EQ(data.piece, c.piece);
    // The total is the size of the whole info dictionary, also when the piece itself is shorter,
    // as with the 7232 bytes of the last one.
    EXPECT_EQ(data.total_size, size);
    // The message may be written after the torrent's metadata has changed, so it must carry its
    // own copy and not a view into info_bytes.
    EXPECT_TRUE(data.data.is_owned()) << "it waits in the writer queue";
    EXPECT_EQ(data.data.view(), std::string_view(*c.info).substr(c.offset, c.length)) << size << " piece " << c.piece;
  }

  bare.live->metadata = with_info_bytes(rig, bytes40000);
  // Piece 0 exists again, so with the receiver gone it is the sending that fails. The error chain
  // then names both the piece and the send.
  peer.rx.reset();
  EXPECT_EQ(error_text(dispatch(peer, extended(ext::ExtensionMessage{ext::UtMetadata{ext::UtMetadata::Request{0}}}))),
            "error sending metadata piece 0: error sending UtMetadata: channel closed");
}

// ---- extended handshake ----

TEST(OnExtendedHandshake, starts_one_pex_sender_per_connection_and_none_for_a_peer_that_declines_pex) {
  LiveRig rig;
  auto bare = rig.bare();
  auto declines = live_peer(bare.live, ep("127.0.0.3", 7000));
  // Both ways to decline: an explicit id of 0 here, and no ut_pex entry at all in the next call.
  ASSERT_TRUE(declines.handler->on_extended_handshake(handshake_with_pex(0)));
  ASSERT_TRUE(declines.handler->on_extended_handshake(ext::ExtendedHandshake{}));
  EXPECT_FALSE(declines.handler->pex_started.load());

  auto peer = live_peer(bare.live, ep("127.0.0.2", 7000));
  const auto holders = bare.live.use_count();
  // A peer may repeat its handshake on one connection. pex_started lets the first one through and
  // must stop the others, or each repeat would add another sender.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer.handler->on_extended_handshake(handshake_with_pex(5)));
  EXPECT_EQ(bare.live.use_count(), holders + 1) << "one sender holds the torrent";
  // The task logs its start from the runtime, so the test waits for the line before counting. The
  // use count above needs no wait, as the torrent is held from the moment of spawning.
  EXPECT_TRUE(rig.wait_logged(Level::Trace, kSpawnTarget, "started", "sending_pex_to_peer"));
  EXPECT_EQ(pex_tasks_started(rig), 1u);
}

TEST(OnExtendedHandshake, an_incoming_peer_is_dialled_at_its_source_ip_and_announced_port_only) {
  LiveRig rig;
  auto bare = rig.bare();
  struct Case {
    bool incoming;
    std::optional<std::uint32_t> p;
    std::optional<tcp::endpoint> expected;
  };
  const auto source = [](unsigned short port) { return ep("127.0.0.2", port); };
  // The announced port must fit 16 bits and not be 0. 70000 cut down to 16 bits would become 4464,
  // a port the peer never named, so it has to be dropped instead. Without a usable port an
  // incoming peer has no address to dial.
  const std::vector<Case> cases = {
      {true, 51413, ep("127.0.0.2", 51413)},  // not the IP it declares
      {true, 65535, ep("127.0.0.2", 65535)},
      {true, 70000, std::nullopt},
      {true, 0, std::nullopt},
      {true, std::nullopt, std::nullopt},
      {false, 51413, source(7005)},  // an outgoing peer keeps the address we dialled
  };
  unsigned short port = 7000;
  for (const auto& c : cases) {
    const auto addr = source(port++);
    auto peer = live_peer(bare.live, addr, c.incoming);
    ext::ExtendedHandshake handshake;
    handshake.p = c.p;
    // The declared addresses differ from the source address on purpose, so using either of them
    // would show in the result.
    handshake.ipv4 = boost::asio::ip::make_address_v4("10.0.0.5");
    handshake.ipv6 = boost::asio::ip::make_address_v6("2001:db8::5");
    ASSERT_TRUE(peer.handler->on_extended_handshake(handshake));
    // The lookup gives an optional around the optional address. The outer one is dereferenced
    // because the peer is in the table; the inner one is compared, nullopt meaning no address to
    // dial.
    EXPECT_EQ(*bare.live->peer_table.get(addr, [](const PeerEntry& e) { return e.outgoing_address; }), c.expected)
        << endpoint_text(addr);
  }
  // A peer that left the table is skipped.
  const auto gone = source(port);
  auto peer = live_peer(bare.live, gone, true);
  ASSERT_TRUE(bare.live->peer_table.remove_peer(gone));
  ext::ExtendedHandshake handshake;
  handshake.p = 51413;
  EXPECT_TRUE(peer.handler->on_extended_handshake(handshake));
  // The handshake must not bring the removed peer back into the table.
  EXPECT_EQ(status_of(*bare.live, gone), std::nullopt);
}

// ---- the peer-exchange sender ----

// A Live peer reached by an outgoing connection: its address is one the torrent tells others.
void make_live_outgoing(LiveTorrent& live, const tcp::endpoint& addr) {
  // Fails if the address is already known, so a peer that returns has to be removed from the table
  // first.
  ASSERT_TRUE(live.peer_table.add_if_new(addr));
  ASSERT_TRUE(live.peer_table.get_mut(addr, [&](PeerEntry& entry) {
    // The outgoing connection on record is what separates this peer from one that is merely Live,
    // which the sender does not announce.
    entry.counters->connects_made = 1;
    (void)live.peer_table.set_peer_state(entry, status_value(PeerStatusKind::Live));
  }));
}

// The entry stays in the table and only its state changes, so the sender has to notice the
// departure from the state and not from a missing entry.
void make_dead(LiveTorrent& live, const tcp::endpoint& addr) {
  ASSERT_TRUE(live.peer_table.get_mut(
      addr, [&](PeerEntry& entry) { (void)live.peer_table.set_peer_state(entry, PeerStatus{PeerStatus::Dead{}}); }));
}

// What one PEX message announces, each list decoded on its own so a record in the wrong list shows.
struct PexLists {
  std::vector<tcp::endpoint> added, added6, dropped, dropped6;
  // Set when either list of added-peer flags is present in the message, even an empty one.
  bool flags = false;
};

// A missing list gives an empty result, the same as a list with no records.
std::vector<tcp::endpoint> decode_list(const std::optional<ext::ByteString>& list, bool v6) {
  std::vector<tcp::endpoint> out;
  if (!list) return out;
  const auto view = list->view();
  // A record is the address followed by a 2-byte port: 4 + 2 = 6 bytes for IPv4 and 16 + 2 = 18
  // for IPv6. A remainder would mean a cut record or one of the other family.
  EXPECT_EQ(view.size() % (v6 ? 18 : 6), 0u);
  // Only one list is filled in per decode: the IPv4 view goes in the first place and the IPv6 view
  // in the third.
  const ext::PexPeerRange range = v6 ? ext::PexPeerRange({}, {}, view, {}) : ext::PexPeerRange(view, {}, {}, {});
  for (const auto& entry : range) out.push_back(entry.addr);
  return out;
}

PexLists pex_lists(const ext::UtPex& pex) {
  return PexLists{decode_list(pex.added, false), decode_list(pex.added6, true), decode_list(pex.dropped, false),
                  decode_list(pex.dropped6, true), pex.added_f.has_value() || pex.added6_f.has_value()};
}

// Runs the sender on a loop of the test thread, so it is parked at its timer whenever the test
// moves the clock. The sender's timer is the only wait on the clock.
class PexSender {
 public:
  // Spawns the sender and runs the loop until it has set its first timer. That must come before
  // any advance: a clock moved earlier would shift the starting point from which the first 10 s
  // are measured. The rig is kept by reference and must outlive this object.
  PexSender(LiveRig& rig, std::shared_ptr<LiveTorrent> live) : rig_(rig) {
    auto [tx, rx] = core::unbounded_channel<PeerWriterCommand>();
    rx_.emplace(std::move(rx));
    auto done = [this](std::exception_ptr, Result<void> result) { result_ = std::move(result); };
    // The sending end is moved into the coroutine and the receiver kept here, so close_channel
    // leaves the sender with a channel that nobody reads. Nothing runs yet; the loop turns only
    // inside run_until.
    asio::co_spawn(io_, sending_pex_to_peer(std::move(live), ep("127.0.0.2", 7000), std::move(tx)), std::move(done));
    EXPECT_TRUE(parked()) << "the sender never set its timer";
  }

  // Moves the clock without running anything. The sender acts on it in the following call to next,
  // quiet or result.
  void advance(core::Duration d) { rig_.clock.advance(d); }
  // The next message, waiting for it a bounded time.
  std::optional<PexLists> next() {
    std::optional<PeerMessage> message;
    // The condition itself takes the message off the queue. On a timeout, or for a message that is
    // not PEX, the caller gets nullopt.
    run_until([&] { return (message = next_message(*rx_)).has_value(); });
    const auto* pex = extension_of<ext::UtPex>(message);
    if (!pex) return std::nullopt;
    return pex_lists(*pex);
  }
  // Nothing more sent by the time the sender is parked again.
  bool quiet() {
    EXPECT_TRUE(parked()) << "the sender did not go back to its timer";
    // Looked at only once the sender is parked, since a message sent during the pass would
    // otherwise still be on its way. A message found here is consumed.
    return next_message(*rx_) == std::nullopt;
  }
  void close_channel() { rx_.reset(); }
  // Reports the state as it is, without turning the loop, for checking that the sender is still
  // running.
  [[nodiscard]] bool result_now() const { return result_.has_value(); }
  // Turns the loop until the coroutine has completed. The optional stays empty if it does not do
  // so in time, so callers test it before the result inside.
  const std::optional<Result<void>>& result() {
    run_until([&] { return result_.has_value(); });
    return result_;
  }

 private:
  // Waiting for its next pass, everything before it done.
  bool parked() {
    // Counts the waits on the rig's manual clock. It works only while the sender is the one user
    // of that clock.
    return run_until([&] { return rig_.clock.parked() == 1; });
  }
  // The sender's timer looks at the manual clock once a millisecond while the loop runs.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    // Measured on the real clock, because the manual one stands still unless a test advances it
    // and could never end this loop.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // An io_context that has run out of work is stopped, and run_for would then return at once
      // without doing anything until it is restarted.
      io_.restart();
      io_.run_for(1ms);
    }
  }

  LiveRig& rig_;
  asio::io_context io_;
  std::optional<PeerCommandReceiver> rx_;
  std::optional<Result<void>> result_;
};

TEST(SendingPexToPeer, announces_live_addresses_50_at_a_time_then_only_changes_split_by_family) {
  LiveRig rig;
  auto bare = rig.bare();
  std::set<tcp::endpoint> v4, v6;
  // 100 IPv4 and 20 IPv6 addresses, told apart by port. Together they are 120, which takes three
  // messages of at most 50.
  for (unsigned short i = 0; i < 100; ++i) v4.insert(ep("127.0.1.1", 6000 + i));
  for (unsigned short i = 0; i < 20; ++i) v6.insert(ep("::1", 6000 + i));
  for (const auto& addr : v4) make_live_outgoing(*bare.live, addr);
  for (const auto& addr : v6) make_live_outgoing(*bare.live, addr);
  // Known but not announced: not Live, or Live by an incoming connection only.
  put_peer(*bare.live, ep("127.0.2.1", 6000), status_value(PeerStatusKind::Queued));
  put_peer(*bare.live, ep("127.0.2.1", 6001), status_value(PeerStatusKind::Live));

  PexSender sender(rig, bare.live);
  // One second short of the first pass. The loop below adds the missing second and then moves on
  // by 60 s, so the passes fall at 10, 70 and 130 s.
  sender.advance(9s);
  EXPECT_TRUE(sender.quiet()) << "nothing before 10 s";
  std::set<tcp::endpoint> seen_v4, seen_v6;
  std::vector<std::size_t> sizes;
  for (int pass = 0; pass < 3; ++pass) {
    sender.advance(pass == 0 ? 1s : 60s);
    auto lists = sender.next();
    ASSERT_TRUE(lists) << "pass " << pass;
    EXPECT_TRUE(lists->dropped.empty() && lists->dropped6.empty());
    EXPECT_FALSE(lists->flags);
    sizes.push_back(lists->added.size() + lists->added6.size());
    // Collected in sets because the order of announcement is not fixed. The sizes add up to 50 +
    // 50 + 20 = 120 and the sets end up equal to the 120 addresses, so none was left out or sent
    // twice.
    seen_v4.insert(lists->added.begin(), lists->added.end());
    seen_v6.insert(lists->added6.begin(), lists->added6.end());
    EXPECT_TRUE(sender.quiet()) << "one message per pass";
  }
  // The limit of 50 applies to both families together, not to each list.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
  EXPECT_EQ(seen_v4, v4);
  EXPECT_EQ(seen_v6, v6);

  // All 120 are known to this peer by now, and a pass with no difference sends no message at all,
  // not an empty one.
  sender.advance(60s);
  EXPECT_TRUE(sender.quiet()) << "nothing changed";

  // One IPv4 and one IPv6 peer leave, one arrives: all in one message.
  const auto left4 = *v4.begin();
  const auto left6 = *v6.begin();
  const auto arrived = ep("::1", 7000);
  // One departure in each family, and an arrival in IPv6 only, so an address put into the wrong
  // list or family shows up in the comparisons below.
  make_dead(*bare.live, left4);
  make_dead(*bare.live, left6);
  make_live_outgoing(*bare.live, arrived);
  sender.advance(60s);
  auto lists = sender.next();
  ASSERT_TRUE(lists);
  EXPECT_EQ(lists->dropped, std::vector<tcp::endpoint>{left4});
  EXPECT_EQ(lists->dropped6, std::vector<tcp::endpoint>{left6});
  EXPECT_TRUE(lists->added.empty());
  EXPECT_EQ(lists->added6, std::vector<tcp::endpoint>{arrived});

  // A departed peer that comes back is announced again.
  make_live_outgoing(*bare.live, ep("127.0.3.1", 6000));
  // The address is still in the table as Dead, and make_live_outgoing needs it to be new. Having
  // been announced as dropped, it must also have left the sender's record of what this peer knows.
  bare.live->peer_table.remove_peer(left4);
  make_live_outgoing(*bare.live, left4);
  sender.advance(60s);
  lists = sender.next();
  ASSERT_TRUE(lists);
  // Compared as sets, as the order within a message does not matter.
  EXPECT_EQ(std::set<tcp::endpoint>(lists->added.begin(), lists->added.end()),
            (std::set<tcp::endpoint>{left4, ep("127.0.3.1", 6000)}));
  EXPECT_TRUE(sender.quiet());
  EXPECT_FALSE(sender.result_now()) << "still running";
}

TEST(SendingPexToPeer, ends_with_success_once_its_connection_is_gone) {
  LiveRig rig;
  auto bare = rig.bare();
  make_live_outgoing(*bare.live, ep("127.0.1.1", 6000));
  PexSender sender(rig, bare.live);
  sender.advance(10s);
  // Shows that the sender works before the channel is closed, so its end can be put down to the
  // closing.
  ASSERT_TRUE(sender.next());
  sender.close_channel();
  // Gives the next pass a new address to announce after the receiver has gone.
  make_live_outgoing(*bare.live, ep("127.0.1.1", 6001));
  sender.advance(60s);
  ASSERT_TRUE(sender.result());
  // A closed connection is the normal end for this task, so it must finish with success and not
  // hand the channel error on.
  EXPECT_TRUE(*sender.result()) << error_text(*sender.result());
}

}  // namespace
}  // namespace vezadivo
