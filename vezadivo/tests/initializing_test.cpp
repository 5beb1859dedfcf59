/*
 * Runs the initial check of a torrent over real files in a temporary folder and checks the
 * outcome, the calls made to the bitfield store, the log lines and the progress counter. Most
 * cases go through InitRig: a test puts content on disk, sets what RecordingStore holds or fails
 * with, builds an InitializingTorrent with make_init() and waits in check(). The check runs on the
 * rig's runtime while the test thread blocks on a future, so rig state has to be arranged before
 * the check starts and read after it ends. The last tests call the piece selection, sampling and
 * size formatting functions directly, without a rig.
 */
#include "vezadivo/torrent_state/initializing.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "live_test_support.hpp"
#include "storage_test_support.hpp"
#include "vezadivo/storage/filesystem/fs.hpp"
#include "vezadivo_core/capturing_sink.hpp"
#include "vezadivo_core/runtime.hpp"
#include "vezadivo_core/spawn_utils.hpp"
#include "vezadivo_sha1/sha1.hpp"

namespace vezadivo {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::Level;
using namespace std::chrono_literals;

constexpr std::uint32_t kPieceLength = 16384;
// 160000 bytes make nine full pieces of 16384 and a last one of 12544. The byte counts, file
// offsets and KiB texts expected below are worked out from these two constants and kFiles, so they
// have to change together.
constexpr std::uint64_t kTotal = 160000;
constexpr std::size_t kTorrentId = 7;

// Three files over ten pieces (two bitmap bytes, six spare bits). Piece 2 is shared by "one" and
// "two", piece 4 by "two" and "three".
const std::vector<live_test::ShapeFile> kFiles = {{{"a", "one"}, 40000}, {{"a", "two"}, 30000}, {{"three"}, 90000}};

// Bitmap bytes with the given bits set.
std::vector<std::uint8_t> bits(std::initializer_list<std::size_t> set, std::size_t bytes = 2) {
  // Bits run from the high end of each byte: bit 0 is 0x80 of byte 0, and bit 9 is 0x80 >> 1 =
  // 0x40 of byte 1. An index of bytes * 8 or more would write past the vector.
  std::vector<std::uint8_t> out(bytes);
  for (const std::size_t i : set) out[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  return out;
}
// Comes out as {0xff, 0xc0}: the low six bits of the second byte are spare and stay clear.
const std::vector<std::uint8_t> kAllPieces = bits({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});

// The order matters: PrintTo uses the value as an index into its name table.
enum class StoreOp { Load, Clear, Store };

// The key is kept along with the operation because the tests tell a call made by torrent id from
// one made by info hash.
struct StoreCall {
  StoreOp op;
  TorrentKey key;
  friend bool operator==(const StoreCall&, const StoreCall&) = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print calls when a comparison
// fails, so it has to stay in the namespace of StoreCall.
void PrintTo(const StoreCall& call, std::ostream* os) {
  static constexpr const char* kNames[] = {"Load", "Clear", "Store"};
  *os << kNames[static_cast<int>(call.op)] << "(" << call.key.debug_text() << ")";
}

// Keeps one bitfield in memory and records every call. Touched by the check only while the test
// waits for it.
class RecordingStore final : public HaveBitfieldStore {
 public:
  // The call is recorded before the outcome is chosen, so a failing load still shows up in calls.
  // With nothing stored the result is a success holding a null pointer, which is different from an
  // error and from a stored bitmap of zeros.
  asio::awaitable<Result<std::unique_ptr<HaveBitmap>>> load_have_bitfield(TorrentKey key) override {
    calls.push_back({StoreOp::Load, key});
    if (load_error) co_return fail(*load_error);
    if (!stored) co_return std::unique_ptr<HaveBitmap>();
    // The bitmap gets eight bits per stored byte, not the piece count. Two bytes therefore load as
    // 16 bits for ten pieces, and a test can hand over spare bits or a wrong length unchanged.
    co_return std::unique_ptr<HaveBitmap>(
        std::make_unique<InMemoryHaveBitmap>(BitVec::from_bytes(*stored, stored->size() * 8)));
  }
  // A failing clear leaves the old bitfield in place, so what a test finds in stored afterwards
  // comes from a later store call.
  asio::awaitable<Result<void>> clear_have_bitfield(TorrentKey key) override {
    calls.push_back({StoreOp::Clear, key});
    if (clear_error) co_return fail(*clear_error);
    stored.reset();
    co_return Result<void>{};
  }
  asio::awaitable<Result<std::unique_ptr<HaveBitmap>>> store_initial_check(TorrentKey key, BitVec bits) override {
    calls.push_back({StoreOp::Store, key});
    if (store_error) co_return fail(*store_error);
    // The bytes are copied out before bits is moved into the returned bitmap; the other way round
    // would read a moved-from object.
    stored.emplace(bits.bytes().begin(), bits.bytes().end());
    co_return std::unique_ptr<HaveBitmap>(std::make_unique<InMemoryHaveBitmap>(std::move(bits)));
  }

  // Absent means that no bitfield was saved. Tests set it before the check and read it afterwards
  // to see what was written back.
  std::optional<std::vector<std::uint8_t>> stored;
  std::optional<Error> load_error;
  std::optional<Error> clear_error;
  std::optional<Error> store_error;
  std::vector<StoreCall> calls;
};

// co_spawn's future wants a default-constructible result.
asio::awaitable<std::optional<Result<PausedTorrent>>> run_check(std::shared_ptr<InitializingTorrent> init,
                                                                core::CancellationToken stop) {
  co_return co_await initial_check(std::move(init), std::move(stop));
}

// A real torrent over generated content in a temporary folder, with its true piece hashes, an
// in-memory session holding a RecordingStore, and a one-worker runtime to run the check on.
class InitRig {
 public:
  // The argument goes into the blocking policy of the torrent, so that a test can run the check
  // with blocking sections on or off.
  explicit InitRig(bool blocking_sections = true) {
    // The sink is installed before anything else is built, at Trace level, so that events of all
    // the levels the tests look for are captured.
    core::set_log_sink(sink, Level::Trace);
    content.resize(kTotal);
    // A xorshift generator with a fixed seed gives the same content on each run. The state must
    // not be zero, since shifts and xors would then yield zeros forever.
    std::uint32_t x = 2463534242u;
    for (char& c : content) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    std::string hashes;
    for (std::uint64_t offset = 0; offset < kTotal; offset += kPieceLength) {
      // substr() stops at the end of the content, so the tenth piece is hashed over its 12544
      // bytes without padding.
      const auto digest = sha1::sha1_of(std::string_view(content).substr(offset, kPieceLength));
      hashes.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    }
    // The info dictionary is written by hand in bencode. For "one" the loop adds
    // d6:lengthi40000e4:pathl, the two path parts and "ee", which closes the path list and the
    // file dictionary. The "l" opened here is closed by the "e" in front of 4:name. Keys have to
    // stay in sorted order, as bencoding requires: files, name, piece length, pieces.
    std::string files = "l";
    for (const auto& file : kFiles) {
      files += fmt::format("d6:lengthi{}e4:pathl", file.length);
      for (const auto& part : file.path) files += live_test::bstr(part);
      files += "ee";
    }
    info_bytes = std::make_shared<const std::string>("d5:files" + files + "e4:name4:init" +
                                                     fmt::format("12:piece lengthi{}e", kPieceLength) + "6:pieces" +
                                                     live_test::bstr(hashes) + "e");
    auto info = core::info_dict_from_bytes(*info_bytes);
    EXPECT_TRUE(info) << info.error().chain_text();
    auto lengths = core::torrent_lengths_new(kTotal, kPieceLength);
    auto walk = core::iter_torrent_files(*info);
    auto file_list = core::next_file_details(*walk, *lengths);
    EXPECT_TRUE(file_list) << file_list.error().chain_text();
    metadata = std::make_shared<const ResolvedMetadata>(ResolvedMetadata{
        core::info_to_owned(*info, info_bytes), nullptr, info_bytes, *file_list, std::string("init"), *lengths});

    runtime = std::make_unique<core::Runtime>(1, 2);
    session = std::make_shared<live_test::FakeSession>(core::CancellationToken());
    session->set_have_bitfield_store(store);
    auto data = std::make_shared<TorrentCommon>();
    data->id = kTorrentId;
    // A fixed value, not the hash of info_bytes. by_hash() builds its expected key from the same
    // 0x42, so the two have to agree.
    data->info_hash = live_test::peer_id_of(0x42);
    data->options.storage = TorrentStorageOptions{dir.path(), true};
    // The case that resets the rig's own session pointer expects "session is dead", which relies
    // on this link not keeping the session alive.
    data->session = session;
    data->storage_factory = std::make_shared<FilesystemStorageFactory>();
    data->span = VEZADIVO_SPAN(Level::Error, "vezadivo::torrent_state", "torrent", core::Span(), core::field("id", 7));
    data->connection.blocking = BlockingSectionPolicy{blocking_sections, runtime->blocking_executor()};
    data->executor = runtime->executor();
    data->timer_executor = runtime->timer_executor();
    common = std::move(data);
  }
  ~InitRig() {
    // The runtime goes first, while the objects its coroutines may use still exist. Left to member
    // order, common, session and store would be destroyed before it. The log sink is removed only
    // afterwards, so work that is winding down still has it.
    runtime.reset();
    core::set_log_sink(nullptr);
  }
  InitRig(const InitRig&) = delete;
  InitRig& operator=(const InitRig&) = delete;

  [[nodiscard]] fs::path path_of(std::size_t file) const {
    return dir.path() / metadata->file_list[file].relative_filename;
  }
  // Cuts each file out of the one content string by its offset: file 1 gets the 30000 bytes from
  // 40000 on.
  void write_content() const {
    for (std::size_t i = 0; i < metadata->file_list.size(); ++i) {
      const auto& file = metadata->file_list[i];
      test_support::write_file(path_of(i), content.substr(file.offset, file.length));
    }
  }
  // Changes one byte on disk at the start of the piece.
  void corrupt_piece(std::uint32_t piece) const {
    // The file that holds the first byte of the piece is the one changed. Piece 6 starts at 98304,
    // which is byte 28304 of the third file. For the shared piece 2, at 32768, it is "one" that
    // changes, although "two" has part of that piece too.
    const std::uint64_t at = std::uint64_t{piece} * kPieceLength;
    for (std::size_t i = 0; i < metadata->file_list.size(); ++i) {
      const auto& file = metadata->file_list[i];
      if (at < file.offset || at >= file.offset + file.length) continue;
      // Opening for both reading and writing keeps the rest of the file, but does not create a
      // missing one, so write_content() has to run first.
      std::fstream out(path_of(i), std::ios::in | std::ios::out | std::ios::binary);
      out.seekp(static_cast<std::streamoff>(at - file.offset));
      // The complement of a byte differs from the byte itself, so the hash input changes whatever
      // the content is.
      out.put(static_cast<char>(~content[at]));
      return;
    }
  }

  // Each call makes a new storage backend over the same folder and metadata. The metadata is read
  // at this point, so a test that replaces it must do so before the call.
  [[nodiscard]] std::shared_ptr<InitializingTorrent> make_init(std::optional<std::vector<std::size_t>> only_files = {},
                                                               bool restarted_after_error = false) const {
    auto storage = FilesystemStorageFactory().create_filesystem_backend(common->options.storage, metadata->file_list);
    EXPECT_TRUE(storage) << storage.error().chain_text();
    return std::make_shared<InitializingTorrent>(std::move(only_files), std::move(*storage), common, metadata,
                                                 restarted_after_error);
  }

  // Starts the check on the runtime and blocks the test thread until it ends. The time limit turns
  // a hung check into a test failure with an error result instead of a stuck run.
  Result<PausedTorrent> check(const std::shared_ptr<InitializingTorrent>& init) const {
    auto done = asio::co_spawn(runtime->executor(), run_check(init, core::CancellationToken()), asio::use_future);
    if (done.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the initial check did not finish";
      return fail("timed out");
    }
    // The optional is there only to satisfy the future; run_check() returns a value on each normal
    // path, so it can be dereferenced. An exception from the coroutine would be rethrown by get().
    return std::move(*done.get());
  }

  // Matches the whole message as well as level and target, so the expected texts have to follow
  // any rewording of the log lines.
  [[nodiscard]] std::vector<core::CapturedEvent> logged(Level level, std::string_view message) const {
    std::vector<core::CapturedEvent> out;
    for (auto& event : sink->events()) {
      if (event.level == level && event.target == kInitializingTarget && event.message == message) {
        out.push_back(std::move(event));
      }
    }
    return out;
  }
  // The full check is recognised by the line it logs at its start. If that text changed, tests
  // expecting false would pass without proving anything.
  [[nodiscard]] bool full_check_ran() const {
    return !logged(Level::Info, "Doing initial checksum validation, this might take a while...").empty();
  }

  std::shared_ptr<core::CapturingSink> sink = std::make_shared<core::CapturingSink>();
  test_support::TempDir dir;
  std::string content;
  std::shared_ptr<const std::string> info_bytes;
  std::shared_ptr<const ResolvedMetadata> metadata;
  std::unique_ptr<core::Runtime> runtime;
  std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
  std::shared_ptr<live_test::FakeSession> session;
  std::shared_ptr<const TorrentCommon> common;
};

// A missing field gives a marker text, so a comparison fails with a readable message.
std::string field_of(const core::CapturedEvent& event, std::string_view name) {
  for (const auto& field : event.fields) {
    if (field.name == name) return field.value;
  }
  return "<absent>";
}

StoreCall by_hash(StoreOp op) { return {op, TorrentKey::info_hash(live_test::peer_id_of(0x42))}; }

// An accepted bitfield leads to a single Load, with no Clear or Store after it. The cases without
// content on disk claim no real piece, so nothing has to be hashed and the absent files do not
// matter. Spare bits must not count as data: {0x00, 0x3f} sets bits 10 to 15 and still has to give
// 0 bytes.
TEST(InitialCheck, accepts_a_stored_bitfield_that_passes_the_sample_check) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> stored;
    bool content_on_disk;  // without it, any piece hashed would mismatch
    std::uint64_t have_bytes;
    std::optional<std::uint64_t> progress;  // absent: depends on which spare bits were sampled
  };
  const std::vector<Case> cases = {
      {"every piece", kAllPieces, true, kTotal, kTotal},
      {"every piece and the spare bits", {0xff, 0xff}, true, kTotal, std::nullopt},
      {"nothing", {0x00, 0x00}, false, 0, 0},
      {"only spare bits", {0x00, 0x3f}, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InitRig rig;
    if (c.content_on_disk) rig.write_content();
    rig.store->stored = c.stored;
    auto init = rig.make_init();

    auto paused = rig.check(init);

    ASSERT_TRUE(paused) << paused.error().chain_text();
    EXPECT_FALSE(rig.full_check_ran());
    EXPECT_EQ(rig.store->calls, std::vector{by_hash(StoreOp::Load)});
    EXPECT_EQ(paused->chunks.have_bytes(), c.have_bytes);
    EXPECT_EQ(paused->chunks.needed_bytes(), kTotal - c.have_bytes);
    EXPECT_EQ(paused->chunks.selected_bytes(), kTotal);
    // Each verified piece counts for total / sampled bytes, in floating point.
    if (c.progress) {
      EXPECT_NEAR(static_cast<double>(init->checked_bytes.load()), static_cast<double>(*c.progress), 1.0);
    }
  }
}

TEST(InitialCheck, reports_its_results_and_hands_the_open_files_over) {
  InitRig rig;
  rig.write_content();
  // Five full pieces are 81920 bytes, or 80.00 KiB. That leaves 78080 needed, or 76.25 KiB, of the
  // 160000 selected, or 156.25 KiB.
  rig.store->stored = bits({0, 1, 2, 3, 4});
  auto paused = rig.check(rig.make_init());

  ASSERT_TRUE(paused) << paused.error().chain_text();
  const auto results = "Initial check results: have 80.00 KiB, needed 76.25 KiB, total selected 156.25 KiB";
  EXPECT_EQ(rig.logged(Level::Info, results).size(), 1u);
  std::string piece(kPieceLength, '\0');
  // Reading through the returned storage shows that the files were handed over in a usable state.
  // File 2 begins at 40000 + 30000 = 70000 in the content.
  auto read = paused->storage->storage_read_at(2, 0, std::span(reinterpret_cast<std::uint8_t*>(piece.data()), 100));
  ASSERT_TRUE(read) << read.error().chain_text();
  EXPECT_EQ(piece.substr(0, 100), rig.content.substr(70000, 100));
  EXPECT_EQ(paused->streams->next_id.load(), 0u);
}

// Ten pieces need two bytes, so one byte is too short and three are too long. The wrong length
// leads straight from Load to Store, without the Clear that follows corrupted data. The new
// bitfield overwrites the old one and lacks only piece 6.
TEST(InitialCheck, a_bitfield_of_the_wrong_length_gives_way_to_a_full_check) {
  for (const std::size_t length : {1u, 3u}) {
    SCOPED_TRACE(length);
    InitRig rig;
    rig.write_content();
    rig.corrupt_piece(6);
    rig.store->stored = std::vector<std::uint8_t>(length, 0xff);
    auto init = rig.make_init();

    auto paused = rig.check(init);

    ASSERT_TRUE(paused) << paused.error().chain_text();
    const auto warned =
        rig.logged(Level::Warn, "the bitfield loaded isn't of correct length, ignoring it, will do full check");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(field_of(warned[0], "actual"), std::to_string(length));
    EXPECT_EQ(field_of(warned[0], "expected"), "2");
    EXPECT_TRUE(rig.full_check_ran());
    EXPECT_EQ(rig.store->calls, (std::vector{by_hash(StoreOp::Load), by_hash(StoreOp::Store)}));
    EXPECT_EQ(rig.store->stored, bits({0, 1, 2, 3, 4, 5, 7, 8, 9}));
    EXPECT_EQ(paused->chunks.needed_bytes(), kPieceLength);
    // The corrupted piece counts as checked too: this is progress through the data, not the amount
    // found good.
    EXPECT_EQ(init->checked_bytes.load(), kTotal);
  }
}

// Piece 2 is the first claimed piece of "two", so every sample hashes it.
TEST(InitialCheck, a_corrupted_sampled_piece_clears_the_store_by_id_and_runs_a_full_check) {
  for (const bool clear_fails : {false, true}) {
    SCOPED_TRACE(clear_fails);
    InitRig rig;
    rig.write_content();
    rig.corrupt_piece(2);
    rig.store->stored = kAllPieces;
    // A failed clear is only logged as a warning. The full check still runs and its Store replaces
    // the bitfield that could not be cleared.
    if (clear_fails) rig.store->clear_error = Error("no such torrent");
    auto init = rig.make_init();

    auto paused = rig.check(init);

    ASSERT_TRUE(paused) << paused.error().chain_text();
    EXPECT_EQ(rig.logged(Level::Warn, "data corrupted, ignoring fastresume data").size(), 1u);
    EXPECT_EQ(rig.logged(Level::Warn, "error clearing bitfield").size(), clear_fails ? 1u : 0u);
    EXPECT_TRUE(rig.full_check_ran());
    // The keys differ on purpose in the expectation: the load and the store go by info hash, while
    // the clear after a failed sample goes by torrent id.
    EXPECT_EQ(rig.store->calls,
              (std::vector{by_hash(StoreOp::Load), StoreCall{StoreOp::Clear, TorrentKey::id(kTorrentId)},
                           by_hash(StoreOp::Store)}));
    EXPECT_EQ(rig.store->stored, bits({0, 1, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(paused->chunks.needed_bytes(), kPieceLength);
    // Piece 0 was verified before piece 2 failed: the full check starts counting from 0 again.
    EXPECT_EQ(init->checked_bytes.load(), kTotal);
  }
}

// After an error the saved bitfield is not consulted at all: it claims all ten pieces here, yet
// the corrupted piece 9 has to be found missing. The clear goes by info hash in this path, unlike
// the one after a failed sample, and its failure is again only a warning.
TEST(InitialCheck, a_restart_from_error_clears_the_store_by_info_hash_without_loading) {
  for (const bool clear_fails : {false, true}) {
    SCOPED_TRACE(clear_fails);
    InitRig rig(/*blocking_sections=*/false);
    rig.write_content();
    rig.corrupt_piece(9);
    rig.store->stored = kAllPieces;
    if (clear_fails) rig.store->clear_error = Error("disk gone");

    auto paused = rig.check(rig.make_init({}, /*restarted_after_error=*/true));

    ASSERT_TRUE(paused) << paused.error().chain_text();
    EXPECT_EQ(rig.store->calls, (std::vector{by_hash(StoreOp::Clear), by_hash(StoreOp::Store)}));
    const auto warned = rig.logged(Level::Warn, "error clearing bitfield");
    ASSERT_EQ(warned.size(), clear_fails ? 1u : 0u);
    if (clear_fails) {
      EXPECT_EQ(field_of(warned[0], "error"), "disk gone");
    }
    EXPECT_TRUE(rig.full_check_ran());
    EXPECT_EQ(rig.store->stored, bits({0, 1, 2, 3, 4, 5, 6, 7, 8}));
  }
}

// In contrast to a failed clear, a failed load or store ends the check with an error. The expected
// text is the context followed by the cause.
TEST(InitialCheck, failures_end_the_check) {
  struct Case {
    const char* name;
    void (*arrange)(InitRig&);
    const char* error;
  };
  const std::vector<Case> cases = {
      {"session gone", [](InitRig& rig) { rig.session.reset(); }, "session is dead"},
      {"load fails", [](InitRig& rig) { rig.store->load_error = Error("unreadable"); },
       "error loading have_pieces: unreadable"},
      {"store fails", [](InitRig& rig) { rig.store->store_error = Error("disk full"); },
       "error storing initial check bitfield: disk full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InitRig rig;
    rig.write_content();
    auto init = rig.make_init();
    // Runs after make_init(), so the torrent is already built when the session goes away or the
    // store is set to fail.
    c.arrange(rig);

    auto paused = rig.check(init);

    ASSERT_FALSE(paused);
    EXPECT_EQ(paused.error().chain_text(), c.error);
  }
}

// One file declaring 1 TiB of zeros in pieces of 16 MiB: every piece matches the empty file on
// disk, and hashing them all takes many minutes.
std::shared_ptr<const ResolvedMetadata> huge_zero_torrent() {
  constexpr std::uint32_t kHugePiece = 16u << 20;
  constexpr std::uint64_t kHugeTotal = std::uint64_t{1} << 40;
  // One buffer of 16 MiB is hashed once and its digest repeated for the 2^40 / 2^24 = 65536
  // pieces, so the metadata is cheap to build although the torrent is huge.
  const auto zero_piece = sha1::sha1_of(std::string(kHugePiece, '\0'));
  std::string hashes;
  for (std::uint64_t i = 0; i < kHugeTotal / kHugePiece; ++i) {
    hashes.append(reinterpret_cast<const char*>(zero_piece.data()), zero_piece.size());
  }
  auto bytes = std::make_shared<const std::string>(
      fmt::format("d6:lengthi{}e4:name4:huge12:piece lengthi{}e6:pieces", kHugeTotal, kHugePiece) +
      live_test::bstr(hashes) + "e");
  auto info = core::info_dict_from_bytes(*bytes);
  EXPECT_TRUE(info) << info.error().chain_text();
  auto built = build_torrent_metadata(core::info_to_owned(*info, bytes), nullptr, bytes);
  EXPECT_TRUE(built) << built.error().chain_text();
  return std::make_shared<const ResolvedMetadata>(std::move(*built));
}

TEST(InitialCheck, a_fired_token_ends_a_long_check_at_its_next_piece) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> stored;
  };
  const std::vector<Case> cases = {
      {"full check", std::nullopt},
      {"sample check of a stored bitfield", std::vector<std::uint8_t>(8192, 0xff)},
  };
  const auto metadata = huge_zero_torrent();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InitRig rig;
    // The huge metadata has to be in place before make_init() hands it to the torrent.
    rig.metadata = metadata;
    rig.store->stored = c.stored;
    auto init = rig.make_init();
    core::CancellationToken stop;
    // Spawned directly instead of through check(), because the test needs its own token and has to
    // act while the check is running.
    auto done = asio::co_spawn(rig.runtime->executor(), run_check(init, stop), asio::use_future);
    // A counter above zero shows that at least one piece was processed, so the stop arrives in the
    // middle of the work and not before it.
    ASSERT_TRUE(live_test::wait_for([&] { return init->checked_bytes.load() > 0; }, 5s)) << "the check runs";

    stop.cancel();

    ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "the check goes on after its stop";
    const auto checked = std::move(*done.get());
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().is<core::CancelledError>());
    EXPECT_EQ(checked.error().chain_text(), "cancelled");
    // A single Load also means that no Clear was made: stopping during the sample check must not
    // be taken for corrupted data, or a good bitfield would be lost.
    EXPECT_EQ(rig.store->calls, std::vector{by_hash(StoreOp::Load)}) << "nothing is stored";
    EXPECT_LT(init->checked_bytes.load(), metadata->lengths.total_length());
  }
}

// Files 0 and 2 start at 100 bytes and have to stay that way, although they share pieces 2 and 4
// with the selected file. File 1 does not exist beforehand and ends up at its full 30000 bytes.
TEST(InitialCheck, one_selected_file_gets_its_length_and_the_others_keep_theirs) {
  InitRig rig;
  test_support::write_file(rig.path_of(0), rig.content.substr(0, 100));
  test_support::write_file(rig.path_of(2), rig.content.substr(70000, 100));

  auto paused = rig.check(rig.make_init(std::vector<std::size_t>{1}));

  ASSERT_TRUE(paused) << paused.error().chain_text();
  EXPECT_EQ(paused->chunks.selected_pieces(), BitVec::from_bytes(bits({2, 3, 4}), 10));
  // Selection counts whole pieces: 3 * 16384 = 49152 bytes for a file of 30000.
  EXPECT_EQ(paused->chunks.selected_bytes(), 3 * kPieceLength);
  EXPECT_EQ(fs::file_size(rig.path_of(0)), 100u);
  EXPECT_EQ(fs::file_size(rig.path_of(1)), 30000u);
  EXPECT_EQ(fs::file_size(rig.path_of(2)), 100u);
}

// Records length changes; fails them for one file.
class LengthRecorder final : public StorageBackend {
 public:
  Result<void> storage_init(const TorrentStorageOptions&, std::span<const core::FileDetails>) override { return {}; }
  Result<std::size_t> storage_read_at(std::size_t, std::uint64_t, std::span<std::uint8_t>) override { return 0; }
  Result<void> storage_write_all_at(std::size_t, std::uint64_t, std::span<const std::uint8_t>) override { return {}; }
  Result<void> storage_delete_file(const fs::path&) override { return {}; }
  Result<void> storage_remove_dir_if_empty(const fs::path&) override { return {}; }
  Result<void> storage_set_file_length(std::size_t file, std::uint64_t length) override {
    // The attempt is recorded before the failure is returned, so set lists tried lengths, not
    // successful ones.
    set.emplace_back(file, length);
    if (file == failing_file) return fail("read-only file system");
    return {};
  }
  Result<std::unique_ptr<StorageBackend>> storage_take() override { return fail("not here"); }
  Result<void> on_piece_completed(std::uint32_t) override { return {}; }

  std::size_t failing_file = 0;
  std::vector<std::pair<std::size_t, std::uint64_t>> set;
};

TEST(InitialCheck, file_lengths_skip_padding_and_go_on_after_a_failure) {
  InitRig rig;
  // A copy of the rig's metadata, since that one is const and a file has to be marked as padding.
  auto metadata = std::make_shared<ResolvedMetadata>(*rig.metadata);
  metadata->file_list[1].attributes.padding = true;
  auto storage = std::make_unique<LengthRecorder>();
  // Taken before the storage is moved into init, which owns the recorder from then on. The
  // reference is valid as long as init lives.
  LengthRecorder& recorder = *storage;
  InitializingTorrent init(std::nullopt, std::move(storage), rig.common, metadata, false);

  // The call succeeds although the first file fails: file 0 is tried and fails, file 1 is skipped
  // as padding, and file 2 still gets its length.
  ASSERT_TRUE(set_file_lengths(init, core::CancellationToken()));

  EXPECT_EQ(recorder.set, (std::vector<std::pair<std::size_t, std::uint64_t>>{{0, 40000}, {2, 90000}}));
  const auto events = rig.sink->events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const core::CapturedEvent& e) {
                            return e.level == Level::Warn &&
                                   e.message.starts_with("Error setting length for file \"a/one\" to 40000: ") &&
                                   e.message.find("read-only file system") != std::string::npos;
                          }),
            1);
}

// The result is sized in whole bytes, 16 bits for ten pieces, with the spare bits clear. No list
// at all selects everything, while an empty list selects nothing. With files 0 and 2 only piece 3
// drops out, because it is the one piece that lies wholly inside "two".
TEST(InitialCheckSelection, selects_the_pieces_of_the_selected_files) {
  auto lengths = *core::torrent_lengths_new(kTotal, kPieceLength);
  auto files = test_support::file_details({{"one", 40000}, {"two", 30000}, {"three", 90000}, {"bogus", 0}});
  for (auto& file : files) file.piece_range = lengths.pieces_for_byte_range(file.offset, file.length);
  files[3].piece_range = {12, 20};  // past the bitmap: never selected

  struct Case {
    std::optional<std::vector<std::size_t>> only;
    std::vector<std::uint8_t> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, kAllPieces},
      {std::vector<std::size_t>{0}, bits({0, 1, 2})},
      {std::vector<std::size_t>{1}, bits({2, 3, 4})},
      {std::vector<std::size_t>{0, 2}, bits({0, 1, 2, 4, 5, 6, 7, 8, 9})},
      {std::vector<std::size_t>{3}, bits({})},
      {std::vector<std::size_t>{}, bits({})},
  };
  for (const Case& c : cases) {
    const BitVec selected = compute_selected_pieces(lengths, c.only, files);
    EXPECT_EQ(selected.size(), 16u);
    EXPECT_EQ(std::vector(selected.bytes().begin(), selected.bytes().end()), c.expected)
        << testing::PrintToString(c.only);
  }
}

// One file over `pieces` pieces, every one claimed.
struct OneFile {
  // The piece range excludes its end, so {0, pieces} covers all of them, matching the bits set in
  // have.
  explicit OneFile(std::uint32_t pieces) : have(pieces) {
    have.set_range(0, pieces, true);
    file.length = std::uint64_t{pieces} * kPieceLength;
    file.piece_range = {0, pieces};
  }
  BitVec have;
  core::FileDetails file;
};

TEST(InitialCheckSampling, always_picks_the_first_claimed_piece_of_each_file_and_only_claimed_ones) {
  auto lengths = *core::torrent_lengths_new(kTotal, kPieceLength);
  auto files = test_support::file_details({{"one", 40000}, {"two", 30000}, {"three", 90000}});
  for (auto& file : files) file.piece_range = lengths.pieces_for_byte_range(file.offset, file.length);
  // With ranges 0 to 2, 2 to 4 and 4 to 9, the first claimed pieces are 1, 3 and 7. Piece 8 may or
  // may not be picked, and bit 13 is a spare bit that belongs to no file. The choice is random,
  // hence the repeated trials.
  const BitVec have = BitVec::from_bytes(bits({1, 3, 7, 8, 13}), 16);
  std::mt19937_64 rng(1);
  for (int trial = 0; trial < 200; ++trial) {
    const BitVec picked = pick_pieces_to_sample(have.view(), files, rng);
    for (const std::size_t first_claimed : {1, 3, 7}) EXPECT_TRUE(picked.get(first_claimed));
    for (std::size_t i = 0; i < 16; ++i) {
      if (picked.get(i)) {
        EXPECT_TRUE(have.get(i)) << i;
      }
    }
  }
}

// Past the first claimed piece, the k-th shuffled candidate is kept with probability 1 / min(k, 50).
TEST(InitialCheckSampling, keeps_an_expected_number_of_candidates_uniformly) {
  std::mt19937_64 rng(12345);
  {
    // 1000 candidates: 1 + H(49) + 951/50 = 24.50 expected picks.
    const OneFile torrent(1001);
    double picks = 0;
    constexpr int kTrials = 400;
    for (int trial = 0; trial < kTrials; ++trial) {
      picks += static_cast<double>(pick_pieces_to_sample(torrent.have.view(), {&torrent.file, 1}, rng).count_ones());
    }
    // The count of a single trial spreads by about 4.6, so the mean of 400 trials spreads by about
    // 0.23, and 1.2 is some five times that.
    EXPECT_NEAR(picks / kTrials, 24.50, 1.2);
  }
  {
    // 60 candidates: each is picked with probability (H(49) + 11/50) / 60 = 0.0783.
    const OneFile torrent(61);
    std::vector<int> counts(61);
    constexpr int kTrials = 20000;
    for (int trial = 0; trial < kTrials; ++trial) {
      const BitVec picked = pick_pieces_to_sample(torrent.have.view(), {&torrent.file, 1}, rng);
      for (std::size_t i = 0; i < 61; ++i) counts[i] += picked.get(i) ? 1 : 0;
    }
    EXPECT_EQ(counts[0], kTrials);
    // Each count should be near 1566, give or take 235, while chance moves it by about 38. A
    // sampler that favoured early pieces would fall outside for some index.
    for (std::size_t i = 1; i < 61; ++i) EXPECT_NEAR(counts[i], 0.0783 * kTrials, 0.15 * 0.0783 * kTrials) << i;
  }
}

// Values below 1024 are printed without decimals. 1048575 bytes are 1023.999 KiB, which two
// decimals would round to 1024.00, so the expected text moves on to 1.00 MiB. The largest 64-bit
// value checks that the top unit is reached without overflow.
TEST(InitialCheckSizes, human_bytes_uses_binary_prefixes) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {(1u << 20) - 1, "1.00 MiB"},
      {std::uint64_t{3} << 29, "1.50 GiB"},
      {~std::uint64_t{0}, "16.00 EiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(human_bytes(bytes), text) << bytes;
}

}  // namespace
}  // namespace vezadivo
