// One torrent for its whole life: its phase (Initializing, Paused, Live, Error), the transitions
// between them, its status snapshot, and the tasks it starts (initialization, fatal-error watch,
// external peer feed).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vezadivo/dht_utils.hpp"
#include "vezadivo/torrent_state/common.hpp"
#include "vezadivo/torrent_state/initializing.hpp"
#include "vezadivo/torrent_state/live/live_torrent.hpp"
#include "vezadivo_core/cancellation.hpp"
#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/error.hpp"
#include "vezadivo_core/spawn_utils.hpp"
#include "vezadivo_core/sync/notify.hpp"
#include "vezadivo_core/sync/oneshot.hpp"

namespace vezadivo {

inline constexpr std::string_view kTorrentStateTarget = "vezadivo::torrent_state";

enum class TorrentPhaseKind : std::uint8_t { Initializing, Paused, Live, Error, None };

struct TorrentPhase {
  struct Initializing {
    std::shared_ptr<InitializingTorrent> init;
  };
  struct Paused {
    PausedTorrent paused;
  };
  struct Live {
    std::shared_ptr<LiveTorrent> live;
  };
  struct Error {
    vezadivo::Error error;
  };
  // A transition has taken the previous phase's data out; for good after a removal.
  struct None {};

  std::variant<Initializing, Paused, Live, Error, None> value{None{}};

  [[nodiscard]] TorrentPhaseKind kind() const { return static_cast<TorrentPhaseKind>(value.index()); }
};

// "Initializing", "Paused", "Live", "Error", "None".
[[nodiscard]] std::string_view torrent_phase_name(TorrentPhaseKind kind);

// What the latest start asked of the initialization in progress: at its end the torrent goes Live
// with these peers unless start-paused. A later start while initializing replaces it.
struct InitStartRequest {
  std::optional<PeerAddressStream> peers;
  bool start_paused = false;
};

// Everything under the controller's state lock.
struct TorrentLockedState {
  std::optional<std::vector<std::size_t>> only_files;  // absent: every file
  TorrentPhase phase;
  // Whether the user wants the torrent paused; persisted as is_paused.
  bool paused = false;
  // The one initialization run that may still move the phase (0: none). A run whose torrent moved
  // on (paused, stopped, removed, restarted) finds another value and leaves the phase alone.
  std::uint64_t init_run = 0;
  std::uint64_t next_init_run = 1;
  std::optional<InitStartRequest> init_request;
  // Fired when the phase leaves Initializing other than by the run's own success, so the run stops.
  std::optional<core::CancellationToken> init_token;
  // The latest run's task; a new run waits for it to end, so two checks never overlap.
  std::optional<core::TaskHandle> init_task;
};

class TorrentController {
 public:
  // A new torrent in the Initializing phase.
  TorrentController(std::shared_ptr<const TorrentCommon> common, std::shared_ptr<const ResolvedMetadata> metadata,
                    std::shared_ptr<InitializingTorrent> init, std::optional<std::vector<std::size_t>> only_files,
                    bool paused);
  TorrentController(const TorrentController&) = delete;
  TorrentController& operator=(const TorrentController&) = delete;

  [[nodiscard]] const std::shared_ptr<const TorrentCommon>& common() const { return common_; }
  [[nodiscard]] std::size_t id() const { return common_->id; }
  [[nodiscard]] const core::HashId20& info_hash() const { return common_->info_hash; }
  [[nodiscard]] const core::Span& span() const { return common_->span; }

  // A snapshot; takes no lock of the state.
  [[nodiscard]] std::shared_ptr<const ResolvedMetadata> metadata() const;
  void set_metadata(std::shared_ptr<const ResolvedMetadata> metadata);

  // Wakes every waiter at each change of phase; stores nothing for later waiters, so register
  // (call notified()) before reading the phase.
  [[nodiscard]] const core::Notify& phase_changed() const { return phase_changed_; }

  // The state lock and what it guards.
  std::shared_mutex& state_mutex() const { return state_mutex_; }
  // Only with state_mutex() held (shared for reading).
  [[nodiscard]] TorrentLockedState& locked_state() const { return state_; }

  // Read under the state lock.
  [[nodiscard]] TorrentPhaseKind phase_kind() const;
  [[nodiscard]] bool paused_intention() const;
  [[nodiscard]] std::optional<std::vector<std::size_t>> only_files() const;

 private:
  std::shared_ptr<const TorrentCommon> common_;
  mutable std::mutex metadata_mutex_;  // held only to copy or swap the pointer
  std::shared_ptr<const ResolvedMetadata> metadata_;
  core::Notify phase_changed_;
  mutable std::shared_mutex state_mutex_;
  mutable TorrentLockedState state_;
};

enum class StatusState : std::uint8_t { Initializing, Live, Paused, Error };

// "Initializing", "Live", "Paused", "Error".
[[nodiscard]] std::string_view display_torrent_state(StatusState state);

struct LiveStatus {
  // Verified, received and uploaded bytes, verified pieces, piece milliseconds; peers queued,
  // connecting, live, seen, dead, not needed, steals.
  LiveCounterSnapshot counters;
  // Per verified piece; absent before the first.
  std::optional<core::Duration> average_piece_time;
  double download_mib_per_sec = 0;
  double upload_mib_per_sec = 0;
  std::optional<core::Duration> remaining_time;

  [[nodiscard]] std::uint32_t live_peer_count() const { return counters.live; }
  [[nodiscard]] std::uint32_t seen_peer_count() const { return counters.seen; }
};

struct TorrentStatus {
  StatusState state = StatusState::Error;
  std::optional<std::string> error_text;  // Error only
  std::vector<std::uint64_t> per_file_bytes;  // Paused and Live only
  std::uint64_t progress_bytes = 0;
  std::uint64_t uploaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  bool finished = false;
  std::optional<LiveStatus> live_status;  // Live only
};

// Starts (or resumes) the torrent: Paused goes Live with the peers unless start-paused, Initializing
// runs the initial check, Error restarts with a full check. The peers are dropped on every path
// that does not hand them on. Fails with "session is dead, cannot start torrent", "torrent is
// already live" or "bug: torrent is in empty state"; the paused intention is recorded first.
[[nodiscard]] Result<void> torrent_start(const std::shared_ptr<TorrentController>& controller,
                                         std::optional<PeerAddressStream> peers, bool start_paused);
// The phase switch of a start, with the state lock held; releases it before returning.
[[nodiscard]] Result<void> torrent_start_locked(const std::shared_ptr<TorrentController>& controller,
                                                std::unique_lock<std::shared_mutex> guard,
                                                std::optional<PeerAddressStream> peers, bool start_paused,
                                                std::shared_ptr<SessionServices> session,
                                                core::CancellationToken token);
// Live becomes Paused; every other phase is refused with its own text.
[[nodiscard]] Result<void> torrent_pause(TorrentController& controller);
// Moves the torrent to Error (a live torrent is paused first). Never fails.
void torrent_stop_with_error(TorrentController& controller, Error error);
[[nodiscard]] std::shared_ptr<LiveTorrent> live_torrent_if_live(const TorrentController& controller);
[[nodiscard]] TorrentStatus torrent_status(const TorrentController& controller);
// The info's private flag; "torrent is not resolved" without metadata.
[[nodiscard]] Result<bool> torrent_is_private(const TorrentController& controller);
// Leaves the phase None for good and gives the open files, when there are any, for deletion.
[[nodiscard]] std::unique_ptr<StorageBackend> take_storage_for_removal(TorrentController& controller);
// The resolved metadata of an info dictionary, whether from a .torrent file or fetched from peers;
// refuses what core::torrent_layout refuses.
[[nodiscard]] Result<ResolvedMetadata> build_torrent_metadata(core::TorrentMetaV1InfoOwned info,
                                                              std::shared_ptr<const std::string> torrent_bytes,
                                                              std::shared_ptr<const std::string> info_bytes);

// The task body of one initialization run: permit, initial check, then the final transition.
[[nodiscard]] boost::asio::awaitable<Result<void>> initialize_and_start(
    std::shared_ptr<TorrentController> controller, std::shared_ptr<InitializingTorrent> init,
    std::shared_ptr<SessionServices> session, core::CancellationToken token, std::uint64_t run,
    std::optional<core::TaskHandle> previous_run);

// Waits for the live torrent's one fatal error and moves the torrent to Error.
[[nodiscard]] boost::asio::awaitable<Result<void>> fatal_errors_receiver(std::weak_ptr<TorrentController> controller,
                                                                         core::OneshotReceiver<Error> errors);
// Feeds the session's peer addresses to the live torrent while it exists.
[[nodiscard]] boost::asio::awaitable<Result<void>> external_peer_adder(std::weak_ptr<LiveTorrent> live,
                                                                       PeerAddressStream peers);
inline constexpr auto kExternalPeerWait = std::chrono::seconds(5);
void spawn_external_peer_adder(const std::shared_ptr<LiveTorrent>& live, core::Span span, PeerAddressStream peers);

}  // namespace vezadivo

template <>
struct fmt::formatter<vezadivo::StatusState> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(vezadivo::StatusState state, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(vezadivo::display_torrent_state(state), ctx);
  }
};
