// Threads of the asynchronous runtime and their orderly end.
#include "vezadivo_core/runtime.hpp"

#include <algorithm>

namespace vezadivo::core {
namespace {

std::size_t hardware_threads() { return std::max<std::size_t>(1, std::thread::hardware_concurrency()); }

}  // namespace

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads)
    // A context run by one thread queues that thread's own posts without taking its lock.
    : io_(worker_threads == 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT),
      timer_io_(1),
      blocking_(std::make_unique<boost::asio::thread_pool>(
          blocking_threads != 0 ? blocking_threads : std::max<std::size_t>(4, hardware_threads()))),
      io_work_(io_.get_executor()),
      timer_work_(timer_io_.get_executor()) {
  const std::size_t workers = worker_threads != 0 ? worker_threads : hardware_threads();
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
  timer_thread_ = std::thread([this] { timer_io_.run(); });
}

Runtime::~Runtime() {
  io_work_.reset();
  timer_work_.reset();
  io_.stop();
  timer_io_.stop();
  blocking_->stop();
  for (auto& worker : workers_) worker.join();
  timer_thread_.join();
  blocking_->join();
  // Pending work holds coroutine frames that may own objects of any of the three parts, and asio
  // unwinds an abandoned coroutine by posting that to the coroutine's own executor (io_). So: drop
  // the jobs the pool never ran and the waits on the timer thread first, then shut io_ down, which
  // unwinds every frame while the timer context's services still exist.
  blocking_.reset();
  timer_io_.shutdown();
  io_.shutdown();
}

}  // namespace vezadivo::core
