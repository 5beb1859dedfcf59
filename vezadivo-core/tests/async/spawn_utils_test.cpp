/*
 * Tests the life of a spawned task as its log events tell it: started, a beat at once and every
 * five seconds, then one end event for success, error or cancellation. The tests spawn a body,
 * steer it with a manual clock, tokens and promises, wait for the events they expect and compare
 * the filtered list. Further tests cover dropped handles, nested spawns, cancellation in many
 * kinds of wait, and the cost of logging without a sink. Since tasks run on other threads, a test
 * first waits for an event or a handle and only then reads the log.
 */
#include <gtest/gtest.h>

#include "task_test_support.hpp"
#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/runtime.hpp"
#include "vezadivo_core/spawn_utils.hpp"
#include "vezadivo_core/stoppable.hpp"
#include "vezadivo_core/sync/broadcast.hpp"
#include "vezadivo_core/sync/channel.hpp"
#include "vezadivo_core/sync/notify.hpp"
#include "vezadivo_core/sync/oneshot.hpp"
#include "vezadivo_core/sync/semaphore.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <utility>

namespace vezadivo::core {
namespace {

namespace asio = boost::asio;
using testing::CapturedLogs;
using testing::Counted;
using testing::finishes;
using testing::start_future;

constexpr std::string_view kTarget = "vezadivo_core::spawn_utils";
constexpr auto kForever = std::chrono::hours(1);

struct Entry {
  Level level;
  std::string message;
  friend bool operator==(const Entry&, const Entry&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Entry& e) {
    return out << level_name(e.level) << " " << e.message;
  }
};

const Entry kStarted{Level::Trace, "started"};
const Entry kBeat{Level::Trace, "still running"};
const Entry kFinished{Level::Trace, "finished"};
const Entry kCancelled{Level::Debug, "task cancelled"};

// The spawner's events, with the beats that may come right after "started" folded away.
std::vector<Entry> life_of(const std::vector<CapturedEvent>& events) {
  // Beats stay in this list, and events with another target, such as those the task bodies log,
  // are left out.
  std::vector<Entry> out;
  for (const auto& e : events) {
    if (e.target == kTarget) out.push_back({e.level, e.message});
  }
  return out;
}

std::size_t count_of(const std::vector<CapturedEvent>& events, const Entry& entry) {
  const auto life = life_of(events);
  return static_cast<std::size_t>(std::ranges::count(life, entry));
}

// Drops the one beat that may fall between "started" and an end that came at once.
std::vector<Entry> without_first_beat(std::vector<Entry> life) {
  // Looks at the second entry only: {started, still running, finished} becomes {started,
  // finished}, while a later or second beat stays and fails the comparison. The size check covers
  // lists too short to have a second entry.
  if (life.size() > 1 && life[1] == kBeat) life.erase(life.begin() + 1);
  return life;
}

asio::awaitable<Result<void>> end_with(Result<void> outcome) { co_return outcome; }

asio::awaitable<Result<void>> sleep_until(Instant deadline) {
  Timer timer(co_await asio::this_coro::executor);
  // The deadline is absolute. Under the fixture's ManualClock it comes only when a test advances
  // the clock that far.
  timer.expires_at(deadline);
  co_await timer.async_wait(asio::use_awaitable);
  co_return Result<void>{};
}

// The token here is a plain signal to go on, not the task's own token, so a body released this way
// ends as finished, not as cancelled.
asio::awaitable<Result<void>> wait_for(CancellationToken release) {
  co_await release.cancelled();
  co_return Result<void>{};
}

// Held by a task body; logs when the body lets go of it.
struct Probe {
  ~Probe() { log_event(Span(), Level::Info, "test", "probe released"); }
};

class SpawnedTask : public ::testing::Test {
 protected:
  // Builds a two-level chain, so events of the task should list the given name first and then
  // "torrent".
  Span task_span(std::string_view name) {
    const Span torrent = VEZADIVO_SPAN(Level::Error, "vezadivo::torrent_state", "torrent", Span(), field("id", 1));
    return VEZADIVO_SPAN(Level::Error, "vezadivo::torrent_state", name, torrent);
  }
  bool wait_until(const CapturingSink::Predicate& predicate) { return logs_.sink().wait_until(predicate); }
  bool wait_for_count(const Entry& entry, std::size_t n) {
    // Accepts more than n, so a surplus event passes here and shows up only where a test compares
    // the whole list.
    return wait_until([&](const auto& events) { return count_of(events, entry) >= n; });
  }
  std::vector<Entry> life() { return life_of(logs_.sink().events()); }

  // Members are destroyed in reverse order, so the runtime and its tasks go first, while the log
  // sink and the clock they may still use exist. Keep the runtime last.
  ManualClock clock_;  // first: installed before any timer exists
  CapturedLogs logs_;
  Runtime rt_{2, 1};
};

TEST_F(SpawnedTask, logs_one_end_event_that_matches_how_the_body_ended) {
  struct Case {
    const char* name;
    std::function<Result<void>()> outcome;
    Entry end;
  };
  // The last two cases differ in type, not in wording: a plain "cancelled" text is an error, while
  // a CancelledError payload counts as a cancellation even with context wrapped around it. Context
  // is printed outermost first, so A under B reads "B: A".
  const Case cases[] = {
      {"success", [] { return Result<void>{}; }, kFinished},
      {"error chain",
       [] { return Result<void>(fail(Error("A").context("B"))); },
       {Level::Error, "finished with error: B: A"}},
      {"the text alone is not a cancellation",
       [] { return Result<void>(fail("cancelled")); },
       {Level::Error, "finished with error: cancelled"}},
      {"a cancellation by type, under context",
       [] { return Result<void>(fail(Error::with_payload("cancelled", CancelledError{}).context("outer"))); },
       kCancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the events in place of the fixture's sink while it exists, so a case does not see what
    // earlier ones logged.
    CapturedLogs logs;
    auto handle = spawn_traced_task(rt_.executor(), task_span("ready"), std::nullopt, end_with(c.outcome()));
    auto ended = start_future(rt_.executor(), handle.wait());
    // The end event is logged before the handle completes, so the events read next already contain
    // it.
    ASSERT_TRUE(finishes(ended));
    const auto events = logs.sink().events();
    EXPECT_EQ(without_first_beat(life_of(events)), (std::vector<Entry>{kStarted, c.end}));
    for (const auto& e : events) {
      if (e.target != kTarget) continue;
      EXPECT_EQ(e.spans, (std::vector<std::string>{"ready", "torrent"})) << e.message;
    }
  }
}

TEST_F(SpawnedTask, beats_at_once_and_every_five_seconds_while_it_runs) {
  const Instant t0 = clock_.now();
  spawn_traced_task(rt_.executor(), task_span("twelve_seconds"), std::nullopt,
                    sleep_until(t0 + std::chrono::seconds(12)));
  // The first beat comes without any clock movement. Waiting for it before the first advance ties
  // the later beats to their own steps.
  ASSERT_TRUE(wait_for_count(kBeat, 1));
  // Moves the clock to 5 s and then 10 s, one beat for each step. The last 2 s reach the body's
  // deadline at 12 s, before a beat at 15 s could fall due.
  for (std::size_t beats = 2; beats <= 3; ++beats) {
    clock_.advance(std::chrono::seconds(5));
    ASSERT_TRUE(wait_for_count(kBeat, beats));
  }
  clock_.advance(std::chrono::seconds(2));
  ASSERT_TRUE(wait_for_count(kFinished, 1));
  EXPECT_EQ(life(), (std::vector<Entry>{kStarted, kBeat, kBeat, kBeat, kFinished}));
}

TEST_F(SpawnedTask, catches_up_on_missed_beats_back_to_back_after_a_stall) {
  CancellationToken token;
  std::promise<void> stalled, resume;
  auto body = [](std::promise<void>& stalled, std::shared_future<void> resume,
                 Instant until) -> asio::awaitable<Result<void>> {
    // A blocking section: the task's strand, and with it the heartbeat, is held up.
    stalled.set_value();
    resume.wait();
    // The body has to suspend here and stay alive, because the strand is then free for the missed
    // beats to run.
    co_return co_await sleep_until(until);
  };
  spawn_traced_task(rt_.executor(), task_span("stall"), token,
                    body(stalled, resume.get_future().share(), clock_.now() + kForever));
  // Confirms that the strand is blocked before the clock moves, so the 17 s pass while no beat can
  // run.
  ASSERT_EQ(stalled.get_future().wait_for(testing::kPatience), std::future_status::ready);
  clock_.advance(std::chrono::seconds(17));
  resume.set_value();
  // Due at 0, 5, 10 and 15 s: all four come at once; the next keeps the schedule (20 s, not 22 s).
  ASSERT_TRUE(wait_for_count(kBeat, 4));
  // 17 + 3 = 20 s, the fifth beat's place in the original schedule. Counting from the late beats
  // would put it at 22 s and the wait below would fail.
  clock_.advance(std::chrono::seconds(3));
  ASSERT_TRUE(wait_for_count(kBeat, 5));
  token.cancel();
  ASSERT_TRUE(wait_for_count(kCancelled, 1));
  EXPECT_EQ(life(), (std::vector<Entry>{kStarted, kBeat, kBeat, kBeat, kBeat, kBeat, kCancelled}));
}

TEST_F(SpawnedTask, a_cancelled_task_releases_what_it_holds_before_task_cancelled) {
  // The parent token is a temporary that is gone after this statement, so the child has to work
  // without it.
  CancellationToken torrent = CancellationToken().child_token();
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  auto body = [](Instant until, std::shared_ptr<std::atomic<bool>> resumed) -> asio::awaitable<Result<void>> {
    // Lives in the coroutine frame, so its destructor logs at the moment the cancelled body is
    // taken down.
    Probe probe;
    log_event(Span(), Level::Info, "test", "probe held");
    co_await sleep_until(until);
    resumed->store(true);
    co_return Result<void>{};
  };
  spawn_traced_task(rt_.executor(), task_span("holder"), torrent, body(clock_.now() + kForever, resumed));
  // The body must hold the probe before the cancel, otherwise there would be nothing to release
  // and no event to order.
  ASSERT_TRUE(wait_until([](const auto& events) {
    return std::ranges::any_of(events, [](const auto& e) { return e.message == "probe held"; });
  }));
  torrent.cancel();
  ASSERT_TRUE(wait_for_count(kCancelled, 1));

  const auto events = logs_.sink().events();
  const auto released = std::ranges::find_if(events, [](const auto& e) { return e.message == "probe released"; });
  const auto cancelled = std::ranges::find_if(events, [](const auto& e) { return e.message == "task cancelled"; });
  // Both iterators point into the same vector, so this compares log positions. A missing release
  // event gives end(), which is not below `cancelled`, and the check fails.
  EXPECT_LT(released, cancelled);
  EXPECT_EQ(life_of(events).back(), kCancelled);
  EXPECT_EQ(count_of(events, kFinished), 0u);
  EXPECT_TRUE(std::ranges::none_of(events, [](const auto& e) { return e.level == Level::Error; }));
  EXPECT_FALSE(resumed->load()) << "the body ran on after its token fired";
}

TEST_F(SpawnedTask, a_token_cancelled_before_the_start_still_logs_started) {
  CancellationToken token;
  token.cancel();
  // The clock stays still in this test, so the hour's sleep never ends and only the token can
  // finish the task.
  spawn_traced_task(rt_.executor(), task_span("late"), token, sleep_until(clock_.now() + kForever));
  ASSERT_TRUE(wait_for_count(kCancelled, 1));
  EXPECT_EQ(without_first_beat(life()), (std::vector<Entry>{kStarted, kCancelled}));
}

TEST_F(SpawnedTask, runs_on_whether_its_handle_is_dropped_or_awaited) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "handle kept" : "handle dropped");
    CapturedLogs logs;
    CancellationToken release;
    // Optional, so that the handle can be destroyed while its task is still waiting for the
    // release.
    std::optional<TaskHandle> handle =
        spawn_traced_task(rt_.executor(), task_span("detached"), std::nullopt, wait_for(release));
    std::optional<std::future<void>> ended;
    if (keep) {
      ended = start_future(rt_.executor(), handle->wait());
      // The body is still parked, so a handle that completes within these 20 ms would not be
      // waiting for the task.
      EXPECT_EQ(ended->wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    } else {
      handle.reset();
    }
    release.cancel();
    if (keep) {
      ASSERT_TRUE(finishes(*ended));
      EXPECT_EQ(count_of(logs.sink().events(), kFinished), 1u) << "the handle completed before the end event";
    }
    // With the handle dropped, the log is the only place left to see that the task ran to its end.
    EXPECT_TRUE(logs.sink().wait_until([](const auto& events) { return count_of(events, kFinished) == 1; }));
  }
}

TEST_F(SpawnedTask, a_task_spawned_from_inside_a_task_runs_beside_it) {
  auto parent = [](std::shared_ptr<std::promise<void>> child_ran) -> asio::awaitable<Result<void>> {
    auto child = [](std::shared_ptr<std::promise<void>> ran) -> asio::awaitable<Result<void>> {
      // Without this hop the child might set the promise during the spawn call itself, and the
      // test would not show whether its strand is separate.
      co_await asio::post(asio::use_awaitable);  // from here on it runs from its strand's queue
      ran->set_value();
      co_return Result<void>{};
    };
    auto ran = child_ran->get_future();
    const auto own_executor = co_await asio::this_coro::executor;
    // Passes on the executor the parent itself runs on. The child must still get its own queue, or
    // it would sit behind the parent's blocking wait.
    spawn_traced_task(own_executor, Span(), std::nullopt, child(child_ran));
    // Holds the parent's strand: the child can only run if it is not queued behind us.
    if (ran.wait_for(std::chrono::seconds(2)) != std::future_status::ready) co_return fail("the child waited for us");
    co_return Result<void>{};
  };
  spawn_traced_task(rt_.executor(), task_span("parent"), std::nullopt, parent(std::make_shared<std::promise<void>>()));
  ASSERT_TRUE(wait_for_count(kFinished, 2));
  EXPECT_TRUE(std::ranges::none_of(logs_.sink().events(), [](const auto& e) { return e.level == Level::Error; }));
}

// A task body that logs once it is about to wait, and again if it ever runs on after the wait.
asio::awaitable<Result<void>> park_in(asio::awaitable<void> wait) {
  log_event(Span(), Level::Info, "test", "parked");
  // An asio awaitable does nothing until it is awaited, so the operation begins only here, after
  // "parked" has been logged.
  co_await std::move(wait);
  log_event(Span(), Level::Info, "test", "ran on after the wait");
  co_return Result<void>{};
}

bool logged(const std::vector<CapturedEvent>& events, std::string_view message) {
  return std::ranges::any_of(events, [&](const auto& e) { return e.message == message; });
}

// Whatever a task waits on (a timer, a socket, each primitive) and however the wait takes errors
// (thrown, or as a value), the task gives it up at once when its token fires, runs none of its own
// code after it, and leaves the operation as if it had never waited.
TEST_F(SpawnedTask, a_stopped_task_runs_nothing_of_its_own_after_the_wait_it_was_parked_in) {
  const auto loopback = asio::ip::make_address("127.0.0.1");
  asio::ip::tcp::acceptor acceptor(rt_.executor(), {loopback, 0});
  // A listener whose accept queue is full: the kernel drops further handshakes, so a connect waits.
  asio::ip::tcp::acceptor full(rt_.executor(), {loopback, 0});
  // The acceptor's constructor already listens with the default backlog. Listening again with 0
  // shrinks the queue so that the one connection below, which is not accepted, fills it.
  full.listen(0);
  asio::ip::tcp::socket queued(rt_.executor());
  queued.connect(full.local_endpoint());

  std::vector<asio::ip::tcp::socket> silent_peers;
  // One end of a fresh connection for the task, the other kept here and never written to.
  auto silent_socket = [&] {
    asio::ip::tcp::socket socket(rt_.executor());
    socket.connect(acceptor.local_endpoint());
    // The loopback connect completes before the accept, so both calls can run one after the other
    // on this thread.
    silent_peers.push_back(acceptor.accept());
    return socket;
  };
  // The task's socket was closed when the task let go of it: the peer reads the end.
  auto peer_sees_the_end = [&] {
    std::array<char, 1> byte{};
    boost::system::error_code ec;
    // Reads from the newest peer, so a case's check has to run before another case opens a socket.
    // The call blocks until the task's end is closed.
    silent_peers.back().read_some(asio::buffer(byte), ec);
    EXPECT_EQ(ec, asio::error::eof);
  };
  struct Case {
    const char* name;
    // Called when the case's turn comes, so sockets and deadlines are made fresh then. The check
    // below runs after the task has ended.
    std::function<asio::awaitable<void>()> wait;
    std::function<void()> check_released;
  };
  auto [data_tx, data_rx] = channel<int>(4);
  auto [full_tx, full_rx] = channel<int>(1);
  // Uses up the capacity of 1, so the send in the case below has to wait.
  ASSERT_TRUE(full_tx.try_send(1));
  auto [have_tx, have_rx] = broadcast<int>(8);
  auto [shot_tx, shot_rx] = oneshot<int>();
  Semaphore permits(0);
  Semaphore timed_permits(0);
  Notify notify;

  const Case cases[] = {
      {"timer wait",
       [&] {
         // The inner lambda is a temporary that is destroyed before the coroutine first runs. It
         // therefore captures nothing and takes its data as parameters, which the frame keeps. The
         // cases below follow the same rule.
         return [](Instant until) -> asio::awaitable<void> { co_await sleep_until(until); }(clock_.now() + kForever);
       },
       [] {}},
      {"engine sleep", [&] { return sleep_for(kForever); }, [] {}},
      {"timer wait, error as a value",
       [&] {
         return [](Instant until) -> asio::awaitable<void> {
           Timer timer(co_await asio::this_coro::executor, until);
           boost::system::error_code ec;
           // With asio's plain redirect_error, a cancelled wait would put operation_aborted into
           // `ec` and let the body run on. This case requires that a stop does not come back as a
           // value.
           co_await timer.async_wait(redirect_unless_stopped(ec));
         }(clock_.now() + kForever);
       },
       [] {}},
      {"socket read",
       [&] {
         // The socket is moved into the frame, so destroying the frame closes it, and that is the
         // end the peer reads.
         return [](asio::ip::tcp::socket socket) -> asio::awaitable<void> {
           std::array<char, 16> buffer{};
           co_await asio::async_read(socket, asio::buffer(buffer), asio::use_awaitable);
         }(silent_socket());
       },
       peer_sees_the_end},
      {"socket read, error as a value",
       [&] {
         return [](asio::ip::tcp::socket socket) -> asio::awaitable<void> {
           std::array<char, 16> buffer{};
           boost::system::error_code ec;
           co_await socket.async_read_some(asio::buffer(buffer), redirect_unless_stopped(ec));
         }(silent_socket());
       },
       peer_sees_the_end},
      {"socket connect, error as a value",
       [&] {
         return [](asio::ip::tcp::endpoint to) -> asio::awaitable<void> {
           asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
           boost::system::error_code ec;
           co_await socket.async_connect(to, redirect_unless_stopped(ec));
         }(full.local_endpoint());
       },
       [] {}},
      {"channel receive",
       [&, rx = std::make_shared<Receiver<int>>(std::move(data_rx))] {
         // std::function needs a copyable callable, so the receiver sits behind a shared_ptr. It
         // is moved out here, which means this wait can be built only once.
         return [](Receiver<int> rx) -> asio::awaitable<void> { co_await rx.async_receive(); }(std::move(*rx));
       },
       [&] { EXPECT_TRUE(data_tx.is_closed()); }},  // the task's receiver is gone
      {"send on a full channel",
       [&] { return [](Sender<int> tx) -> asio::awaitable<void> { co_await tx.async_send(2); }(full_tx); },
       [&] {
         // The value put in during setup must still be there and be the only one. A 2 would come
         // from the send that was given up.
         EXPECT_EQ(full_rx.try_receive().value_or(-1), 1);
         EXPECT_FALSE(full_rx.try_receive());  // the cancelled send queued nothing
       }},
      {"broadcast receive",
       [&, rx = std::make_shared<BroadcastReceiver<int>>(std::move(have_rx))] {
         return [](BroadcastReceiver<int> rx) -> asio::awaitable<void> {
           co_await rx.async_receive();
         }(std::move(*rx));
       },
       [&] { EXPECT_EQ(have_tx.receiver_count(), 0u); }},
      {"one-shot receive",
       [&, rx = std::make_shared<OneshotReceiver<int>>(std::move(shot_rx))] {
         return [](OneshotReceiver<int> rx) -> asio::awaitable<void> { co_await rx.async_receive(); }(std::move(*rx));
       },
       [&] { EXPECT_TRUE(shot_tx.is_closed()); }},
      {"semaphore acquire",
       [&] { return [](Semaphore s) -> asio::awaitable<void> { auto permit = co_await s.async_acquire(); }(permits); },
       [&] {
         // If the cancelled waiter were still queued, it could take this new permit and the
         // try_acquire below would fail.
         permits.add_permits(1);
         EXPECT_TRUE(permits.try_acquire());  // the cancelled waiter took nothing
       }},
      {"timed semaphore acquire",
       [&] {
         return [](Semaphore s) -> asio::awaitable<void> {
           // The timeout runs on the manual clock, which this test does not advance, so the token
           // ends the wait and not the hour.
           auto permit = co_await s.async_acquire_for(kForever);
         }(timed_permits);
       },
       [&] {
         timed_permits.add_permits(1);
         EXPECT_TRUE(timed_permits.try_acquire());
       }},
      {"notify wait", [&] { return notify.notified(); }, [] {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLogs logs;
    CancellationToken token;
    auto handle = spawn_traced_task(rt_.executor(), task_span("waiting"), token, park_in(c.wait()));
    // The body logs "parked" on its strand and suspends in the wait before the token's branch runs there.
    ASSERT_TRUE(logs.sink().wait_until([](const auto& events) { return logged(events, "parked"); }));
    token.cancel();
    auto ended = start_future(rt_.executor(), handle.wait());
    // No wait here can end by itself, so finishing within 2 s has to come from the token.
    ASSERT_TRUE(finishes(ended, std::chrono::seconds(2)));
    const auto events = logs.sink().events();
    EXPECT_EQ(without_first_beat(life_of(events)), (std::vector<Entry>{kStarted, kCancelled}));
    EXPECT_FALSE(logged(events, "ran on after the wait"));
    // Must follow the handle's completion, since the body's locals and parameters have to be gone
    // before their release can be checked.
    c.check_released();
  }
}

// Does not use the SpawnedTask fixture, which keeps a sink installed for its whole life and would
// spoil the case that needs none.
TEST(SpawnedTaskLogging, formats_nothing_that_no_sink_takes_and_behaves_the_same) {
  struct Case {
    const char* name;
    std::optional<Level> sink_level;
    int formatted;  // the span's field, then the body's TRACE event's field
  };
  const Case cases[] = {
      {"no sink", std::nullopt, 0},
      {"sink at ERROR", Level::Error, 1},
      {"sink at TRACE", Level::Trace, 2},
  };
  Runtime rt(2, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<CapturedLogs> logs;
    if (c.sink_level) logs.emplace(*c.sink_level);
    // Reset before the span is built, since the span's field is the first one counted.
    Counted::formatted = 0;
    const Span span = VEZADIVO_SPAN(Level::Error, "test", "quiet", Span(), field("f", Counted{}));
    auto body = [](Span span) -> asio::awaitable<Result<void>> {
      VEZADIVO_EVENT(span, Level::Trace, "test", "inside", field("f", Counted{}));
      // Fails in each case, so the run without a sink goes through error reporting too and must
      // still complete its handle.
      co_return fail(Error("A").context("B"));
    };
    auto handle = spawn_traced_task(rt.executor(), span, std::nullopt, body(span));
    auto ended = start_future(rt.executor(), handle.wait());
    ASSERT_TRUE(finishes(ended));
    // Read after the task has ended, so the body's event is included. At ERROR only the span's
    // field counts, giving 1, and at TRACE the event adds a second.
    EXPECT_EQ(Counted::formatted.load(), c.formatted);
    if (logs) {
      const auto events = logs->sink().events();
      // Both sink levels let ERROR through, so the failed body must show up exactly once with
      // either of them.
      EXPECT_EQ(std::ranges::count_if(events, [](const auto& e) { return e.level == Level::Error; }), 1);
    }
  }
}

}  // namespace
}  // namespace vezadivo::core

