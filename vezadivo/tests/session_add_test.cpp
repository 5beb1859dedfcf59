// Adding torrents to a session: created, existing, listed only, and the add's refusals.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "live_test_support.hpp"
#include "session_test_support.hpp"
#include "vezadivo/session.hpp"
#include "vezadivo/session/add.hpp"
#include "vezadivo/session/operations.hpp"
#include "vezadivo/session/restore.hpp"
#include "vezadivo_core/capturing_sink.hpp"
#include "vezadivo_core/magnet.hpp"
#include "vezadivo/torrent_state/mod.hpp"
#include "vezadivo_core/runtime.hpp"

namespace vezadivo {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a real session over two folders in a temporary directory, "store" for the JSON store and
// "downloads" for the data. The constructor calls start(), tests go through add(), and restart()
// settles, drops and rebuilds the session on the same folders. Members are destroyed in reverse
// order: the session goes first, then the runtime its tasks run on, then the directory.
class SessionAddTest : public ::testing::Test {
 protected:
  SessionAddTest() { start(); }

  // The runtime goes before the torrents' checks would end by themselves: let them end first.
  ~SessionAddTest() override { settle(); }

  // ASSERT_TRUE returns from the function it stands in, so this is a void method and not the
  // constructor's body. A failed start leaves session_ empty, which settle() accepts.
  void start() {
    SessionSettings settings;
    // With the DHT off, a torrent finds peers through trackers or given addresses alone; the test
    // of the lost metainfo file depends on this to get its error.
    settings.dht_disabled = true;
    // The store's place does not change between calls, so a second start() reads what the first
    // session wrote.
    settings.persistence = PersistenceSetting{PersistenceSetting::JsonFolder{dir_.path() / "store"}};
    auto session = session_test::run_to_end(runtime_, new_session_boxed(SessionRuntime::of(runtime_), dir_.path() / "downloads",
                                                   std::move(settings)));
    ASSERT_TRUE(session) << session.error().chain_text();
    session_ = std::move(*session);
  }

  void settle() {
    // Empty after a failed start, or when a test has let go of the session itself.
    if (!session_) return;
    std::vector<std::shared_ptr<TorrentController>> torrents;
    // The torrents are copied out first, so the waits and pauses below run after the walk over the
    // registry has ended.
    for_each_torrent(*session_, [&](std::size_t, const auto& torrent) { torrents.push_back(torrent); });
    for (const auto& torrent : torrents) {
      // The initial check has to end by itself before the pause; a torrent added as paused leaves
      // this phase too.
      EXPECT_TRUE(live_test::wait_for([&] { return torrent->phase_kind() != TorrentPhaseKind::Initializing; }));
      // A live torrent's tasks hold it until they have seen the pause; a runtime torn down before that
      // would leave them parked in our channels.
      const std::weak_ptr<LiveTorrent> live = live_torrent_if_live(*torrent);
      (void)torrent_pause(*torrent);
      // For a torrent that was not live the weak pointer is empty from the start, so this holds at
      // once.
      EXPECT_TRUE(live_test::wait_for([&] { return live.expired(); }));
    }
  }

  // The process ends and starts again on the same folders.
  void restart() {
    // Has to come before the reset, since it finds the torrents through session_.
    settle();
    // The old session is let go before start() opens the same store and download folders again.
    session_.reset();
    start();
  }

  // A metainfo of the default test shape, named "live"; one piece-hash byte varies it.
  static TorrentSource metainfo(char variant = 'a') {
    // The dict is bencoded, so its last byte is the closing 'e' and the one before it, at size() -
    // 2, ends the piece hashes. Changing that byte keeps name and length but gives another info
    // hash: 'a' and 'b' are two torrents that share the default folder "live".
    auto info = live_test::info_dict_bytes(live_test::TorrentShape{});
    info[info.size() - 2] = variant;
    return TorrentSource::metainfo(std::make_shared<const std::string>("d4:info" + info + "e"));
  }

  // Blocks the test's thread until the add has finished on the runtime. Created means the torrent
  // is registered, not that its check is over; tests that need a phase wait for it.
  Result<AddOutcome> add(TorrentSource source, AddTorrentSettings settings = {}) {
    return session_test::run_to_end(runtime_, add_torrent(session_, std::move(source), std::move(settings)));
  }

  test_support::TempDir dir_;
  core::Runtime runtime_{2, 2};
  std::shared_ptr<TorrentSession> session_;
};

TEST_F(SessionAddTest, the_same_torrent_twice_is_the_existing_one) {
  AddTorrentSettings paused;
  // A paused torrent stays put while the same metainfo is added again.
  paused.paused = true;
  auto first = add(metainfo(), std::move(paused));
  ASSERT_TRUE(first) << first.error().chain_text();
  const auto* created = std::get_if<AddOutcome::Created>(&first->value);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->id, 0u);
  // No folder was given, so the torrent's own name, "live", is appended to the session's download
  // folder.
  EXPECT_EQ(created->torrent->common()->options.storage.output_folder, dir_.path() / "downloads" / "live");
  EXPECT_EQ(get_torrent(*session_, TorrentKey::id(0)), created->torrent);

  // The settings differ from the first add, but the info hash is the same, and that decides: the
  // answer is the existing torrent under id 0.
  auto again = add(metainfo());
  ASSERT_TRUE(again) << again.error().chain_text();
  const auto* existing = std::get_if<AddOutcome::Existing>(&again->value);
  ASSERT_NE(existing, nullptr);
  EXPECT_EQ(existing->id, 0u);

  AddTorrentSettings elsewhere;
  // Variant 'b' is named "live" as well; a folder of its own keeps its files apart from the first
  // torrent's.
  elsewhere.sub_folder = "other";
  auto other = add(metainfo('b'), std::move(elsewhere));
  ASSERT_TRUE(other) << other.error().chain_text();
  ASSERT_NE(std::get_if<AddOutcome::Created>(&other->value), nullptr);
  // The next id is 1, so the repeated add in between used up none.
  EXPECT_EQ(std::get<AddOutcome::Created>(other->value).id, 1u);
}

// A torrent's tracker stream runs until the session's end; it must not be what keeps the session alive.
TEST_F(SessionAddTest, a_session_with_an_announcing_torrent_ends_when_its_owner_lets_go) {
  AddTorrentSettings settings;
  // A tracker on loopback keeps the announces on this machine. What matters is that a tracker
  // stream exists, not that it gets an answer.
  settings.trackers = std::vector<std::string>{"http://127.0.0.1:1/announce"};
  // Declared outside the block, which drops the strong pointers in `added` and `torrent` at its
  // end. One of them left over would keep the torrent alive and spoil the check.
  std::weak_ptr<LiveTorrent> live;
  {
    auto added = add(metainfo(), std::move(settings));
    ASSERT_TRUE(added) << added.error().chain_text();
    const auto torrent = std::get<AddOutcome::Created>(added->value).torrent;
    ASSERT_TRUE(live_test::wait_for([&] { return torrent->phase_kind() == TorrentPhaseKind::Live; }));
    live = live_torrent_if_live(*torrent);
  }
  const std::weak_ptr<TorrentSession> session = session_;
  // The tracker stream holds the HTTP client until its monitors and its own loop have ended.
  const std::weak_ptr<core::HttpClient> client = session_->http_client();
  // The fixture's pointer is the owner meant here. The three weak pointers must then expire
  // without a pause or a cancel, and the destructor's settle() finds no session to work on.
  session_.reset();
  EXPECT_TRUE(live_test::wait_for([&] { return session.expired() && live.expired() && client.expired(); }));
}

TEST_F(SessionAddTest, list_only_registers_and_stores_nothing) {
  AddTorrentSettings settings;
  settings.list_only = true;
  auto listed = add(metainfo(), std::move(settings));
  ASSERT_TRUE(listed) << listed.error().chain_text();
  ASSERT_NE(std::get_if<AddOutcome::ListedOnly>(&listed->value), nullptr);
  EXPECT_EQ(session_->registry().size(), 0u);
  // The store's file has not even been created, as no torrent was ever stored in this session.
  EXPECT_FALSE(fs::exists(dir_.path() / "store" / "session.json"));
}

TEST_F(SessionAddTest, refusals_leave_the_registry_as_it_was) {
  // Takes id 0, the one the first case below asks for.
  ASSERT_TRUE(add(metainfo()));
  struct Case {
    std::string name;
    AddTorrentSettings settings;
    std::string error;
  };
  std::vector<Case> cases;
  {
    Case c{"preferred id of another torrent", {}, "torrent id 0 is already taken by another torrent"};
    c.settings.preferred_id = 0;
    cases.push_back(std::move(c));
  }
  {
    Case c{"two folders", {}, "you can't provide both output_folder and sub_folder"};
    c.settings.output_folder = (dir_.path() / "x").string();
    c.settings.sub_folder = "y";
    cases.push_back(std::move(c));
  }
  // Not const, because the settings are moved into the add. Variant 'c' has an info hash not yet
  // registered, so neither case can end as Existing before its refusal.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = add(metainfo('c'), std::move(c.settings));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain_text(), c.error);
    // Still the one torrent from the start of the test, after each refusal.
    EXPECT_EQ(session_->registry().size(), 1u);
  }
}

TEST_F(SessionAddTest, a_new_session_restores_every_stored_torrent_as_it_was) {
  AddTorrentSettings paused;
  paused.paused = true;
  // The two torrents differ in paused state and folder, so a restore that mixes them up or falls
  // back to defaults shows.
  ASSERT_TRUE(add(metainfo('a'), std::move(paused)));
  AddTorrentSettings elsewhere;
  elsewhere.sub_folder = "other";
  ASSERT_TRUE(add(metainfo('b'), std::move(elsewhere)));
  // Copied as a value before the restart; no pointer to the old session's torrent is kept.
  const auto first_folder = get_torrent(*session_, TorrentKey::id(0))->common()->options.storage.output_folder;

  restart();
  ASSERT_EQ(session_->registry().size(), 2u);
  // The ids come back from the store too: 0 is still the paused torrent and 1 the running one.
  auto first = get_torrent(*session_, TorrentKey::id(0));
  auto second = get_torrent(*session_, TorrentKey::id(1));
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->paused_intention());
  EXPECT_FALSE(second->paused_intention());
  EXPECT_EQ(first->common()->options.storage.output_folder, first_folder);
  // The add did not ask for this. A restored torrent gets it because its files are already in the
  // folder.
  EXPECT_TRUE(first->common()->options.storage.allow_overwrite);
}

TEST_F(SessionAddTest, a_torrent_the_store_refuses_is_taken_out_of_the_registry_again) {
  AddTorrentSettings settings;
  // The store accepts torrents on the filesystem storage factory and refuses this one, which makes
  // the add fail after its metainfo was found good.
  settings.storage_factory = std::make_unique<live_test::ProbedFactory>(std::make_shared<live_test::StorageProbe>());
  auto refused = add(metainfo(), std::move(settings));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(), "storages other than FilesystemStorageFactory are not supported");
  EXPECT_EQ(session_->registry().size(), 0u);
}

TEST_F(SessionAddTest, pause_and_resume_are_written_to_the_store) {
  auto added = add(metainfo());
  ASSERT_TRUE(added) << added.error().chain_text();
  auto torrent = std::get<AddOutcome::Created>(added->value).torrent;
  // The add returns while the initial check may still run, and the pause below is meant for a live
  // torrent.
  ASSERT_TRUE(live_test::wait_for([&] { return torrent->phase_kind() == TorrentPhaseKind::Live; }));
  auto paused = session_test::run_to_end(runtime_, pause_registered_torrent(*session_, torrent));
  ASSERT_TRUE(paused) << paused.error().chain_text();
  // One torrent is stored, so a plain search of the whole file cannot hit another's entry. The
  // file is read right after the pause returns: it must be written by then.
  EXPECT_NE(test_support::read_file(dir_.path() / "store" / "session.json").find("\"is_paused\":true"), std::string::npos);
  // A second pause is an error, not a silent success.
  auto again = session_test::run_to_end(runtime_, pause_registered_torrent(*session_, torrent));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().chain_text(), "torrent is already paused");

  auto resumed = session_test::run_to_end(runtime_, unpause_torrent(session_, torrent));
  ASSERT_TRUE(resumed) << resumed.error().chain_text();
  // No wait is needed here: the torrent is live again when the operation returns.
  EXPECT_EQ(torrent->phase_kind(), TorrentPhaseKind::Live);
  EXPECT_NE(test_support::read_file(dir_.path() / "store" / "session.json").find("\"is_paused\":false"), std::string::npos);
  auto live_again = session_test::run_to_end(runtime_, unpause_torrent(session_, torrent));
  ASSERT_FALSE(live_again);
  EXPECT_EQ(live_again.error().chain_text(), "torrent is already live");
}

TEST_F(SessionAddTest, a_stored_torrent_without_its_metainfo_file_never_holds_up_the_start) {
  ASSERT_TRUE(add(metainfo('a')));
  // The lambda builds the settings in place; the sub-folder keeps the two torrents named "live"
  // apart.
  ASSERT_TRUE(add(metainfo('b'), [] {
    AddTorrentSettings s;
    s.sub_folder = "other";
    return s;
  }()));
  // Read while the torrent is registered, as the metainfo file in the store is named after this
  // hash in hex.
  const auto lost = get_torrent(*session_, TorrentKey::id(1))->info_hash();
  // The entry in session.json stays, so the next start knows the torrent but has no metainfo for
  // it.
  ASSERT_TRUE(fs::remove(dir_.path() / "store" / (core::hash_id_hex(lost) + ".torrent")));
  auto logs = std::make_shared<core::CapturingSink>();
  // Installed before the restart, since the failing add runs in the background and may log at any
  // time from then on.
  core::set_log_sink(logs, core::Level::Error);

  restart();
  // The one with its metainfo is back at once; the other goes to find peers on its own, and with no
  // source of peers in this session its add fails and is logged.
  EXPECT_NE(get_torrent(*session_, TorrentKey::id(0)), nullptr);
  // The message marks the end of the background add, so the registry check after it does not race
  // with that add.
  EXPECT_TRUE(logs->wait_until([](const std::vector<core::CapturedEvent>& events) {
    for (const auto& event : events) {
      if (event.message == "error adding torrent to session: no known way to resolve peers (no DHT, no trackers, "
                           "no initial_peers)") {
        return true;
      }
    }
    return false;
  }));
  core::set_log_sink(nullptr);
  EXPECT_EQ(get_torrent(*session_, TorrentKey::id(1)), nullptr);
}

// Calls the conversion directly on a hand-made entry, with no stored metainfo, and parses the
// resulting link again to see that hash, trackers and file selection survive the trip.
TEST_F(SessionAddTest, a_stored_torrent_without_metainfo_comes_back_as_a_magnet_link) {
  SerializedTorrent stored;
  stored.info_hash = live_test::peer_id_of(0x5a);
  stored.trackers = {"http://127.0.0.1:1/announce"};
  stored.output_folder = "/data/t";
  stored.only_files = std::vector<std::size_t>{1, 2};
  auto request = stored_to_add_request(stored);
  ASSERT_TRUE(request) << request.error().chain_text();
  const auto* link = std::get_if<TorrentSource::Link>(&request->first.value);
  ASSERT_NE(link, nullptr);
  auto parsed = core::parse_magnet_link(link->text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->info_hash_v1, stored.info_hash);
  EXPECT_EQ(parsed->trackers, std::vector<std::string>{"http://127.0.0.1:1/announce"});
  EXPECT_EQ(parsed->selected_files, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(request->second.output_folder, "/data/t");
  EXPECT_TRUE(request->second.allow_overwrite);

  // The byte 0xff occurs in no valid UTF-8 text, so the path is refused and the whole request
  // fails.
  stored.output_folder = std::string("/data/\xff");
  auto broken = stored_to_add_request(stored);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().chain_text(), "broken path");
}

}  // namespace
}  // namespace vezadivo
