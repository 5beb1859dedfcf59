// The torrent controller: its phase transitions, status snapshots, initialization runs under the
// session's check permits, fatal errors of the live torrent, and the external peer feed.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <shared_mutex>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "live_test_support.hpp"
#include "net_test_support.hpp"
#include "vezadivo/torrent_state/mod.hpp"
#include "vezadivo_sha1/sha1.hpp"

namespace vezadivo {
namespace {

namespace asio = boost::asio;
using namespace live_test;
using core::Level;

constexpr std::string_view kInitSpan = "initialize_and_start";

// The have-bitfield store, recording its calls, keeping what was stored, and holding the first
// step of a check (load, or clear after an error) back for the torrents a test names.
class GatedStore final : public HaveBitfieldStore {
 public:
  asio::awaitable<Result<std::unique_ptr<HaveBitmap>>> load_have_bitfield(TorrentKey key) override {
    const std::string name = key.debug_text();
    std::optional<core::CancellationToken> gate;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back("load " + name);
      if (auto it = gates_.find(name); it != gates_.end()) gate = it->second;
    }
    if (gate) co_await gate->cancelled();
    std::lock_guard lock(mutex_);
    if (fail_loads_) co_return fail("disk on fire");
    if (auto it = stored_.find(name); it != stored_.end()) {
      co_return std::unique_ptr<HaveBitmap>(std::make_unique<InMemoryHaveBitmap>(it->second));
    }
    co_return std::unique_ptr<HaveBitmap>();
  }
  asio::awaitable<Result<void>> clear_have_bitfield(TorrentKey key) override {
    const std::string name = key.debug_text();
    std::optional<core::CancellationToken> gate;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back("clear " + name);
      if (auto it = gates_.find(name); it != gates_.end()) gate = it->second;
    }
    if (gate) co_await gate->cancelled();
    std::lock_guard lock(mutex_);
    stored_.erase(name);
    co_return Result<void>{};
  }
  asio::awaitable<Result<std::unique_ptr<HaveBitmap>>> store_initial_check(TorrentKey key, BitVec bits) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("store " + key.debug_text());
    stored_.insert_or_assign(key.debug_text(), bits);
    co_return std::unique_ptr<HaveBitmap>(std::make_unique<InMemoryHaveBitmap>(std::move(bits)));
  }

  void hold(const std::string& key) {
    std::lock_guard lock(mutex_);
    gates_.try_emplace(key);
  }
  void release(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (auto it = gates_.find(key); it != gates_.end()) {
      it->second.cancel();
      gates_.erase(it);
    }
  }
  void release_all() {
    std::lock_guard lock(mutex_);
    for (auto& [key, gate] : gates_) gate.cancel();
    gates_.clear();
  }
  void fail_loads(bool fail) {
    std::lock_guard lock(mutex_);
    fail_loads_ = fail;
  }
  [[nodiscard]] std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  [[nodiscard]] std::size_t count(const std::string& call) const {
    const auto all = calls();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), call));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::map<std::string, core::CancellationToken> gates_;
  std::map<std::string, BitVec> stored_;
  bool fail_loads_ = false;
};

struct Layout {
  std::optional<std::vector<std::size_t>> only_files = std::nullopt;
  std::vector<std::uint32_t> missing = {};  // pieces left as zeros on disk
  bool paused = false;                 // the intention the controller is made with
  bool with_metadata = true;
};

// Torrents of one session: the default shape with real content and hashes, each in a folder of its
// own. Declare it first in a test, as it holds the rig.
class Torrents {
 public:
  Torrents() : content(content_of(TorrentShape{})) {
    rig.metadata = metadata_for(TorrentShape{}, content);
    rig.session->set_have_bitfield_store(store);
  }
  ~Torrents() { store->release_all(); }

  std::shared_ptr<TorrentController> make(std::size_t id, const Layout& setup = {}) {
    auto common = std::make_shared<TorrentCommon>(*rig.common);
    common->id = id;
    common->info_hash = hash_of(id);
    common->options.storage.output_folder = rig.dir.path() / fmt::format("t{}", id);
    common->storage_factory = std::make_shared<ProbedFactory>(probe);
    common->span = VEZADIVO_SPAN(Level::Error, kTorrentStateTarget, "torrent", core::Span(), core::field("id", id));
    write_content(common->options.storage.output_folder, setup.missing);
    auto storage = common->storage_factory->create_filesystem_backend(common->options.storage,
                                                                      rig.metadata->file_list);
    EXPECT_TRUE(storage) << storage.error().chain_text();
    auto init = std::make_shared<InitializingTorrent>(setup.only_files, std::move(*storage), common, rig.metadata,
                                                      false);
    inits[id] = init;
    return std::make_shared<TorrentController>(common, setup.with_metadata ? rig.metadata : nullptr, init,
                                               setup.only_files, setup.paused);
  }

  static core::HashId20 hash_of(std::size_t id) { return peer_id_of(static_cast<std::uint8_t>(0x40 + id)); }
  static std::string key(std::size_t id) { return TorrentKey::info_hash(hash_of(id)).debug_text(); }

  void write_content(const std::filesystem::path& folder, const std::vector<std::uint32_t>& missing) const {
    std::string data = content;
    const auto piece_length = rig.metadata->lengths.piece_length();
    for (const auto piece : missing) {
      const std::size_t at = std::size_t{piece} * piece_length;
      std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(at), std::min<std::size_t>(piece_length, data.size() - at),
                  '\0');
    }
    for (const auto& file : rig.metadata->file_list) {
      const auto path = folder / file.relative_filename;
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary).write(data.data() + file.offset, static_cast<std::streamsize>(file.length));
    }
  }

  // Initialization runs the spawner has started so far, over all torrents.
  [[nodiscard]] std::size_t runs_started() const {
    const auto all = rig.events();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const core::CapturedEvent& e) {
      return e.target == kSpawnTarget && e.message == "started" && !e.spans.empty() && e.spans.front() == kInitSpan;
    }));
  }

  LiveRig rig;
  std::string content;
  std::shared_ptr<GatedStore> store = std::make_shared<GatedStore>();
  std::shared_ptr<StorageProbe> probe = std::make_shared<StorageProbe>();
  std::map<std::size_t, std::shared_ptr<InitializingTorrent>> inits;
};

bool wait_phase(const TorrentController& controller, TorrentPhaseKind kind) {
  return wait_for([&] { return controller.phase_kind() == kind; }, 5s);
}

std::string result_text(const Result<void>& result) { return result ? "" : result.error().chain_text(); }

std::string error_of(const TorrentController& controller) {
  std::shared_lock lock(controller.state_mutex());
  const auto* error = std::get_if<TorrentPhase::Error>(&controller.locked_state().phase.value);
  return error ? error->error.chain_text() : "(not in Error)";
}

// Whether a registered phase-change wait has been woken. It waits on the rig's runtime, which outlives
// the thread that wakes it (a context of our own could be gone while that thread still posts to it).
bool woken(const asio::any_io_executor& ex, asio::awaitable<void> wait) {
  auto done = asio::co_spawn(ex, completes(std::move(wait)), asio::use_future);
  return done.wait_for(5s) == std::future_status::ready && done.get();
}

// ---- transitions ----

enum class Event { StartLive, StartPaused, Pause, Stop, Remove };
constexpr const char* kEventNames[] = {"start", "start paused", "pause", "stop with error", "take storage for removal"};

TEST(TorrentController, moves_between_phases_as_the_transition_table_says) {
  using K = TorrentPhaseKind;
  constexpr auto kInitPause = "torrent is initializing, can't pause";
  constexpr auto kEmpty = "bug: torrent is in empty state";
  constexpr auto kLive = "torrent is already live";
  constexpr auto kPreviousWarn =
      "bug: torrent already was in error state when trying to stop it. Previous error was: earlier failure";
  constexpr auto kNoneWarn = "bug: torrent encountered in None state during fatal error handling";
  struct Case {
    K from;
    Event event;
    std::string result;
    K to;
    bool intention;  // the paused intention afterwards; false before the event
    std::string warn = {};
    bool storage = false;  // the removal hands files over
  };
  const std::vector<Case> cases = {
      {K::Initializing, Event::StartLive, "", K::Initializing, false},
      {K::Initializing, Event::StartPaused, "", K::Initializing, true},
      {K::Initializing, Event::Pause, kInitPause, K::Initializing, false},
      {K::Initializing, Event::Stop, "", K::Error, false},
      {K::Initializing, Event::Remove, "", K::None, false, "", true},
      {K::Paused, Event::StartLive, "", K::Live, false},
      {K::Paused, Event::StartPaused, "", K::Paused, true},
      {K::Paused, Event::Pause, "torrent is already paused", K::Paused, false},
      {K::Paused, Event::Stop, "", K::Error, false},
      {K::Paused, Event::Remove, "", K::None, false, "", true},
      {K::Live, Event::StartLive, kLive, K::Live, false},
      {K::Live, Event::StartPaused, kLive, K::Live, true},
      {K::Live, Event::Pause, "", K::Paused, true},
      {K::Live, Event::Stop, "", K::Error, false},
      {K::Live, Event::Remove, "", K::None, false, "", true},
      {K::Error, Event::StartLive, "", K::Initializing, false},
      {K::Error, Event::StartPaused, "", K::Initializing, true},
      {K::Error, Event::Pause, "can't pause torrent in error state", K::Error, false},
      {K::Error, Event::Stop, "", K::Error, false, kPreviousWarn},
      {K::Error, Event::Remove, "", K::None, false},
      {K::None, Event::StartLive, kEmpty, K::None, false},
      {K::None, Event::StartPaused, kEmpty, K::None, true},
      {K::None, Event::Pause, kEmpty, K::None, false},
      {K::None, Event::Stop, "", K::Error, false, kNoneWarn},
      {K::None, Event::Remove, "", K::None, false},
  };
  Torrents t;
  std::size_t id = 0;
  for (const Case& c : cases) {
    ++id;
    SCOPED_TRACE(fmt::format("{}, then {}", torrent_phase_name(c.from), kEventNames[static_cast<int>(c.event)]));
    auto controller = t.make(id);
    // A check never finishes while a row looks at the phase it started from.
    const bool checks = c.from == K::Paused || c.from == K::Live;
    if (!checks) t.store->hold(Torrents::key(id));
    switch (c.from) {
      case K::Initializing:
        ASSERT_TRUE(torrent_start(controller, std::nullopt, false));
        break;
      case K::Paused:
      case K::Live:
        ASSERT_TRUE(torrent_start(controller, std::nullopt, c.from == K::Paused));
        ASSERT_TRUE(wait_phase(*controller, c.from));
        t.store->hold(Torrents::key(id));
        break;
      case K::Error:
        torrent_stop_with_error(*controller, Error("earlier failure"));
        break;
      case K::None:
        (void)take_storage_for_removal(*controller);
        break;
    }
    ASSERT_EQ(controller->phase_kind(), c.from);
    {
      std::unique_lock lock(controller->state_mutex());
      controller->locked_state().paused = false;
    }
    const std::size_t warns_before = c.warn.empty() ? 0 : t.rig.count_logged(Level::Warn, kTorrentStateTarget, c.warn);
    auto changed = controller->phase_changed().notified();

    std::string result;
    std::unique_ptr<StorageBackend> storage;
    switch (c.event) {
      case Event::StartLive:
      case Event::StartPaused:
        result = result_text(torrent_start(controller, std::nullopt, c.event == Event::StartPaused));
        break;
      case Event::Pause:
        result = result_text(torrent_pause(*controller));
        break;
      case Event::Stop:
        torrent_stop_with_error(*controller, Error("disk gone").context("fatal"));
        break;
      case Event::Remove:
        storage = take_storage_for_removal(*controller);
        break;
    }

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(controller->phase_kind(), c.to);
    EXPECT_EQ(controller->paused_intention(), c.intention);
    EXPECT_EQ(storage != nullptr, c.storage);
    if (c.event == Event::Stop) {
      EXPECT_EQ(error_of(*controller), "fatal: disk gone");
    }
    if (!c.warn.empty()) {
      EXPECT_EQ(t.rig.count_logged(Level::Warn, kTorrentStateTarget, c.warn), warns_before + 1);
    }
    if (c.to != c.from) {
      EXPECT_TRUE(woken(t.rig.runtime->executor(), std::move(changed))) << "waiters are told of the change";
    }
    // Held checks would keep their permits from the next rows.
    t.store->release_all();
  }
}

TEST(TorrentController, refuses_to_start_once_the_session_is_gone_and_keeps_phase_and_intention) {
  Torrents t;
  auto controller = t.make(1, Layout{.paused = true});
  auto common = std::make_shared<TorrentCommon>(*controller->common());
  common->session.reset();
  auto orphan = std::make_shared<TorrentController>(common, t.rig.metadata, t.inits[1], std::nullopt, true);
  auto [tx, rx] = core::unbounded_channel<tcp::endpoint>();

  EXPECT_EQ(result_text(torrent_start(orphan, std::move(rx), false)), "session is dead, cannot start torrent");
  EXPECT_EQ(orphan->phase_kind(), TorrentPhaseKind::Initializing);
  EXPECT_TRUE(orphan->paused_intention());
  EXPECT_FALSE(tx.send(ep("127.0.0.1", 1))) << "the peer stream is dropped";
  EXPECT_EQ(t.runs_started(), 0u);
}

TEST(TorrentController, a_restart_from_error_whose_files_cannot_be_opened_stays_in_error) {
  Torrents t;
  auto controller = t.make(1);
  torrent_stop_with_error(*controller, Error("earlier failure"));
  t.probe->fail_open = true;

  EXPECT_EQ(result_text(torrent_start(controller, std::nullopt, false)), "Permission denied");
  EXPECT_EQ(error_of(*controller), "earlier failure");

  t.probe->fail_open = false;
  ASSERT_TRUE(torrent_start(controller, std::nullopt, false));
  EXPECT_TRUE(wait_phase(*controller, TorrentPhaseKind::Live));
}

// ---- status ----

TEST(TorrentStatus, reports_each_phase_with_its_totals_progress_and_texts) {
  // Files 0 and 1 selected: pieces 0 to 4; piece 3 is missing on disk.
  const Layout partial{.only_files = std::vector<std::size_t>{0, 1}, .missing = {3}};
  constexpr std::uint64_t kSelected = 5 * 65536;
  constexpr std::uint64_t kWhole = 599824;
  const std::vector<std::uint64_t> per_file = {100000, 134464, 199824, 100000};
  struct Case {
    const char* name;
    Layout setup;
    std::function<void(Torrents&, const std::shared_ptr<TorrentController>&)> reach;
    StatusState state;
    std::uint64_t total;
    std::uint64_t progress;
    bool finished;
    std::vector<std::uint64_t> per_file;
    std::optional<std::string> error_text;
    bool live_status;
  };
  const std::vector<Case> cases = {
      {"initializing: the whole length and the bytes checked", partial,
       [](Torrents& t, const auto&) { t.inits[1]->checked_bytes = 12345; }, StatusState::Initializing, kWhole, 12345,
       false, {}, std::nullopt, false},
      {"initializing without metadata", Layout{.with_metadata = false}, [](Torrents&, const auto&) {},
       StatusState::Initializing, 0, 0, false, {}, std::nullopt, false},
      {"paused: the selected bytes", partial,
       [](Torrents&, const auto& c) {
         ASSERT_TRUE(torrent_start(c, std::nullopt, true));
         ASSERT_TRUE(wait_phase(*c, TorrentPhaseKind::Paused));
       },
       StatusState::Paused, kSelected, kSelected - 65536, false, per_file, std::nullopt, false},
      {"paused with everything there", Layout{},
       [](Torrents&, const auto& c) {
         ASSERT_TRUE(torrent_start(c, std::nullopt, true));
         ASSERT_TRUE(wait_phase(*c, TorrentPhaseKind::Paused));
       },
       StatusState::Paused, kWhole, kWhole, true, {100000, 200000, 199824, 100000}, std::nullopt, false},
      {"live: the selected bytes", partial,
       [](Torrents&, const auto& c) {
         ASSERT_TRUE(torrent_start(c, std::nullopt, false));
         ASSERT_TRUE(wait_phase(*c, TorrentPhaseKind::Live));
       },
       StatusState::Live, kSelected, kSelected - 65536, false, per_file, std::nullopt, true},
      {"live while its bookkeeping is being paused", partial,
       [](Torrents&, const auto& c) {
         ASSERT_TRUE(torrent_start(c, std::nullopt, false));
         ASSERT_TRUE(wait_phase(*c, TorrentPhaseKind::Live));
         auto live = live_torrent_if_live(*c);
         std::unique_lock lock(live->locked_mutex);
         live->locked.chunks.reset();
       },
       StatusState::Live, 0, 0, true, {}, std::nullopt, true},
      {"error: the report form", partial,
       [](Torrents&, const auto& c) { torrent_stop_with_error(*c, Error("disk gone").context("fatal")); },
       StatusState::Error, kWhole, 0, false, {}, "fatal\n\nCaused by:\n    disk gone", false},
      {"none", partial, [](Torrents&, const auto& c) { (void)take_storage_for_removal(*c); }, StatusState::Error,
       kWhole, 0, false, {}, "bug: torrent in broken \"None\" state", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Torrents t;
    auto controller = t.make(1, c.setup);
    c.reach(t, controller);
    const TorrentStatus status = torrent_status(*controller);
    EXPECT_EQ(status.state, c.state);
    EXPECT_EQ(status.total_bytes, c.total);
    EXPECT_EQ(status.progress_bytes, c.progress);
    EXPECT_EQ(status.finished, c.finished);
    EXPECT_EQ(status.per_file_bytes, c.per_file);
    EXPECT_EQ(status.error_text, c.error_text);
    EXPECT_EQ(status.uploaded_bytes, 0u);
    EXPECT_EQ(status.live_status.has_value(), c.live_status);
  }
}

TEST(TorrentStatus, live_figures_come_from_the_live_torrent) {
  Torrents t;
  auto controller = t.make(1, Layout{.missing = {3}});
  ASSERT_TRUE(torrent_start(controller, std::nullopt, false));
  ASSERT_TRUE(wait_phase(*controller, TorrentPhaseKind::Live));
  auto live = live_torrent_if_live(*controller);
  ASSERT_TRUE(live);

  auto status = torrent_status(*controller);
  ASSERT_TRUE(status.live_status);
  EXPECT_FALSE(status.live_status->average_piece_time) << "no piece verified yet";

  live->verified_pieces = 4;
  live->piece_time_ms = 10000;
  live->uploaded_bytes = 777;
  status = torrent_status(*controller);
  ASSERT_TRUE(status.live_status);
  EXPECT_EQ(status.uploaded_bytes, 777u);
  EXPECT_EQ(status.live_status->counters.uploaded_bytes, 777u);
  EXPECT_EQ(status.live_status->average_piece_time, std::chrono::milliseconds(2500));
  EXPECT_EQ(display_torrent_state(status.state), "Live");
  EXPECT_EQ(fmt::format("{}", StatusState::Initializing), "Initializing");
}

TEST(TorrentController, answers_the_private_flag_from_its_metadata) {
  Torrents t;
  EXPECT_EQ(torrent_is_private(*t.make(1)), false);
  auto bare = t.make(2, Layout{.with_metadata = false});
  auto answer = torrent_is_private(*bare);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().chain_text(), "torrent is not resolved");
}

// ---- initialization runs ----

TEST(TorrentController, four_torrents_check_three_at_a_time_and_the_fourth_waits_for_a_permit) {
  Torrents t;
  std::vector<std::shared_ptr<TorrentController>> controllers;
  for (std::size_t id = 1; id <= 4; ++id) {
    t.store->hold(Torrents::key(id));
    controllers.push_back(t.make(id));
  }
  for (const auto& c : controllers) ASSERT_TRUE(torrent_start(c, std::nullopt, false));

  auto loading = [&](std::size_t id) { return t.store->count("load " + Torrents::key(id)) == 1; };
  ASSERT_TRUE(wait_for([&] { return t.store->calls().size() == 3; }));
  ASSERT_TRUE(wait_for([&] { return t.rig.session->initial_check_semaphore().waiting() == 1; }))
      << "the fourth run does not wait for a permit";
  ASSERT_EQ(t.store->calls().size(), 3u) << "a fourth check runs without a permit";
  std::size_t waiting = 0;
  for (std::size_t id = 1; id <= 4; ++id) {
    if (!loading(id)) waiting = id;
  }
  ASSERT_NE(waiting, 0u);
  const auto status = torrent_status(*controllers[waiting - 1]);
  EXPECT_EQ(status.state, StatusState::Initializing);
  EXPECT_EQ(status.progress_bytes, 0u);

  const std::size_t first = waiting == 1 ? 2 : 1;
  t.store->release(Torrents::key(first));
  ASSERT_TRUE(wait_phase(*controllers[first - 1], TorrentPhaseKind::Live));
  EXPECT_TRUE(wait_for([&] { return loading(waiting); })) << "the freed permit goes to the waiting torrent";

  t.store->release_all();
  for (const auto& c : controllers) EXPECT_TRUE(wait_phase(*c, TorrentPhaseKind::Live));
  EXPECT_TRUE(wait_for([&] { return t.rig.session->initial_check_semaphore().available_permits() == 3; }));
}

TEST(TorrentController, a_second_start_while_initializing_joins_the_run_and_the_latest_start_decides) {
  struct Case {
    const char* name;
    bool first_paused;
    bool second_paused;
    TorrentPhaseKind end;
  };
  const std::vector<Case> cases = {
      {"live, then paused", false, true, TorrentPhaseKind::Paused},
      {"paused, then live", true, false, TorrentPhaseKind::Live},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Torrents t;
    auto controller = t.make(1, Layout{.missing = {3}});
    t.store->hold(Torrents::key(1));
    auto [first_tx, first_rx] = core::unbounded_channel<tcp::endpoint>();
    auto [second_tx, second_rx] = core::unbounded_channel<tcp::endpoint>();
    ASSERT_TRUE(torrent_start(controller, std::move(first_rx), c.first_paused));
    ASSERT_TRUE(wait_for([&] { return t.store->calls().size() == 1; }));
    ASSERT_TRUE(torrent_start(controller, std::move(second_rx), c.second_paused));
    EXPECT_FALSE(first_tx.send(ep("127.0.0.1", 1))) << "the older stream is dropped";
    EXPECT_EQ(controller->paused_intention(), c.second_paused);

    t.store->release_all();
    ASSERT_TRUE(wait_phase(*controller, c.end));
    // The run is over: nothing moves the phase after it.
    ASSERT_TRUE(t.rig.wait_logged(Level::Trace, kSpawnTarget, "finished", kInitSpan));
    EXPECT_EQ(controller->phase_kind(), c.end);
    EXPECT_EQ(t.runs_started(), 1u);
    EXPECT_EQ(t.store->calls().size(), 2u) << "one load, one store: a single check";
    if (c.end == TorrentPhaseKind::Live) {
      // The latest stream feeds the live torrent.
      const auto addr = ep("127.0.0.1", 1);
      ASSERT_TRUE(second_tx.send(addr));
      auto live = live_torrent_if_live(*controller);
      EXPECT_TRUE(wait_for([&] { return status_of(*live, addr).has_value(); }));
    } else {
      EXPECT_FALSE(second_tx.send(ep("127.0.0.1", 1))) << "a start that stays paused drops its stream";
    }
  }
}

TEST(TorrentController, a_check_of_a_torrent_that_moved_on_leaves_its_phase_alone) {
  using K = TorrentPhaseKind;
  struct Case {
    const char* name;
    std::function<void(TorrentController&)> move_on;
    bool check_fails;
    K phase;
    std::string debug;
  };
  const std::string no_need = "no need to start torrent anymore, as it switched state from initilizing";
  const std::string ignored =
      "initialization failed after the torrent switched state from initializing, ignoring: error loading "
      "have_pieces: disk on fire";
  auto another_run = [](TorrentController& c) {
    std::unique_lock lock(c.state_mutex());
    c.locked_state().init_run = 7;
  };
  const std::vector<Case> cases = {
      {"another run is the current one, check fails", another_run, true, K::Initializing, ignored},
      {"another run is the current one, check passes", another_run, false, K::Initializing, no_need},
      {"stopped with an error, check passes",
       [](TorrentController& c) { torrent_stop_with_error(c, Error("earlier failure")); }, false, K::Error, no_need},
      {"removed, check fails", [](TorrentController& c) { (void)take_storage_for_removal(c); }, true, K::None,
       ignored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Torrents t;
    auto controller = t.make(1);
    c.move_on(*controller);
    t.store->fail_loads(c.check_fails);
    // Not cancelled by any token: the run reaches its end and must find out for itself.
    const auto handle = core::spawn_traced_task(
        t.rig.runtime->executor(), VEZADIVO_SPAN(Level::Error, kTorrentStateTarget, kInitSpan, controller->span()),
        std::nullopt,
        initialize_and_start(controller, t.inits[1], t.rig.session, t.rig.session->cancellation_token(), 99,
                             std::nullopt));
    ASSERT_TRUE(t.rig.wait_logged(Level::Trace, kSpawnTarget, "finished", kInitSpan)) << "ends with success";
    EXPECT_TRUE(t.rig.logged(Level::Debug, kTorrentStateTarget, c.debug));
    EXPECT_EQ(controller->phase_kind(), c.phase);
    if (c.phase == K::Error) {
      EXPECT_EQ(error_of(*controller), "earlier failure");
    }
    EXPECT_EQ(t.rig.session->initial_check_semaphore().available_permits(), 3u);
  }
}

TEST(TorrentController, stopping_a_torrent_mid_check_ends_its_run_and_a_restart_checks_again) {
  Torrents t;
  auto controller = t.make(1);
  t.store->hold(Torrents::key(1));
  t.store->fail_loads(true);
  ASSERT_TRUE(torrent_start(controller, std::nullopt, false));
  ASSERT_TRUE(wait_for([&] { return t.store->calls().size() == 1; }));

  torrent_stop_with_error(*controller, Error("earlier failure"));
  ASSERT_TRUE(t.rig.wait_logged(Level::Debug, kSpawnTarget, "task cancelled", kInitSpan));
  EXPECT_EQ(t.rig.session->initial_check_semaphore().available_permits(), 3u) << "the permit is back";
  // The run has unwound, so the released load resumes nobody.
  t.store->release_all();
  EXPECT_EQ(error_of(*controller), "earlier failure") << "the abandoned check writes nothing";

  t.store->fail_loads(false);
  ASSERT_TRUE(torrent_start(controller, std::nullopt, false));
  EXPECT_TRUE(wait_phase(*controller, TorrentPhaseKind::Live));
  EXPECT_EQ(t.runs_started(), 2u);
}

TEST(TorrentController, a_stop_ends_a_long_check_at_once_and_gives_its_permit_back) {
  using K = TorrentPhaseKind;
  struct Case {
    const char* name;
    std::function<void(TorrentController&, LiveRig&)> stop;
    K phase;
    bool blocking_sections = true;  // else the check runs on the task's own thread
  };
  auto stop_with_error = [](TorrentController& c, LiveRig&) { torrent_stop_with_error(c, Error("stopped")); };
  // What pausing does to a torrent's tasks, here for all torrents at once.
  auto end_session = [](TorrentController&, LiveRig& rig) { rig.root.cancel(); };
  const std::vector<Case> cases = {
      {"stopped with an error", stop_with_error, K::Error},
      {"removed", [](TorrentController& c, LiveRig&) { (void)take_storage_for_removal(c); }, K::None},
      {"its session's token fired", end_session, K::Initializing},
      {"its session's token fired, checking on the task's thread", end_session, K::Initializing, false},
  };
  // 1 TiB over an empty folder, in pieces larger than a read slab: many minutes of hashing zeros.
  TorrentShape huge;
  huge.piece_length = 16u << 20;
  huge.files = {{{"huge"}, std::uint64_t{1} << 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveRig rig(huge);
    auto common = std::make_shared<TorrentCommon>(*rig.common);
    common->connection.blocking = BlockingSectionPolicy{c.blocking_sections, rig.runtime->blocking_executor()};
    auto storage = common->storage_factory->create_filesystem_backend(common->options.storage,
                                                                      rig.metadata->file_list);
    ASSERT_TRUE(storage) << storage.error().chain_text();
    auto init = std::make_shared<InitializingTorrent>(std::nullopt, std::move(*storage), common, rig.metadata, false);
    auto controller = std::make_shared<TorrentController>(common, rig.metadata, init, std::nullopt, false);
    ASSERT_TRUE(torrent_start(controller, std::nullopt, false));
    ASSERT_TRUE(wait_for([&] { return init->checked_bytes.load() > 0; }, 5s)) << "the check runs";

    c.stop(*controller, rig);

    ASSERT_TRUE(wait_for([&] { return rig.tasks_ended(kInitSpan) == 1; }, 5s)) << "the check goes on after its stop";
    EXPECT_TRUE(rig.logged(Level::Debug, kSpawnTarget, "task cancelled", kInitSpan));
    EXPECT_EQ(controller->phase_kind(), c.phase);
    EXPECT_EQ(rig.session->initial_check_semaphore().available_permits(), 3u);
    EXPECT_LT(init->checked_bytes.load(), rig.metadata->lengths.total_length());
  }
}

TEST(TorrentController, a_failed_check_of_the_current_run_puts_the_torrent_in_error) {
  Torrents t;
  auto controller = t.make(1);
  t.store->fail_loads(true);
  auto changed = controller->phase_changed().notified();
  ASSERT_TRUE(torrent_start(controller, std::nullopt, false));

  ASSERT_TRUE(wait_phase(*controller, TorrentPhaseKind::Error));
  EXPECT_EQ(error_of(*controller), "error loading have_pieces: disk on fire");
  EXPECT_TRUE(woken(t.rig.runtime->executor(), std::move(changed)));
  EXPECT_TRUE(t.rig.wait_logged(Level::Error, kSpawnTarget,
                                "finished with error: error loading have_pieces\n\nCaused by:\n    disk on fire",
                                kInitSpan));
}

// ---- fatal errors ----

TEST(TorrentController, a_failed_write_pauses_the_live_torrent_into_error_and_a_restart_checks_everything_again) {
  Torrents t;
  auto controller = t.make(1, Layout{.missing = {0}});
  ASSERT_TRUE(torrent_start(controller, std::nullopt, false));
  ASSERT_TRUE(wait_phase(*controller, TorrentPhaseKind::Live));
  auto live = live_torrent_if_live(*controller);
  ASSERT_TRUE(live);

  // One peer with piece 0 reserved and its first block asked for, as its requester leaves it.
  const auto addr = ep("127.0.0.2", 6881);
  auto [tx, rx] = core::unbounded_channel<PeerWriterCommand>();
  put_peer(*live, addr, PeerStatus{live_peer_state_new(peer_id_of(0x21), tx, false)});
  auto handler = std::make_shared<LivePeerHandler>(addr, live, counters_of(*live, addr), tx, false);
  const auto piece = *live->lengths.validate_piece_index(0);
  const auto chunk = *live->lengths.iter_piece_chunks(piece).begin();
  {
    std::unique_lock lock(live->locked_mutex);
    live->locked.chunks->reserve_needed_piece(piece);
    live->locked.pieces_in_flight[0] = InflightPiece{addr, core::EngineClock::now()};
  }
  ASSERT_TRUE(live->peer_table.get_mut(addr, [&](PeerEntry& e) { e.status.live()->inflight_requests.insert(chunk); }));

  t.probe->fail_writes = true;
  const peer_protocol::Piece block{0, 0, peer_protocol::ByteString(std::string_view(t.content).substr(0, chunk.size))};
  auto arrived = asio::co_spawn(t.rig.runtime->executor(), on_piece_arrival(*handler, block), asio::use_future);
  ASSERT_EQ(arrived.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(arrived.get());

  ASSERT_TRUE(wait_phase(*controller, TorrentPhaseKind::Error));
  const auto error = error_of(*controller);
  EXPECT_TRUE(error.starts_with("error writing to file 0")) << error;
  EXPECT_TRUE(error.ends_with(": No space left on device")) << error;
  EXPECT_TRUE(live->cancellation_token.is_cancelled()) << "paused first";
  {
    std::shared_lock lock(live->locked_mutex);
    EXPECT_FALSE(live->locked.chunks.has_value());
  }
  EXPECT_TRUE(wait_for([&] { return t.rig.tasks_ended("fatal_errors_receiver") == 1; }));
  handler.reset();
  live.reset();

  t.probe->fail_writes = false;
  ASSERT_TRUE(torrent_start(controller, std::nullopt, false));
  ASSERT_TRUE(wait_phase(*controller, TorrentPhaseKind::Live));
  EXPECT_EQ(t.probe->opened.load(), 2) << "the files are opened again";
  const std::string key = Torrents::key(1);
  EXPECT_EQ(t.store->calls(), (std::vector<std::string>{"load " + key, "store " + key, "clear " + key, "store " + key}))
      << "the stored bitfield is discarded for a full check";
  EXPECT_EQ(t.rig.count_logged(Level::Info, kInitializingTarget,
                               "Doing initial checksum validation, this might take a while..."),
            2u);
  EXPECT_EQ(torrent_status(*controller).progress_bytes, 599824u - 65536u);
}

TEST(ControllerFatalErrors, ends_quietly_without_an_error_and_warns_when_the_controller_is_gone) {
  struct Case {
    const char* name;
    bool send;
    bool warn;
  };
  const std::vector<Case> cases = {
      {"sender dropped", false, false},
      {"controller gone", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Torrents t;
    std::weak_ptr<TorrentController> gone;
    {
      auto controller = t.make(1);
      gone = controller;
    }
    auto [tx, rx] = core::oneshot<Error>();
    const auto span = VEZADIVO_SPAN(Level::Error, kTorrentStateTarget, "fatal_errors_receiver", core::Span());
    (void)core::spawn_traced_task(t.rig.runtime->executor(), span, std::nullopt,
                                  fatal_errors_receiver(gone, std::move(rx)));
    if (c.send) {
      ASSERT_TRUE(std::move(tx).send(Error("boom")));
    } else {
      auto dropped = std::move(tx);
    }
    EXPECT_TRUE(t.rig.wait_logged(Level::Trace, kSpawnTarget, "finished", "fatal_errors_receiver"));
    EXPECT_EQ(t.rig.logged(Level::Warn, kTorrentStateTarget,
                           "tried to stop the torrent with error, but couldn't upgrade the arc"),
              c.warn);
  }
}

// ---- external peers ----

TEST(ControllerExternalPeers, feeds_new_addresses_to_the_live_torrent_until_its_stream_or_torrent_ends) {
  constexpr auto kClosed = "peer_rx closed, closing peer adder";
  constexpr auto kTimedOut = "timed out waiting for peers, torrent isn't live, closing peer adder";
  enum class End { StreamEnds, LiveGoneThenAddress, LiveGoneThenTimeout, PeerAdderGone };
  struct Case {
    const char* name;
    End end;
    std::string end_event;  // the spawner's
    std::string debug;      // the adder's own last word, if any
  };
  const std::vector<Case> cases = {
      {"stream ends", End::StreamEnds, "finished", kClosed},
      {"live torrent gone, then an address", End::LiveGoneThenAddress, "finished", ""},
      {"live torrent gone, then a quiet wait", End::LiveGoneThenTimeout, "finished", kTimedOut},
      {"live torrent no longer takes peers", End::PeerAdderGone, "finished with error: torrent closed: channel closed",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveRig rig;
    auto bare = rig.bare();
    auto [tx, rx] = core::unbounded_channel<tcp::endpoint>();
    spawn_external_peer_adder(bare.live, VEZADIVO_SPAN(Level::Error, kTorrentStateTarget, "external_peer_adder",
                                                       bare.live->span()),
                              std::move(rx));
    const auto first = ep("127.0.0.2", 6881);
    const auto second = ep("127.0.0.3", 6881);

    // Known and new addresses alike, and quiet spells while the torrent is live, keep it going.
    ASSERT_TRUE(tx.send(first));
    ASSERT_TRUE(tx.send(first));
    ASSERT_TRUE(wait_for([&] { return bare.peers.try_receive() == first; }));
    for (int i = 0; i < 3; ++i) {
      // The adder's heartbeat and its wait for an address.
      ASSERT_TRUE(rig.clock.wait_parked(2)) << rig.clock.parked();
      rig.clock.advance(kExternalPeerWait);
    }
    ASSERT_TRUE(tx.send(second));
    ASSERT_TRUE(wait_for([&] { return bare.peers.try_receive() == second; }));
    EXPECT_FALSE(bare.peers.try_receive()) << "a known address is not queued again";
    EXPECT_EQ(rig.count_logged(Level::Trace, kTorrentStateTarget, "received peer from peer_rx"), 3u);
    EXPECT_EQ(rig.tasks_ended("external_peer_adder"), 0u);

    switch (c.end) {
      case End::StreamEnds: {
        auto dropped = std::move(tx);
        break;
      }
      case End::LiveGoneThenAddress:
        bare.live.reset();
        ASSERT_TRUE(tx.send(ep("127.0.0.4", 6881)));
        break;
      case End::LiveGoneThenTimeout:
        bare.live.reset();
        break;
      case End::PeerAdderGone: {
        { auto dropped = std::move(bare.peers); }
        ASSERT_TRUE(tx.send(ep("127.0.0.4", 6881)));
        break;
      }
    }
    // Time moves on until the adder ends (a quiet wait needs it).
    EXPECT_TRUE(wait_for([&] {
      rig.clock.advance(1s);
      return rig.tasks_ended("external_peer_adder") == 1;
    }));
    const auto events = rig.events();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const core::CapturedEvent& e) {
      return e.target == kSpawnTarget && e.message == c.end_event;
    })) << c.end_event;
    for (const auto* debug : {kClosed, kTimedOut}) {
      EXPECT_EQ(rig.logged(Level::Debug, kTorrentStateTarget, debug), c.debug == debug) << debug;
    }
  }
}

TEST(TorrentController, builds_metadata_with_lengths_files_and_a_name_only_when_it_is_utf8) {
  struct Case {
    std::string name_bytes;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {{"live", "live"}, {"caf\xc3\xa9", "caf\xc3\xa9"}, {"bad\xff", std::nullopt}};
  for (const Case& c : cases) {
    auto bytes = std::make_shared<const std::string>(
        "d5:filesld6:lengthi60000e4:pathl1:aeed6:lengthi40000e4:pathl1:beee4:name" + bstr(c.name_bytes) +
        "12:piece lengthi65536e6:pieces40:" + std::string(40, 'h') + "e");
    auto info = core::info_dict_from_bytes(*bytes);
    ASSERT_TRUE(info);
    auto built = build_torrent_metadata(core::info_to_owned(*info, bytes), bytes, bytes);
    ASSERT_TRUE(built) << built.error().chain_text();
    EXPECT_EQ(built->name, c.name);
    EXPECT_EQ(built->lengths.total_length(), 100000u);
    EXPECT_EQ(built->lengths.total_pieces(), 2u);
    ASSERT_EQ(built->file_list.size(), 2u);
    EXPECT_EQ(built->file_list[1].offset, 60000u);
    EXPECT_EQ(built->file_list[1].piece_range.first, 0u);
    EXPECT_EQ(built->file_list[1].piece_range.end, 2u);
  }
  auto empty = std::make_shared<const std::string>("d6:lengthi0e4:name1:x12:piece lengthi65536e6:pieces0:e");
  auto info = core::info_dict_from_bytes(*empty);
  ASSERT_TRUE(info);
  auto refused = build_torrent_metadata(core::info_to_owned(*info, empty), empty, empty);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(), "torrent with 0 length is useless");
}

TEST(TorrentController, refuses_metadata_whose_files_or_hashes_do_not_fit_its_pieces) {
  const auto file = [](std::string_view length, std::string_view name) {
    return fmt::format("d6:lengthi{}e4:pathl{}ee", length, bstr(name));
  };
  const auto info = [](const std::string& files, std::size_t hash_bytes) {
    return "d5:filesl" + files + "e4:name1:x12:piece lengthi32768e6:pieces" + bstr(std::string(hash_bytes, 'h')) +
           "e";
  };
  const struct {
    std::string bytes;
    std::string error;
  } cases[] = {
      // Would wrap to 40000 bytes, two pieces.
      {info(file("9223372036854775807", "a") + file("9223372036854775807", "b") + file("40002", "c"), 40),
       "the torrent's file lengths add up to more than 18446744073709551615 bytes"},
      {info(file("30000", "a") + file("10000", "a"), 40), R"(two files of the torrent have the same path "a")"},
      {info(file("30000", "a") + file("10000", "b"), 60), "expected 2 piece hashes, one per piece, but found 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto bytes = std::make_shared<const std::string>(c.bytes);
    auto decoded = core::info_dict_from_bytes(*bytes);
    ASSERT_TRUE(decoded) << decoded.error().chain_text();
    auto built = build_torrent_metadata(core::info_to_owned(*decoded, bytes), bytes, bytes);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().chain_text(), c.error);
  }
}

}  // namespace
}  // namespace vezadivo
