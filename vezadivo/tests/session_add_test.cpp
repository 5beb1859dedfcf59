// Adding torrents to a session: created, existing, listed only, and the add's refusals.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "live_test_support.hpp"
#include "vezadivo/session.hpp"
#include "vezadivo/session/add.hpp"
#include "vezadivo/session/operations.hpp"
#include "vezadivo/torrent_state/mod.hpp"
#include "vezadivo_core/runtime.hpp"

namespace vezadivo {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// co_spawn's future wants a value it can make empty; a Result of an outcome has none.
template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

template <class T>
T run(core::Runtime& runtime, asio::awaitable<T> op) {
  auto future = asio::co_spawn(runtime.executor(), as_optional(std::move(op)), asio::use_future);
  EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
  return std::move(*future.get());
}

class SessionAddTest : public ::testing::Test {
 protected:
  SessionAddTest() {
    SessionSettings settings;
    settings.dht_disabled = true;
    settings.persistence = PersistenceSetting{PersistenceSetting::JsonFolder{dir_.path() / "store"}};
    auto session = run(runtime_, new_session_boxed(SessionRuntime::of(runtime_), dir_.path() / "downloads",
                                                   std::move(settings)));
    EXPECT_TRUE(session) << session.error().chain_text();
    session_ = std::move(*session);
  }

  // The runtime goes before the torrents' checks would end by themselves: let them end first.
  ~SessionAddTest() override {
    std::vector<std::shared_ptr<TorrentController>> torrents;
    for_each_torrent(*session_, [&](std::size_t, const auto& torrent) { torrents.push_back(torrent); });
    for (const auto& torrent : torrents) {
      EXPECT_TRUE(live_test::wait_for([&] { return torrent->phase_kind() != TorrentPhaseKind::Initializing; }));
      (void)torrent_pause(*torrent);
    }
  }

  // A metainfo of the default test shape, named "live"; one piece-hash byte varies it.
  static TorrentSource metainfo(char variant = 'a') {
    auto info = live_test::info_dict_bytes(live_test::TorrentShape{});
    info[info.size() - 2] = variant;
    return TorrentSource::metainfo(std::make_shared<const std::string>("d4:info" + info + "e"));
  }

  Result<AddOutcome> add(TorrentSource source, AddTorrentSettings settings = {}) {
    return run(runtime_, add_torrent(session_, std::move(source), std::move(settings)));
  }

  test_support::TempDir dir_;
  core::Runtime runtime_{2, 2};
  std::shared_ptr<TorrentSession> session_;
};

TEST_F(SessionAddTest, the_same_torrent_twice_is_the_existing_one) {
  AddTorrentSettings paused;
  paused.paused = true;
  auto first = add(metainfo(), std::move(paused));
  ASSERT_TRUE(first) << first.error().chain_text();
  const auto* created = std::get_if<AddOutcome::Created>(&first->value);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->id, 0u);
  EXPECT_EQ(created->torrent->common()->options.storage.output_folder, dir_.path() / "downloads" / "live");
  EXPECT_EQ(get_torrent(*session_, TorrentKey::id(0)), created->torrent);

  auto again = add(metainfo());
  ASSERT_TRUE(again) << again.error().chain_text();
  const auto* existing = std::get_if<AddOutcome::Existing>(&again->value);
  ASSERT_NE(existing, nullptr);
  EXPECT_EQ(existing->id, 0u);

  AddTorrentSettings elsewhere;
  elsewhere.sub_folder = "other";
  auto other = add(metainfo('b'), std::move(elsewhere));
  ASSERT_TRUE(other) << other.error().chain_text();
  ASSERT_NE(std::get_if<AddOutcome::Created>(&other->value), nullptr);
  EXPECT_EQ(std::get<AddOutcome::Created>(other->value).id, 1u);
}

TEST_F(SessionAddTest, list_only_registers_and_stores_nothing) {
  AddTorrentSettings settings;
  settings.list_only = true;
  auto listed = add(metainfo(), std::move(settings));
  ASSERT_TRUE(listed) << listed.error().chain_text();
  ASSERT_NE(std::get_if<AddOutcome::ListedOnly>(&listed->value), nullptr);
  EXPECT_EQ(session_->registry().size(), 0u);
  EXPECT_FALSE(fs::exists(dir_.path() / "store" / "session.json"));
}

TEST_F(SessionAddTest, refusals_leave_the_registry_as_it_was) {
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
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = add(metainfo('c'), std::move(c.settings));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain_text(), c.error);
    EXPECT_EQ(session_->registry().size(), 1u);
  }
}

}  // namespace
}  // namespace vezadivo
