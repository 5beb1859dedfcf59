// The torrent controller: phases and their transitions, the status snapshot, the initialization
// run and the two background tasks of a live torrent.
#include "vezadivo/torrent_state/mod.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <utility>

#include "vezadivo/stream_connect.hpp"
#include "vezadivo_bencode/utf8.hpp"
#include "vezadivo_core/overloaded.hpp"
#include "vezadivo_core/sync/select.hpp"

namespace vezadivo {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using core::Level;
using core::Overloaded;

// Builds the span handed to a background task, with the torrent's span passed in as its parent
// argument so that events from the task can be tied to the torrent.
core::Span task_span(const core::Span& torrent, std::string_view name) {
  return VEZADIVO_SPAN(Level::Error, kTorrentStateTarget, name, torrent);
}

Error empty_state_error() { return Error::bug("torrent is in empty state"); }

// The run in progress may no longer move the phase: it is stopped at its next wait (its permit goes
// back) and a later start begins a new one.
void abandon_init_run(TorrentLockedState& state) {
  // The token is cancelled before the reference to it is dropped. Zero in init_run means no run,
  // so a run that is already past its last wait still fails the init_run == run test in
  // initialize_and_start. The caller must hold the state lock. init_task is left in place, because
  // start_initializing hands it to the next run to wait for.
  if (state.init_token) state.init_token->cancel();
  state.init_token.reset();
  state.init_run = 0;
  state.init_request.reset();
}

// A run whose token was cancelled, for instance because the session ended, does not count as in
// progress even though init_run still holds its number. A new start then begins a fresh run
// instead of leaving its request with one that will not finish.
bool init_run_in_progress(const TorrentLockedState& state) {
  return state.init_run != 0 && state.init_token && !state.init_token->is_cancelled();
}

asio::awaitable<Result<void>> receive_fatal_error(std::weak_ptr<TorrentController> weak,
                                                  core::OneshotReceiver<Error> errors, core::Span span) {
  auto error = co_await errors.async_receive();
  // No value: the live torrent was paused or dropped, and its sending end with it.
  if (!error) co_return Result<void>{};
  // The task holds only a weak reference while it waits, so it does not keep the controller alive.
  // The strong one is taken once there is an error to deliver.
  auto controller = weak.lock();
  if (!controller) {
    VEZADIVO_EVENT(span, Level::Warn, kTorrentStateTarget,
                   "tried to stop the torrent with error, but couldn't upgrade the arc");
    co_return Result<void>{};
  }
  // This takes the state lock exclusively, so it must be reached without that lock held. An error
  // sent while a start still holds the lock simply waits here.
  torrent_stop_with_error(*controller, std::move(*error));
  co_return Result<void>{};
}

// Forwards addresses from the stream to the live torrent until the stream closes, the torrent is
// gone or adding a peer fails. The timeout exists because a silent stream would otherwise keep
// this task waiting long after the torrent was dropped.
asio::awaitable<Result<void>> feed_external_peers(std::weak_ptr<LiveTorrent> weak, PeerAddressStream peers,
                                                  core::Span span) {
  for (;;) {
    auto next = peers.async_receive();
    auto timeout = core::sleep_for(kExternalPeerWait);
    auto selected = co_await core::fair_select(std::move(next), std::move(timeout));
    // The outer test tells which side of the select finished, the inner one whether the stream
    // gave an address or ended. Both the receive and the timer are created anew on each pass, so
    // the wait is counted from the last address.
    if (auto& item = selected.get<0>()) {
      if (!*item) {
        VEZADIVO_EVENT(span, Level::Debug, kTorrentStateTarget, "peer_rx closed, closing peer adder");
        co_return Result<void>{};
      }
      const tcp::endpoint addr = **item;
      VEZADIVO_EVENT(span, Level::Trace, kTorrentStateTarget, "received peer from peer_rx",
                     core::field("peer", endpoint_text(addr)));
      // The strong reference lasts for this one address only. Holding it across the next wait
      // would keep the live torrent alive and make the expired() check below useless.
      auto live = weak.lock();
      if (!live) co_return Result<void>{};
      auto added = add_peer_if_new(*live, addr);
      // An error ends the whole task, not just this address. A successful result is not looked at
      // further, whatever it says about the peer.
      if (!added) co_return fail(std::move(added.error()).context("torrent closed"));
      continue;
    }
    // Timed out: keep waiting for as long as the torrent is live.
    if (weak.expired()) {
      VEZADIVO_EVENT(span, Level::Debug, kTorrentStateTarget,
                     "timed out waiting for peers, torrent isn't live, closing peer adder");
      co_return Result<void>{};
    }
  }
}

// Restart from Error: the files opened again, the stored bitfield to be discarded.
Result<std::shared_ptr<InitializingTorrent>> reinitialize(const TorrentController& controller,
                                                          const TorrentLockedState& state) {
  // Called with the state lock held, since it reads only_files from the locked state. It changes
  // nothing in that state, so when it fails the phase remains Error and a later start can try
  // again.
  auto metadata = controller.metadata();
  if (!metadata) return fail("torrent is not resolved, cannot restart it");
  const auto& common = controller.common();
  auto storage = common->storage_factory->create_filesystem_backend(common->options.storage, metadata->file_list);
  if (!storage) return fail(std::move(storage.error()));
  return std::make_shared<InitializingTorrent>(state.only_files, std::move(*storage), common, std::move(metadata),
                                               true);
}

// The switch to Live: a new fatal-error channel, the live torrent, then its two watchers.
Result<void> go_live(const std::shared_ptr<TorrentController>& controller, TorrentLockedState& state,
                     std::optional<PeerAddressStream> peers, core::CancellationToken token) {
  // The phase must already be Paused and the state lock held; std::get throws on any other
  // alternative. The data is moved into a local first because assigning None destroys the object
  // that this reference points to.
  auto& paused = std::get<TorrentPhase::Paused>(state.phase.value).paused;
  PausedTorrent taken = std::move(paused);
  // The paused data goes to the constructor whatever happens, so a failure leaves None.
  state.phase.value = TorrentPhase::None{};
  auto [errors_tx, errors_rx] = core::oneshot<Error>();
  auto live = live_torrent_new(std::move(taken), std::move(errors_tx), token);
  if (!live) return fail(std::move(live.error()));
  // The phase is set before the watchers are spawned, so neither of them can find the controller
  // still in None. Both take the state by weak reference, and the fatal-error task would have to
  // wait for the caller's lock anyway.
  state.phase.value = TorrentPhase::Live{*live};
  controller->phase_changed().notify_waiters();

  const auto& span = controller->span();
  auto receiver_span = task_span(span, "fatal_errors_receiver");
  (void)core::spawn_traced_task(
      controller->common()->executor, receiver_span, token,
      receive_fatal_error(std::weak_ptr<TorrentController>(controller), std::move(errors_rx), receiver_span));
  // Without a stream no peer adder is started. The adder is spawned through the live torrent,
  // while the error receiver runs on the common executor with the same token as the torrent.
  if (peers) spawn_external_peer_adder(*live, task_span(span, "external_peer_adder"), std::move(*peers));
  return {};
}

// Under the lock: begin a run, or hand the latest start's wishes to the run in progress.
void start_initializing(const std::shared_ptr<TorrentController>& controller, TorrentLockedState& state,
                        const std::shared_ptr<InitializingTorrent>& init, std::optional<PeerAddressStream> peers,
                        bool start_paused, std::shared_ptr<SessionServices> session, core::CancellationToken token) {
  // The newer request replaces the older one whole, peers included. If the first start asked for
  // start_paused = true and a second asks for false while the check is running, the torrent goes
  // live when the check ends, using the second start's peers.
  if (init_run_in_progress(state)) {
    // The run ends the way the latest start asks; this start's token is not needed.
    state.init_request = InitStartRequest{std::move(peers), start_paused};
    return;
  }
  // Each run gets its own number, which is how a stale run recognises itself. Say run 3 is
  // abandoned and a new start becomes run 4: when run 3 finally takes the lock it sees 4, not 3,
  // and leaves the phase alone.
  const std::uint64_t run = state.next_init_run++;
  state.init_run = run;
  state.init_request = InitStartRequest{std::move(peers), start_paused};
  state.init_token = token;
  // The old handle is taken out before init_task is overwritten and travels into the new run,
  // which waits for it before checking. The new task may start at once on another thread, but it
  // cannot move the phase until the caller releases the lock.
  auto previous = std::move(state.init_task);
  state.init_task = core::spawn_traced_task(
      controller->common()->executor, task_span(controller->span(), "initialize_and_start"), token,
      initialize_and_start(controller, init, std::move(session), token, run, std::move(previous)));
}

}  // namespace

std::string_view torrent_phase_name(TorrentPhaseKind kind) {
  switch (kind) {
    case TorrentPhaseKind::Initializing:
      return "Initializing";
    case TorrentPhaseKind::Paused:
      return "Paused";
    case TorrentPhaseKind::Live:
      return "Live";
    case TorrentPhaseKind::Error:
      return "Error";
    case TorrentPhaseKind::None:
      // With no default label, a compiler can warn when an enumerator is added and not handled.
      // None and any value outside the enum both end at the final return.
      break;
  }
  return "None";
}

std::string_view display_torrent_state(StatusState state) {
  switch (state) {
    case StatusState::Initializing:
      return "Initializing";
    case StatusState::Live:
      return "Live";
    case StatusState::Paused:
      return "Paused";
    // Error shares the fallback with out-of-range values. A torrent in the None phase is also
    // shown this way, since torrent_status reports None as StatusState::Error.
    case StatusState::Error:
      break;
  }
  return "Error";
}

// Nothing is spawned here: the phase is set to Initializing, and the check begins with the first
// torrent_start. The state is written without a lock because no other thread can have the object
// yet.
TorrentController::TorrentController(std::shared_ptr<const TorrentCommon> common,
                                     std::shared_ptr<const ResolvedMetadata> metadata,
                                     std::shared_ptr<InitializingTorrent> init,
                                     std::optional<std::vector<std::size_t>> only_files, bool paused)
    : common_(std::move(common)), metadata_(std::move(metadata)) {
  state_.only_files = std::move(only_files);
  state_.phase.value = TorrentPhase::Initializing{std::move(init)};
  state_.paused = paused;
}

std::shared_ptr<const ResolvedMetadata> TorrentController::metadata() const {
  // Metadata has its own mutex, apart from the state lock, and it is held only to copy the
  // pointer. This lets reinitialize call it while holding the state lock. The returned snapshot
  // stays valid even if set_metadata replaces the pointer afterwards.
  std::lock_guard lock(metadata_mutex_);
  return metadata_;
}

void TorrentController::set_metadata(std::shared_ptr<const ResolvedMetadata> metadata) {
  std::lock_guard lock(metadata_mutex_);
  // Swapping leaves the old pointer in the parameter, which outlives the lock. If this was the
  // last reference, the old metadata is therefore destroyed after the mutex is released.
  metadata_.swap(metadata);
}

TorrentPhaseKind TorrentController::phase_kind() const {
  // The answer is a snapshot, and the phase may change as soon as the lock is gone. Code that acts
  // on the phase has to test it again under the exclusive lock, as torrent_start_locked does.
  std::shared_lock lock(state_mutex_);
  return state_.phase.kind();
}

bool TorrentController::paused_intention() const {
  std::shared_lock lock(state_mutex_);
  return state_.paused;
}

std::optional<std::vector<std::size_t>> TorrentController::only_files() const {
  std::shared_lock lock(state_mutex_);
  return state_.only_files;
}

Result<void> torrent_start(const std::shared_ptr<TorrentController>& controller,
                           std::optional<PeerAddressStream> peers, bool start_paused) {
  // Upgraded before the lock: the session may only be released outside it.
  auto session = controller->common()->session.lock();
  // A dead session is refused before anything is touched, so neither the phase nor the paused
  // intention changes.
  if (!session) return fail("session is dead, cannot start torrent");
  std::unique_lock guard(controller->state_mutex());
  // The intention is stored under the same lock that torrent_start_locked then takes over, so no
  // other thread can slip in between recording it and acting on the phase.
  controller->locked_state().paused = start_paused;
  // A child token lets this torrent's work be cancelled alone, while cancelling the session's
  // token reaches it too.
  auto token = session->cancellation_token().child_token();
  return torrent_start_locked(controller, std::move(guard), std::move(peers), start_paused, std::move(session),
                              std::move(token));
}

Result<void> torrent_start_locked(const std::shared_ptr<TorrentController>& controller,
                                  std::unique_lock<std::shared_mutex> guard, std::optional<PeerAddressStream> peers,
                                  bool start_paused, std::shared_ptr<SessionServices> session,
                                  core::CancellationToken token) {
  // The guard passed in must own the controller's state mutex exclusively; everything below
  // changes the state without locking again.
  auto& state = controller->locked_state();
  // Whatever is not handed on (peers, token, session) is dropped after the lock is released.
  Result<void> result;
  switch (state.phase.kind()) {
    case TorrentPhaseKind::Paused:
      // With start_paused set, a paused torrent already is what was asked for, so the call
      // succeeds without change and the peers are dropped.
      if (!start_paused) result = go_live(controller, state, std::move(peers), std::move(token));
      break;
    case TorrentPhaseKind::Live:
      result = fail("torrent is already live");
      break;
    case TorrentPhaseKind::Error: {
      // The files are reopened while the phase is still Error, so a failure leaves the old error
      // in place. On success the phase becomes Initializing and the call recurses once, with the
      // lock handed along, to reach the Initializing branch.
      auto init = reinitialize(*controller, state);
      if (!init) {
        result = fail(std::move(init.error()));
        break;
      }
      state.phase.value = TorrentPhase::Initializing{*init};
      controller->phase_changed().notify_waiters();
      return torrent_start_locked(controller, std::move(guard), std::move(peers), start_paused, std::move(session),
                                  std::move(token));
    }
    case TorrentPhaseKind::Initializing: {
      // This is a copy of the shared pointer, so the run keeps the initializing torrent alive even
      // if the phase is replaced during the check.
      auto init = std::get<TorrentPhase::Initializing>(state.phase.value).init;
      start_initializing(controller, state, init, std::move(peers), start_paused, std::move(session),
                         std::move(token));
      break;
    }
    case TorrentPhaseKind::None:
      result = fail(empty_state_error());
      break;
  }
  // Unlocking by hand fixes the order: the guard is itself a parameter, so its destructor alone
  // would not guarantee that the lock goes before the session, the token and the peers.
  guard.unlock();
  return result;
}

Result<void> torrent_pause(TorrentController& controller) {
  std::unique_lock guard(controller.state_mutex());
  auto& state = controller.locked_state();
  switch (state.phase.kind()) {
    case TorrentPhaseKind::Live: {
      // A copy keeps the live torrent alive through the assignment of the Paused phase below,
      // which destroys the reference held in the variant.
      auto live = std::get<TorrentPhase::Live>(state.phase.value).live;
      auto paused = pause_live_torrent(*live);
      // When pausing fails the phase stays Live and the paused intention is left as it was, since
      // both are written only after success.
      if (!paused) return fail(std::move(paused.error()));
      state.phase.value = TorrentPhase::Paused{std::move(*paused)};
      state.paused = true;
      controller.phase_changed().notify_waiters();
      return {};
    }
    case TorrentPhaseKind::Initializing:
      return fail("torrent is initializing, can't pause");
    case TorrentPhaseKind::Paused:
      return fail("torrent is already paused");
    case TorrentPhaseKind::Error:
      return fail("can't pause torrent in error state");
    case TorrentPhaseKind::None:
      break;
  }
  return fail(empty_state_error());
}

void torrent_stop_with_error(TorrentController& controller, Error error) {
  std::unique_lock guard(controller.state_mutex());
  auto& state = controller.locked_state();
  TorrentPhase previous;
  // The old phase is moved into a local, so the visitor can take it apart while state.phase is
  // free for the Error that follows. Whatever the old phase was, the torrent ends in Error with
  // the newest error.
  std::swap(previous, state.phase);
  const auto& span = controller.span();
  std::visit(Overloaded{
                 [&](TorrentPhase::Live& live) {
                   // The data returned by a successful pause is not kept. A restart from Error
                   // opens the storage again through reinitialize, so it does not need it.
                   auto paused = pause_live_torrent(*live.live);
                   if (!paused) {
                     VEZADIVO_EVENT(span, Level::Warn, kTorrentStateTarget,
                                    "error pausing live torrent during fatal error handling: " +
                                        paused.error().report_text());
                   }
                 },
                 [&](TorrentPhase::Error& old) {
                   VEZADIVO_EVENT(span, Level::Warn, kTorrentStateTarget,
                                  "bug: torrent already was in error state when trying to stop it. Previous error "
                                  "was: " + old.error.report_text());
                 },
                 [&](TorrentPhase::None&) {
                   VEZADIVO_EVENT(span, Level::Warn, kTorrentStateTarget,
                                  "bug: torrent encountered in None state during fatal error handling");
                 },
                 [&](TorrentPhase::Initializing&) { abandon_init_run(state); },
                 [&](TorrentPhase::Paused&) {},
             },
             previous.value);
  controller.phase_changed().notify_waiters();
  state.phase.value = TorrentPhase::Error{std::move(error)};
}

// The returned pointer keeps the object alive but not the phase: the torrent may be paused right
// after the lock is released. Null means any phase other than Live.
std::shared_ptr<LiveTorrent> live_torrent_if_live(const TorrentController& controller) {
  std::shared_lock guard(controller.state_mutex());
  const auto& phase = controller.locked_state().phase.value;
  if (const auto* live = std::get_if<TorrentPhase::Live>(&phase)) return live->live;
  return nullptr;
}

TorrentStatus torrent_status(const TorrentController& controller) {
  TorrentStatus status;
  // Read before the state lock, so the two locks are not nested here. This total covers the whole
  // torrent and stands during Initializing and Error; Paused and Live replace it with the bytes of
  // the selected files.
  if (auto metadata = controller.metadata()) status.total_bytes = metadata->lengths.total_length();

  std::shared_lock guard(controller.state_mutex());
  std::visit(Overloaded{
                 [&](const TorrentPhase::Initializing& init) {
                   status.state = StatusState::Initializing;
                   // The counter is advanced by a check that may be running at this moment.
                   // Relaxed order is enough because the number stands alone and no other data is
                   // read on the strength of it.
                   status.progress_bytes = init.init->checked_bytes.load(std::memory_order_relaxed);
                 },
                 [&](const TorrentPhase::Paused& paused) {
                   const auto& chunks = paused.paused.chunks;
                   status.state = StatusState::Paused;
                   status.total_bytes = chunks.selected_bytes();
                   // Progress is derived from what is missing: with 100 bytes selected and 30
                   // still needed it is 70. When nothing is needed the torrent counts as finished,
                   // even if unselected files are incomplete.
                   status.progress_bytes = chunks.selected_bytes() - chunks.needed_bytes();
                   status.finished = chunks.needed_bytes() == 0;
                   const auto per_file = chunks.per_file_have_bytes();
                   status.per_file_bytes.assign(per_file.begin(), per_file.end());
                 },
                 [&](const TorrentPhase::Live& phase) {
                   const LiveTorrent& live = *phase.live;
                   status.state = StatusState::Live;
                   status.uploaded_bytes = live.uploaded_bytes.load(std::memory_order_relaxed);
                   {
                     // The live torrent's lock is taken inside the state lock. Code that needs
                     // both must keep this order, or two threads could deadlock. The inner block
                     // releases it before the counters and speeds are read.
                     std::shared_lock live_guard(live.locked_mutex);
                     if (const auto& chunks = live.locked.chunks) {
                       status.total_bytes = chunks->selected_bytes();
                       status.progress_bytes = chunks->selected_bytes() - chunks->needed_bytes();
                       status.finished = chunks->needed_bytes() == 0;
                       const auto per_file = chunks->per_file_have_bytes();
                       status.per_file_bytes.assign(per_file.begin(), per_file.end());
                     } else {
                       // Being paused: nothing is left to count.
                       status.total_bytes = 0;
                       status.progress_bytes = 0;
                       status.finished = true;
                     }
                   }
                   LiveStatus stats;
                   stats.counters = live_counter_snapshot(live);
                   // The average is left unset until a piece has been verified, which also avoids
                   // dividing by zero. For example, 6000 ms over 4 pieces gives 1500 ms, or 1.5
                   // seconds.
                   if (stats.counters.verified_pieces != 0) {
                     const double seconds = static_cast<double>(stats.counters.piece_time_ms) /
                                            static_cast<double>(stats.counters.verified_pieces) / 1000.0;
                     stats.average_piece_time =
                         std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(seconds));
                   }
                   stats.download_mib_per_sec = live.download_speed.speed_mib_per_sec();
                   stats.upload_mib_per_sec = live.upload_speed.speed_mib_per_sec();
                   if (auto remaining = live.download_speed.estimated_time_remaining()) {
                     stats.remaining_time = std::chrono::duration_cast<core::Duration>(*remaining);
                   }
                   status.live_status = std::move(stats);
                 },
                 [&](const TorrentPhase::Error& error) {
                   status.state = StatusState::Error;
                   status.error_text = error.error.report_text();
                 },
                 [&](const TorrentPhase::None&) {
                   status.state = StatusState::Error;
                   status.error_text = "bug: torrent in broken \"None\" state";
                 },
             },
             controller.locked_state().phase.value);
  return status;
}

Result<bool> torrent_is_private(const TorrentController& controller) {
  auto metadata = controller.metadata();
  // Unresolved metadata is an error and not false, so a caller can't mistake "not known yet" for
  // "public".
  if (!metadata) return fail("torrent is not resolved");
  return metadata->info->is_private;
}

std::unique_ptr<StorageBackend> take_storage_for_removal(TorrentController& controller) {
  std::unique_lock guard(controller.state_mutex());
  auto& state = controller.locked_state();
  TorrentPhase previous;
  // The phase is taken out and not put back, so after this call the controller no longer holds the
  // torrent's data. The result is null for Error and None, and also when pausing a live torrent
  // fails.
  std::swap(previous, state.phase);
  std::unique_ptr<StorageBackend> storage;
  std::visit(Overloaded{
                 [&](TorrentPhase::Initializing& init) {
                   // The run is abandoned before its storage is taken, so a check that ends later
                   // can't switch the torrent to Paused.
                   abandon_init_run(state);
                   if (auto taken = init.init->storage->storage_take()) storage = std::move(*taken);
                 },
                 [&](TorrentPhase::Paused& paused) { storage = std::move(paused.paused.storage); },
                 [&](TorrentPhase::Live& live) {
                   auto paused = pause_live_torrent(*live.live);
                   if (paused) {
                     storage = std::move(paused->storage);
                   } else {
                     VEZADIVO_EVENT(controller.span(), Level::Warn, kSessionTarget,
                                    "error pausing torrent: " + paused.error().chain_text());
                   }
                 },
                 [&](TorrentPhase::Error&) {},
                 [&](TorrentPhase::None&) {},
             },
             previous.value);
  controller.phase_changed().notify_waiters();
  return storage;
}

Result<ResolvedMetadata> build_torrent_metadata(core::TorrentMetaV1InfoOwned info,
                                                std::shared_ptr<const std::string> torrent_bytes,
                                                std::shared_ptr<const std::string> info_bytes) {
  // The layout and the name are both read from info before it is moved into the result below; the
  // order of these steps matters.
  auto layout = core::torrent_layout(*info);
  if (!layout) return fail(std::move(layout.error()));
  std::optional<std::string> name;
  // A name that fails the UTF-8 check is left out and does not fail the build, so users of the
  // result must cope with a missing name.
  if (info->name && !bencode::check_utf8(*info->name)) name.emplace(*info->name);
  return ResolvedMetadata{std::move(info), std::move(torrent_bytes), std::move(info_bytes), std::move(layout->files),
                          std::move(name), layout->lengths};
}

asio::awaitable<Result<void>> initialize_and_start(std::shared_ptr<TorrentController> controller,
                                                   std::shared_ptr<InitializingTorrent> init,
                                                   std::shared_ptr<SessionServices> session,
                                                   core::CancellationToken token, std::uint64_t run,
                                                   std::optional<core::TaskHandle> previous_run) {
  // Two checks of one torrent never overlap: an abandoned run is gone before this one begins.
  if (previous_run) co_await previous_run->wait();
  const auto& span = controller->span();

  // Held across the check and the final switch (including the live start), released at the end.
  auto permit = co_await session->initial_check_semaphore().async_acquire();
  if (!permit) {
    std::unique_lock guard(controller->state_mutex());
    auto& state = controller->locked_state();
    // Only this run's own bookkeeping is cleared. If a newer run has taken over, its number,
    // request and token must survive. The phase is not changed, so a later start can try again.
    if (state.init_run == run) {
      state.init_run = 0;
      state.init_request.reset();
      state.init_token.reset();
    }
    co_return fail(Error::bug("concurrent init semaphore was closed"));
  }

  auto checked = co_await initial_check(init, token);

  // The lock is taken only after the last co_await. A std::shared_mutex must be unlocked by the
  // thread that locked it, and a coroutine may resume on another thread, so no wait may be added
  // while the guard is held.
  std::unique_lock guard(controller->state_mutex());
  auto& state = controller->locked_state();
  // Only the run the latest start relies on moves the phase; any other finds the torrent moved on.
  const bool ours = state.init_run == run && state.phase.kind() == TorrentPhaseKind::Initializing;
  if (!ours) {
    guard.unlock();
    if (checked) {
      VEZADIVO_EVENT(span, Level::Debug, kTorrentStateTarget,
                     "no need to start torrent anymore, as it switched state from initilizing");
    } else {
      VEZADIVO_EVENT(span, Level::Debug, kTorrentStateTarget,
                     "initialization failed after the torrent switched state from initializing, ignoring: " +
                         checked.error().chain_text());
    }
    co_return Result<void>{};
  }
  if (!checked && checked.error().is<core::CancelledError>()) {
    // Stopped from above (the session ends): the phase stays Initializing for a later start.
    abandon_init_run(state);
    co_return fail(std::move(checked.error()));
  }
  state.init_run = 0;
  // The request is read only now, so wishes left by starts that came during the check are
  // honoured.
  auto request = std::move(state.init_request).value_or(InitStartRequest{});
  state.init_request.reset();
  // The token now belongs to what the run starts (the live torrent); nothing may cancel it as ours.
  state.init_token.reset();

  if (!checked) {
    // The error is copied, not moved, because its text is still needed for the task's own result
    // after the lock is released.
    state.phase.value = TorrentPhase::Error{checked.error()};
    guard.unlock();
    controller->phase_changed().notify_waiters();
    co_return fail(checked.error().report_text());
  }
  state.phase.value = TorrentPhase::Paused{std::move(*checked)};
  controller->phase_changed().notify_waiters();
  // The phase is Paused now, so this call either stays there or goes live, as the request says.
  // The lock is passed on without a gap, so no other thread can act on the short-lived Paused
  // phase first.
  co_return torrent_start_locked(controller, std::move(guard), std::move(request.peers), request.start_paused,
                                 std::move(session), std::move(token));
}

asio::awaitable<Result<void>> fatal_errors_receiver(std::weak_ptr<TorrentController> controller,
                                                    core::OneshotReceiver<Error> errors) {
  // This only forwards the coroutine with an empty span, for callers that have none of their own.
  return receive_fatal_error(std::move(controller), std::move(errors), core::Span());
}

asio::awaitable<Result<void>> external_peer_adder(std::weak_ptr<LiveTorrent> live, PeerAddressStream peers) {
  return feed_external_peers(std::move(live), std::move(peers), core::Span());
}

void spawn_external_peer_adder(const std::shared_ptr<LiveTorrent>& live, core::Span span, PeerAddressStream peers) {
  // The span is copied into the coroutine before being moved into the spawn call, so these two
  // lines can't be swapped. The coroutine gets a weak pointer because a task owned by the torrent
  // must not keep that torrent alive.
  auto task = feed_external_peers(std::weak_ptr<LiveTorrent>(live), std::move(peers), span);
  spawn_live_task(*live, std::move(span), std::move(task));
}

}  // namespace vezadivo
