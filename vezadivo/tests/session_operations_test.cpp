// The registry's look-ups and the removal of torrents with and without their files.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "live_test_support.hpp"
#include "session_test_support.hpp"
#include "vezadivo/session.hpp"
#include "vezadivo/session/operations.hpp"
#include "vezadivo/storage/filesystem/fs.hpp"
#include "vezadivo/torrent_state/mod.hpp"
#include "vezadivo_core/runtime.hpp"

namespace vezadivo {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets its own temporary folder, runtime and session, with DHT off and a JSON store
// under "store". Torrents are put straight into the session's registry instead of being added
// through the session, so a test decides their id, hash and folder. The coroutines under test are
// then run to their end on the runtime, and the checks read the registry and the disk afterwards.
class SessionOperationsTest : public ::testing::Test {
 protected:
  SessionOperationsTest() {
    SessionSettings settings;
    settings.dht_disabled = true;
    settings.persistence = PersistenceSetting{PersistenceSetting::JsonFolder{dir_.path() / "store"}};
    auto session = session_test::run_to_end(runtime_, new_session_boxed(SessionRuntime::of(runtime_), downloads(), std::move(settings)));
    EXPECT_TRUE(session) << session.error().chain_text();
    session_ = std::move(*session);
  }

  fs::path downloads() const { return dir_.path() / "downloads"; }

  // A registered torrent in the Error phase, whose files are the shape's, under `folder`.
  std::shared_ptr<TorrentController> register_torrent(std::size_t id, std::uint8_t hash_fill,
                                                      const live_test::TorrentShape& shape, const fs::path& folder) {
    // The two null-like arguments and the final false below mean no file selection and not paused.
    // The folder is taken as given, so a test can point a torrent at files it has written or at
    // nothing.
    auto common = std::make_shared<TorrentCommon>();
    common->id = id;
    common->info_hash = live_test::peer_id_of(hash_fill);
    common->options.storage.output_folder = folder;
    common->storage_factory = std::make_shared<FilesystemStorageFactory>();
    auto metadata = live_test::metadata_for(shape, live_test::content_of(shape));
    auto torrent = std::make_shared<TorrentController>(common, metadata, nullptr, std::nullopt, false);
    {
      // The state lock is released at the end of this block, before the registry lock is taken, so
      // the two are not held together here.
      std::unique_lock lock(torrent->state_mutex());
      torrent->locked_state().phase.value = TorrentPhase::Error{Error("stopped")};
    }
    std::unique_lock lock(session_->registry_mutex());
    session_->registry().emplace(id, torrent);
    return torrent;
  }

  // Writes one byte per file although the shape gives each a length of 100000, so the removal
  // tests depend on paths and not on sizes. The parent folders are made first because a stream
  // does not create them.
  static void write_files(const fs::path& folder, const live_test::TorrentShape& shape) {
    for (const auto& file : shape.files) {
      fs::path path = folder;
      for (const auto& part : file.path) path /= part;
      fs::create_directories(path.parent_path());
      std::ofstream(path) << "x";
    }
  }

  // Members are destroyed in reverse order: the session goes first, then the runtime it was built
  // on, then the folder that holds its store.
  test_support::TempDir dir_;
  core::Runtime runtime_{2, 2};
  std::shared_ptr<TorrentSession> session_;
};

// Three depths on purpose: "a/b/c.bin", "a/d.bin" and "e.bin". Emptying "a" takes the removal of
// "a/b" first, which is what the folder checks rely on.
const live_test::TorrentShape kNested = [] {
  live_test::TorrentShape shape;
  shape.files = {{{"a", "b", "c.bin"}, 100000}, {{"a", "d.bin"}, 100000}, {{"e.bin"}, 100000}};
  return shape;
}();

TEST_F(SessionOperationsTest, looks_torrents_up_by_id_and_by_info_hash) {
  auto torrent = register_torrent(3, 0x33, kNested, dir_.path() / "t");
  EXPECT_EQ(get_torrent(*session_, TorrentKey::id(3)), torrent);
  EXPECT_EQ(get_torrent(*session_, TorrentKey::info_hash(live_test::peer_id_of(0x33))), torrent);
  EXPECT_EQ(get_torrent(*session_, TorrentKey::id(4)), nullptr);
  // Differs from the registered hash in the lowest bit of the last byte, so a comparison that
  // stopped before byte 19 would wrongly find the torrent.
  auto other = live_test::peer_id_of(0x33);
  other.bytes[19] ^= 1;
  EXPECT_EQ(get_torrent(*session_, TorrentKey::info_hash(other)), nullptr);
  std::vector<std::size_t> seen;
  for_each_torrent(*session_, [&](std::size_t id, const auto&) { seen.push_back(id); });
  EXPECT_EQ(seen, std::vector<std::size_t>{3});
}

TEST_F(SessionOperationsTest, removal_of_an_unknown_torrent_fails_and_changes_nothing) {
  register_torrent(1, 0x11, kNested, dir_.path() / "t");
  // Both removals ask for file deletion and name a torrent that is not there. A hash fails with a
  // general message and an id with one that repeats the number, and the registered torrent must
  // survive both.
  auto by_hash = session_test::run_to_end(runtime_, delete_torrent(*session_, TorrentKey::info_hash(live_test::peer_id_of(0x99)), true));
  ASSERT_FALSE(by_hash);
  EXPECT_EQ(by_hash.error().chain_text(), "no such torrent in db");
  auto by_id = session_test::run_to_end(runtime_, delete_torrent(*session_, TorrentKey::id(42), true));
  ASSERT_FALSE(by_id);
  EXPECT_EQ(by_id.error().chain_text(), "torrent with id 42 did not exist");
  EXPECT_NE(get_torrent(*session_, TorrentKey::id(1)), nullptr);
}

TEST_F(SessionOperationsTest, removal_with_files_deletes_them_deepest_folder_first_and_keeps_foreign_ones) {
  const fs::path folder = dir_.path() / "t";
  write_files(folder, kNested);
  // This file is not in the shape. It keeps "a" from becoming empty, while "a/b" holds nothing but
  // "c.bin" and can go.
  std::ofstream(folder / "a" / "mine.txt") << "not the torrent's";
  register_torrent(1, 0x11, kNested, folder);
  auto removed = session_test::run_to_end(runtime_, delete_torrent(*session_, TorrentKey::id(1), true));
  ASSERT_TRUE(removed) << removed.error().chain_text();
  EXPECT_EQ(get_torrent(*session_, TorrentKey::id(1)), nullptr);
  EXPECT_FALSE(fs::exists(folder / "a" / "b"));
  EXPECT_FALSE(fs::exists(folder / "e.bin"));
  EXPECT_FALSE(fs::exists(folder / "a" / "d.bin"));
  // A folder with a file of someone else's stays, and so does the torrent's folder above it.
  EXPECT_TRUE(fs::exists(folder / "a" / "mine.txt"));
  EXPECT_TRUE(fs::exists(folder));
}

TEST_F(SessionOperationsTest, removal_empties_the_torrent_folder_but_never_the_download_folder) {
  // The first folder belongs to the torrent alone; the second is the session's download folder. Id
  // 1 can be registered again in the second pass because the first pass removed it.
  for (const fs::path& folder : {dir_.path() / "own", downloads()}) {
    SCOPED_TRACE(folder.string());
    write_files(folder, kNested);
    register_torrent(1, 0x11, kNested, folder);
    auto removed = session_test::run_to_end(runtime_, delete_torrent(*session_, TorrentKey::id(1), true));
    ASSERT_TRUE(removed) << removed.error().chain_text();
    EXPECT_FALSE(fs::exists(folder / "a"));
    // Expected to be false for "own" and true for the download folder, which stays even when it is
    // left empty.
    EXPECT_EQ(fs::exists(folder), folder == downloads());
  }
}

TEST_F(SessionOperationsTest, removal_creates_no_missing_file_and_follows_no_link_out_of_the_folder) {
  const fs::path folder = dir_.path() / "t";
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  // Through the link below, the torrent's "a/d.bin" would resolve to this file, so a removal that
  // followed links would delete it.
  std::ofstream(outside / "d.bin") << "keep me";
  fs::create_directories(folder);
  // The folder "a" is a link to a folder of someone else's; "e.bin" was never written.
  fs::create_directory_symlink(outside, folder / "a");
  register_torrent(1, 0x11, kNested, folder);
  auto removed = session_test::run_to_end(runtime_, delete_torrent(*session_, TorrentKey::id(1), true));
  // Removal succeeds although "e.bin" is missing and the other two paths run through a link.
  ASSERT_TRUE(removed) << removed.error().chain_text();
  EXPECT_TRUE(fs::exists(outside / "d.bin"));
  EXPECT_FALSE(fs::exists(folder / "e.bin"));
  // The link itself stays too; is_symlink looks at the entry without following it.
  EXPECT_TRUE(fs::is_symlink(folder / "a"));
}

TEST_F(SessionOperationsTest, removal_without_files_keeps_them_and_forgets_the_torrent) {
  const fs::path folder = dir_.path() / "t";
  write_files(folder, kNested);
  register_torrent(1, 0x11, kNested, folder);
  // Removes by info hash with the file flag off, so the look-up by id afterwards also shows that
  // both keys lead to the same registry entry.
  auto removed = session_test::run_to_end(runtime_, delete_torrent(*session_, TorrentKey::info_hash(live_test::peer_id_of(0x11)), false));
  ASSERT_TRUE(removed) << removed.error().chain_text();
  EXPECT_EQ(get_torrent(*session_, TorrentKey::id(1)), nullptr);
  EXPECT_TRUE(fs::exists(folder / "a" / "b" / "c.bin"));
  EXPECT_TRUE(fs::exists(folder / "e.bin"));
}

TEST(TrackerUrlText, keeps_utf8_and_drops_the_rest) {
  EXPECT_EQ(warn_unparsable_tracker_url("http://t.example/announce"), "http://t.example/announce");
  // The byte 0xff cannot occur in UTF-8, so there is no text to return. The escape ends at the
  // slash, which is not a hex digit.
  EXPECT_EQ(warn_unparsable_tracker_url("http://t\xff/announce"), std::nullopt);
}

}  // namespace
}  // namespace vezadivo
