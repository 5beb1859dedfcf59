// The monitors against Debian's opentracker on loopback, for a torrent the tracker does not track:
// each says why in its log and carries on.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>

#include "loopback_programs.hpp"
#include "vezadivo_core/capturing_sink.hpp"
#include "vezadivo_core/runtime.hpp"
#include "vezadivo_core/spawn_utils.hpp"
#include "vezadivo_tracker/tracker_comms_http.hpp"
#include "vezadivo_tracker/tracker_comms_udp.hpp"

namespace vezadivo::tracker {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Value-initialised statistics, so the announce describes no real transfer; this test depends on
// the tracker's refusal, not on the counters.
class NoStats final : public AnnounceStatsSource {
 public:
  AnnounceStats current_stats() const override { return {}; }
};

TEST(OpentrackerInterop, an_untracked_torrent_is_refused_and_its_monitor_carries_on) {
  if (access(test_programs::kOpentracker, X_OK) != 0) GTEST_SKIP() << "opentracker is not installed";
  // The process id keeps test processes that run at the same time out of each other's directory,
  // and the removal below clears what an earlier process with the same id may have left.
  const fs::path dir = fs::temp_directory_path() / fmt::format("opentracker-monitor-{}", ::getpid());
  fs::remove_all(dir);
  auto sink = std::make_shared<core::CapturingSink>();
  // Installed before the hub and the monitors start, so that no early message is missed.
  core::set_log_sink(sink, core::Level::Debug);
  {
    // Tracks one torrent, not ours.
    test_programs::Opentracker tracker(dir, {std::string(40, 'f')});
    ASSERT_TRUE(tracker.ready());
    core::Runtime runtime(2, 2);
    core::CancellationToken token;
    auto hub = new_udp_tracker_hub(runtime.executor(), token);
    ASSERT_TRUE(hub);
    struct Case {
      std::string url;
      std::string error;
    };
    const Case cases[] = {
        // Its UDP answer is an announce header without a body.
        {tracker.udp_announce_url(), "error reading announce response: remote replied with something we could not parse"},
        {tracker.announce_url(), "error calling the tracker "},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.url);
      // rx is never read, but it holds the receiving end of the channel open while the monitor
      // runs.
      auto [tx, rx] = core::channel<tcp::endpoint>(16);
      core::HashId20 info_hash;
      info_hash.bytes.fill(0x11);
      const TrackerStreamContext context{
          .forced_interval = std::nullopt,
          .stats = std::make_unique<NoStats>(),
          .addresses = std::move(tx),
          .http_client = core::make_http_client().value(),
          .listen_port = std::nullopt,
          .info_hash = info_hash,
          .peer_id = info_hash,
      };
      core::CancellationToken stop;
      auto monitor = c.url.starts_with("udp") ? monitor_udp_tracker(context, c.url, *hub) : monitor_http_tracker(context, c.url);
      // From here to done.wait() the checks are EXPECT, not ASSERT: an early return would destroy
      // the context and the channel under a monitor that is still running.
      auto done = asio::co_spawn(asio::make_strand(runtime.executor()), core::cancellable_task(stop, std::move(monitor)),
                                 asio::use_future);
      // The sink keeps the events of both cases, but the two prefixes differ, so the UDP message
      // cannot satisfy the HTTP case.
      EXPECT_TRUE(sink->wait_until(
          [&](const auto& events) {
            for (const auto& e : events) {
              if (e.message.starts_with(c.error)) return true;
            }
            return false;
          },
          20s));
      if (!c.url.starts_with("udp")) {
        bool refused = false;
        // Only the fixed part of the message is matched, because the reason after it is the
        // tracker's own wording.
        for (const auto& e : sink->events()) refused |= e.message.find("tracker returned failure. Failure reason: ") != std::string::npos;
        EXPECT_TRUE(refused);
      }
      // Still running: it waits for its next announce.
      EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
      // Cancelling only asks the monitor to stop; the wait is what makes it certain that it has
      // unwound before this iteration's locals go.
      stop.cancel();
      done.wait();
    }
    token.cancel();
  }
  // The block has closed by now, so the runtime and the tracker are destroyed before their log
  // sink and directory are taken away.
  core::set_log_sink(nullptr);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vezadivo::tracker
