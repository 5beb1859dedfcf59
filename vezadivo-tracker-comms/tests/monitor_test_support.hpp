// Running one tracker monitor in a test: its context with fixed statistics, its own strand, and a
// stop that waits for it to unwind.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <future>
#include <memory>

#include "vezadivo_core/spawn_utils.hpp"
#include "vezadivo_tracker/tracker_stream_context.hpp"

namespace vezadivo::tracker::monitor_testing {

class FixedStats final : public AnnounceStatsSource {
 public:
  explicit FixedStats(AnnounceStats stats) : stats_(stats) {}
  AnnounceStats current_stats() const override { return stats_; }

 private:
  AnnounceStats stats_;
};

// The context's address channel ends in `addresses`; the monitor runs until stop() or the end.
struct MonitorRun {
  std::shared_ptr<TrackerStreamContext> context;
  core::Receiver<boost::asio::ip::tcp::endpoint> addresses;
  core::CancellationToken token;
  std::future<Result<void>> done;

  void stop() {
    token.cancel();
    if (done.valid()) done.wait();
  }
  ~MonitorRun() { stop(); }
};

// The context is made around the sending end of a fresh channel of 16, whose receiving end the run keeps.
inline std::unique_ptr<MonitorRun> run_monitor(
    const boost::asio::any_io_executor& executor,
    const std::function<TrackerStreamContext(core::Sender<boost::asio::ip::tcp::endpoint>)>& make_context,
    const std::function<boost::asio::awaitable<Result<void>>(const TrackerStreamContext&)>& monitor) {
  auto [tx, rx] = core::channel<boost::asio::ip::tcp::endpoint>(16);
  auto context = std::make_shared<TrackerStreamContext>(make_context(std::move(tx)));
  auto run = std::unique_ptr<MonitorRun>(new MonitorRun{context, std::move(rx), {}, {}});
  run->done = boost::asio::co_spawn(boost::asio::make_strand(executor),
                                    core::cancellable_task(run->token, monitor(*context)), boost::asio::use_future);
  return run;
}

}  // namespace vezadivo::tracker::monitor_testing
