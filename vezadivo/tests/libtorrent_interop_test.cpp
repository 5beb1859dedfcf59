// Our outgoing connection and metadata fetch against a real seeder (Debian's python3-libtorrent) on loopback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lt_process.hpp"
#include "net_test_support.hpp"
#include "vezadivo/dht_utils.hpp"
#include "vezadivo/peer_connection.hpp"
#include "vezadivo_core/hash_id.hpp"
#include "vezadivo_core/peer_id.hpp"
#include "vezadivo_core/sync/broadcast.hpp"
#include "vezadivo_core/sync/channel.hpp"
#include "vezadivo_core/torrent_metainfo.hpp"
#include "vezadivo_sha1/sha1.hpp"

namespace vezadivo {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pp = peer_protocol;
using asio::ip::tcp;
using lt_test::kPython;
using lt_test::python_has_libtorrent;

// One test waits at most 15 s for the seeder to start and then 20 s for its run, 35 s together,
// which stays below the seeder's own 60 s lifetime. Raise these with kSeederSafetySeconds in mind,
// or the seeder may exit in the middle of a run.
constexpr auto kSeederStartLimit = std::chrono::seconds(15);
constexpr auto kRunLimit = std::chrono::seconds(20);
// The seeder exits by itself after this long should the test die without killing it.
constexpr const char* kSeederSafetySeconds = "60";

// Runs `op` on a strand of `io` for at most kRunLimit; empty when it did not finish.
template <class T>
std::optional<T> run_on_strand(asio::io_context& io, asio::awaitable<T> op) {
  // `done` refers to these locals, so after an empty result the caller must not run `io` again:
  // the unfinished operation could still complete and write to variables that are gone.
  std::optional<T> out;
  std::exception_ptr error;
  auto done = [&out, &error, &io](std::exception_ptr e, std::optional<T> value) {
    // Stopping ends run_for as soon as the operation completes, even if timers or other work are
    // still queued. The assignments below still happen first, because stop() does not interrupt
    // the running handler.
    io.stop();
    error = e;
    out = std::move(value);
  };
  // co_spawn hands its handler a default-constructed result when the coroutine throws. Wrapping
  // the value in an optional gives it one even for a T without a default constructor.
  asio::co_spawn(asio::make_strand(io), testing::as_optional(std::move(op)), std::move(done));
  io.run_for(kRunLimit);
  // Rethrowing keeps a failed operation apart from a timeout, which is the only case that returns
  // empty.
  if (error) std::rethrow_exception(error);
  return out;
}

// What a connection told its owner, in the order it did.
class RecordingHandler final : public PeerEventHandler {
 public:
  explicit RecordingHandler(core::UnboundedSender<PeerWriterCommand> commands) : commands_(std::move(commands)) {}

  void on_connect(core::Duration) override { connected = true; }
  // Copies the fields into members so the test can check them after the run. Returning success
  // lets the connection carry on, and the counter lets the test require exactly one handshake.
  Result<void> on_peer_handshake(const pp::Handshake& handshake) override {
    ++handshakes;
    pstr = std::string(handshake.pstr);
    reserved = handshake.reserved;
    info_hash = handshake.info_hash;
    peer_id = handshake.peer_id;
    extension_protocol = pp::supports_extension_protocol(handshake);
    return {};
  }
  void fill_extended_handshake(pp::extended::ExtendedHandshake&) override {}
  // We have no pieces to offer, so the bitfield and upload callbacks below return errors instead
  // of made-up data.
  bool has_bitfield_to_send() override { return false; }
  Result<std::size_t> build_bitfield_message(std::string&) override { return fail("no bitfield to send"); }
  bool should_announce_have(std::uint32_t) override { return false; }
  Result<void> read_chunk_for_upload(const core::ChunkInfo&, std::span<std::uint8_t>) override {
    return fail("nothing to upload");
  }
  void on_bytes_uploaded(std::uint32_t) override {}
  Result<void> on_extended_handshake(const pp::extended::ExtendedHandshake& handshake) override {
    ++extended_handshakes;
    for (const auto& [name, id] : handshake.m) extension_ids[std::string(name.view())] = id;
    metadata_size = handshake.metadata_size;
    // Called from both this callback and on_received_message, so it does not matter which of the
    // two awaited messages comes last.
    disconnect_when_done();
    return {};
  }
  asio::awaitable<Result<void>> on_received_message(const pp::PeerMessage& message) override {
    messages.push_back(pp::to_debug_string(message));
    if (const auto* b = std::get_if<pp::Bitfield>(&message.value)) bitfield = std::string(b->bytes.view());
    disconnect_when_done();
    co_return Result<void>{};
  }

  bool connected = false;
  int handshakes = 0;
  std::string pstr;
  std::array<std::uint8_t, 8> reserved{};
  std::array<std::uint8_t, 20> info_hash{};
  std::array<std::uint8_t, 20> peer_id{};
  bool extension_protocol = false;
  int extended_handshakes = 0;
  std::map<std::string, std::uint8_t> extension_ids;
  std::optional<std::uint32_t> metadata_size;
  // Empty means no Bitfield arrived, which differs from one that arrived with no bytes.
  std::optional<std::string> bitfield;
  std::vector<std::string> messages;
  bool disconnect_sent = false;

 private:
  // The seeder sends its Bitfield after its extended handshake: end cleanly once both are in.
  void disconnect_when_done() {
    // With the extended handshake first, that call returns here because `bitfield` is empty, and
    // the call after the Bitfield goes on to send. Later messages return at once, so one accepted
    // Disconnect is the last.
    if (disconnect_sent || extended_handshakes == 0 || !bitfield) return;
    // The command carries a successful Result, as this is a wanted end and the test expects the
    // run to succeed. The flag is set only if the channel took the command, so a failed send is
    // tried again on the next message.
    disconnect_sent = commands_.send(PeerWriterCommand{PeerWriterCommand::Disconnect{Result<void>{}}}).has_value();
  }

  core::UnboundedSender<PeerWriterCommand> commands_;
};

// A python3-libtorrent seeder of a fresh two-file v1 torrent, ended by its pid in TearDown.
class LibtorrentSeeder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!python_has_libtorrent()) GTEST_SKIP() << kPython << " cannot import libtorrent (python3-libtorrent)";
    static int counter = 0;
    // The pid separates test processes running at once and the counter separates fixtures within
    // one, as in "orvalstream-lt-4242-0". A directory left by an earlier process with the same pid
    // is removed first.
    dir_ = fs::temp_directory_path() /
           ("orvalstream-lt-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // An ASSERT inside start_seeder returns only from that function. This wrapper stops SetUp too,
    // before it reads a torrent path that was never set.
    ASSERT_NO_FATAL_FAILURE(start_seeder());

    std::ifstream in(torrent_path_, std::ios::binary);
    torrent_bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    auto decoded = core::decode_torrent_metainfo(std::string_view(torrent_bytes_));
    ASSERT_TRUE(decoded) << decoded.error().chain_text();
    torrent_ = *decoded;
    // Ties the hash the seeder printed to the file it wrote, so the tests can connect with
    // info_hash_ and compare the results with torrent_.
    ASSERT_EQ(torrent_.meta.info_hash, info_hash_) << "the seeder's info hash is not the .torrent's";
  }

  void TearDown() override {
    // The seeder is stopped before its directory is deleted, so it is not still using the files.
    seeder_.stop();
    std::error_code ignored;
    // `dir_` is empty when SetUp skipped, since TearDown runs even then. The error_code overload
    // keeps a failed cleanup from throwing.
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  [[nodiscard]] tcp::endpoint seeder() const { return {asio::ip::make_address("127.0.0.1"), port_}; }

  static core::HashId20 our_peer_id() { return core::generate_peer_id(core::kClientCode, core::kPeerIdVersion); }
  static PeerTimeouts timeouts() { return {std::chrono::seconds(5), std::chrono::seconds(5), std::nullopt}; }

  // A Bitfield with every piece of the torrent set and the spare bits clear.
  [[nodiscard]] std::string full_bitfield() const {
    // `pieces` is a string of 20-byte SHA-1 hashes, one for each piece.
    const std::size_t pieces = torrent_.meta.info.pieces.size() / 20;
    std::string out((pieces + 7) / 8, '\0');
    // Piece 0 is the highest bit of byte 0. With 10 pieces the string has (10 + 7) / 8 = 2 bytes,
    // and piece 9 sets 0x80 >> 1 = 0x40 in byte 1, giving FF C0.
    for (std::size_t i = 0; i < pieces; ++i) out[i / 8] = static_cast<char>(out[i / 8] | (0x80 >> (i % 8)));
    return out;
  }

  std::uint16_t port_ = 0;
  core::HashId20 info_hash_{};
  std::string torrent_bytes_;
  core::DecodedTorrent torrent_;

 private:
  void start_seeder() {
    const std::string script = lt_test::script_path("lt_seeder.py").string();
    ASSERT_TRUE(seeder_.start({kPython, script, dir_.string(), kSeederSafetySeconds})) << "cannot start " << script;

    // A timeout and an empty line both become "", so one check covers both.
    const std::string line = seeder_.read_line(kSeederStartLimit).value_or("");
    ASSERT_FALSE(line.empty()) << "the seeder printed no ready line (script " << script << ")";
    const auto ready = lt_test::parse_ready_line(line);
    ASSERT_TRUE(ready) << "bad ready line: " << line;
    port_ = ready->port;
    info_hash_ = ready->info_hash;
    torrent_path_ = ready->torrent_path;
    ASSERT_TRUE(fs::exists(torrent_path_)) << "bad ready line: " << line;
  }

  fs::path dir_;
  fs::path torrent_path_;
  lt_test::ChildProcess seeder_;
};

TEST_F(LibtorrentSeeder, outgoing_connection_gets_handshakes_and_bitfield_then_disconnects_cleanly) {
  // The handler gets a sender for the channel whose receiver goes to the connection, which lets it
  // end the run from inside its own callbacks.
  auto [command_tx, command_rx] = core::unbounded_channel<PeerWriterCommand>();
  auto [have_tx, have_rx] = core::broadcast<std::uint32_t>(16);
  // Shared ownership keeps the recorded values readable after the connection has been moved into
  // the run.
  auto handler = std::make_shared<RecordingHandler>(command_tx);
  const auto ours = our_peer_id();
  WireConnection connection{timeouts(), seeder(), handler, PeerConnectionSettings{}, info_hash_, ours, core::Span{}};

  asio::io_context io;
  auto result = run_on_strand(io, run_outgoing_connection(std::move(connection), std::move(command_rx),
                                                          std::move(have_rx)));

  std::string seen;
  for (const auto& m : handler->messages) seen += " " + m;
  // The outer optional tells whether the run finished in time, and the Result inside it whether
  // the connection ended without an error.
  ASSERT_TRUE(result) << "not finished within " << kRunLimit.count() << " s; messages:" << seen;
  EXPECT_TRUE(*result) << result->error().chain_text() << "; messages:" << seen;

  EXPECT_TRUE(handler->connected);
  ASSERT_EQ(handler->handshakes, 1);
  EXPECT_EQ(handler->pstr, pp::kPstr);
  EXPECT_EQ(handler->info_hash, info_hash_.bytes);
  // Shows that the recorded id is the remote side's and not our own handed back.
  EXPECT_NE(handler->peer_id, ours.bytes);
  EXPECT_TRUE(handler->extension_protocol);
  EXPECT_TRUE(handler->reserved[pp::kExtensionProtocolByte] & pp::kExtensionProtocolBit);
  const auto client = core::decode_peer_client(core::HashId20{handler->peer_id});
  ASSERT_TRUE(client) << "the seeder's peer id is not Azureus-style";
  EXPECT_EQ(client->kind, core::PeerClientKind::Tag::LibTorrent) << client->debug_text();

  ASSERT_EQ(handler->extended_handshakes, 1);
  ASSERT_TRUE(handler->extension_ids.contains("ut_metadata"));
  // In the extension protocol an id of 0 marks an extension as disabled, so the name alone is not
  // enough.
  EXPECT_NE(handler->extension_ids.at("ut_metadata"), 0);
  EXPECT_EQ(handler->metadata_size, torrent_.info_bytes.size());

  ASSERT_TRUE(handler->bitfield) << "messages:" << seen;
  // Whole-string equality also checks the length and that the spare bits are clear.
  EXPECT_EQ(*handler->bitfield, full_bitfield());
  EXPECT_TRUE(handler->disconnect_sent);
}

PeerAddressStream ended_address_stream() {
  auto [tx, rx] = core::unbounded_channel<tcp::endpoint>();
  // `tx` is destroyed on return, so the stream has ended with no addresses in it. The explicit
  // move is needed because a structured binding is not moved implicitly by return.
  return std::move(rx);
}

TEST_F(LibtorrentSeeder, metainfo_is_read_from_the_seeder_given_only_the_info_hash) {
  asio::io_context io;
  // The address stream has already ended, so the seeder's address is the only one to try, and the
  // search cannot succeed through another peer.
  auto outcome = run_on_strand(io, read_metainfo_from_peers(our_peer_id(), info_hash_, {seeder()},
                                                            ended_address_stream(), timeouts(),
                                                            PeerConnectionSettings{}));
  ASSERT_TRUE(outcome) << "not finished within " << kRunLimit.count() << " s";
  auto* found = std::get_if<MetainfoSearchOutcome::Found>(&outcome->value);
  ASSERT_NE(found, nullptr) << "the seeder's address was exhausted without the metadata";
  EXPECT_TRUE(found->seen.contains(seeder()));

  const auto& fetched = found->metainfo;
  ASSERT_NE(fetched.info_bytes, nullptr);
  // Hashing the bytes here checks them against the info hash apart from any check made while
  // fetching. The comparisons below then cover the raw bytes and the fields parsed from them.
  EXPECT_EQ(sha1::sha1_of(*fetched.info_bytes), info_hash_.bytes);
  EXPECT_EQ(*fetched.info_bytes, torrent_.info_bytes);
  EXPECT_EQ(fetched.info->name, torrent_.meta.info.name);
  EXPECT_EQ(fetched.info->piece_length, torrent_.meta.info.piece_length);
  EXPECT_EQ(fetched.info->pieces, torrent_.meta.info.pieces);
}

}  // namespace
}  // namespace vezadivo
