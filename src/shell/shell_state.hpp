// The shell's state shared by the commands: the engine session and the last speed limits set. Published
// once, when the session exists; absent until then (and for good when the session cannot start).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace vezadivo {
class TorrentSession;
}

namespace orvalstream::shell {

// KiB/s as the page gave them; 0 is unlimited.
struct SpeedLimits {
  std::uint32_t download_kbps = 0;
  std::uint32_t upload_kbps = 0;

  bool operator==(const SpeedLimits&) const = default;
};

struct ShellState {
  explicit ShellState(std::shared_ptr<vezadivo::TorrentSession> engine) : session(std::move(engine)) {}

  [[nodiscard]] SpeedLimits limits() const {
    std::lock_guard lock(limits_mutex_);
    return limits_;
  }
  void set_limits(SpeedLimits limits) {
    std::lock_guard lock(limits_mutex_);
    limits_ = limits;
  }

  const std::shared_ptr<vezadivo::TorrentSession> session;

 private:
  mutable std::mutex limits_mutex_;
  SpeedLimits limits_;
};

}  // namespace orvalstream::shell
