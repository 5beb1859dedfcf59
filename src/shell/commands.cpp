/*
 * Turns a command name and JSON arguments from the page into one reply. dispatch_command looks the
 * name up and takes one of two paths: short commands run in the caller through run_at_once, while
 * the others become a coroutine on the runtime, where run_task_command does the work. Both paths
 * decode arguments with CommandArgs, fetch the shared state where the command needs it, and end in
 * json_text. On the task path AnswerOnce holds the reply, so the page hears back even when the
 * task never finishes.
 */
#include "shell/commands.hpp"

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "shell/download_folder.hpp"
#include "shell/metainfo_file.hpp"
#include "shell/records.hpp"
#include "vezadivo/limits.hpp"
#include "vezadivo/session.hpp"
#include "vezadivo/session/add.hpp"
#include "vezadivo/session/operations.hpp"
#include "vezadivo_core/runtime.hpp"
#include "vezadivo_core/spawn_utils.hpp"
#include "vezadivo_bencode/utf8.hpp"

namespace orvalstream::shell {

namespace asio = boost::asio;
using vezadivo::Result;
using vezadivo::fail;

namespace {

// The values serve as indexes into kCommandNames, so both lists must keep the same order and
// length.
enum class Command : std::uint8_t {
  AddMagnet,
  AddTorrentFile,
  ListTorrents,
  SessionStats,
  GetTorrentDetails,
  PauseTorrent,
  ResumeTorrent,
  RemoveTorrent,
  GetMagnetLink,
  GetSpeedLimits,
  SetSpeedLimits,
  OpenDownloadFolder,
};

constexpr std::array<std::string_view, 12> kCommandNames = {
    "add_magnet",      "add_torrent_file", "list_torrents",   "session_stats",
    "get_torrent_details", "pause_torrent", "resume_torrent", "remove_torrent",
    "get_magnet_link", "get_speed_limits", "set_speed_limits", "open_download_folder"};

// The match is exact and case-sensitive. An empty result makes dispatch_command return false.
std::optional<Command> command_named(std::string_view name) {
  for (std::size_t i = 0; i < kCommandNames.size(); ++i) {
    if (kCommandNames[i] == name) return static_cast<Command>(i);
  }
  return std::nullopt;
}

std::string_view name_of(Command command) { return kCommandNames[static_cast<std::size_t>(command)]; }

// Chooses the path, and must agree with the two switches: a command listed here needs a case in
// run_at_once, any other a case in run_task_command. A mismatch ends in their default branch as a
// bug error.
bool runs_at_once(Command command) {
  return command == Command::GetMagnetLink || command == Command::GetSpeedLimits ||
         command == Command::SetSpeedLimits || command == Command::OpenDownloadFolder;
}


// The arguments of one invocation, decoded key by key in the command's order.
class CommandArgs {
 public:
  // Bad JSON is not reported here: doc_ stays empty and the first key lookup fails. Commands that
  // read no arguments therefore accept any text, even none.
  CommandArgs(std::string_view json, Command command) : command_(command) {
    auto parsed = nlohmann::json::parse(json, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) doc_ = std::move(parsed);
  }

  [[nodiscard]] Result<std::string> text(std::string_view key) const {
    auto value = find(key);
    if (!value) return fail(value.error());
    if (!(*value)->is_string()) return refuse(key, "expected a string");
    return (*value)->get<std::string>();
  }

  [[nodiscard]] Result<bool> boolean(std::string_view key) const {
    auto value = find(key);
    if (!value) return fail(value.error());
    if (!(*value)->is_boolean()) return refuse(key, "expected a boolean");
    return (*value)->get<bool>();
  }

  [[nodiscard]] Result<std::uint64_t> unsigned64(std::string_view key) const {
    auto value = find(key);
    if (!value) return fail(value.error());
    // The parser stores non-negative integer literals as unsigned, so -1 and 1.0 are both refused
    // instead of being converted.
    if (!(*value)->is_number_unsigned()) return refuse(key, "expected an unsigned 64-bit integer");
    return (*value)->get<std::uint64_t>();
  }

  [[nodiscard]] Result<std::uint32_t> unsigned32(std::string_view key) const {
    auto value = find(key);
    if (!value) return fail(value.error());
    // The range is tested at 64 bits before narrowing: 4294967295 passes, while 4294967296 is
    // refused rather than wrapping to 0.
    if (!(*value)->is_number_unsigned() ||
        (*value)->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return refuse(key, "expected an unsigned 32-bit integer");
    }
    return static_cast<std::uint32_t>((*value)->get<std::uint64_t>());
  }

 private:
  [[nodiscard]] std::unexpected<vezadivo::Error> refuse(std::string_view key, std::string_view why) const {
    return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, name_of(command_), why));
  }

  // The pointer leads into doc_ and is valid only as long as this object. A key holding null
  // counts as present and is then refused by the caller's type check.
  [[nodiscard]] Result<const nlohmann::json*> find(std::string_view key) const {
    if (!doc_) return refuse(key, "the arguments are not a JSON object");
    const auto it = doc_->find(key);
    if (it == doc_->end()) return refuse(key, "missing key");
    return &*it;
  }

  Command command_;
  std::optional<nlohmann::json> doc_;
};

// Covers an unset accessor, a null state and a state without a session, so callers may dereference
// the session. The returned shared_ptr keeps the state alive while a command is suspended.
Result<std::shared_ptr<ShellState>> shell_state(const CommandEnvironment& env, Command command) {
  std::shared_ptr<ShellState> state = env.state ? env.state() : nullptr;
  if (!state || !state->session) {
    return fail(fmt::format("state not managed for field `state` on command `{}`", name_of(command)));
  }
  return state;
}

// Adding a torrent the session already has counts as success and returns the existing id. An
// outcome that is neither existing nor created is an error.
Result<Json> added_torrent_id(const Result<vezadivo::AddOutcome>& outcome) {
  if (!outcome) return fail(outcome.error().message());
  using vezadivo::AddOutcome;
  if (const auto* existing = std::get_if<AddOutcome::Existing>(&outcome->value)) return Json(existing->id);
  if (const auto* created = std::get_if<AddOutcome::Created>(&outcome->value)) return Json(created->id);
  return fail("Listed only, not added");
}

// The result may be null, and each caller tests it and answers "Torrent not found".
std::shared_ptr<vezadivo::TorrentController> torrent_by_id(const ShellState& state, std::uint64_t id) {
  return vezadivo::get_torrent(*state.session, vezadivo::TorrentKey::id(id));
}

// --- The commands that run as tasks.

asio::awaitable<Result<Json>> add_magnet(std::shared_ptr<ShellState> state, std::string magnet) {
  // The coroutine takes its parameters by value, so the state and its session outlive the
  // suspension here.
  auto outcome =
      co_await vezadivo::add_torrent(state->session, vezadivo::TorrentSource::link(std::move(magnet)), std::nullopt);
  co_return added_torrent_id(outcome);
}

asio::awaitable<Result<Json>> add_torrent_file(std::shared_ptr<ShellState> state, std::string path,
                                               asio::thread_pool::executor_type pool) {
  // The file is read through the pool executor passed in, and the coroutine is suspended until the
  // result is there.
  auto read = co_await read_metainfo_file_on(pool, path);
  if (!read) co_return fail(fmt::format("Kunne ikke lese {}: {}", path, read.error().message()));
  auto bytes = std::make_shared<const std::string>(std::move(*read));
  auto outcome =
      co_await vezadivo::add_torrent(state->session, vezadivo::TorrentSource::metainfo(std::move(bytes)), std::nullopt);
  co_return added_torrent_id(outcome);
}

asio::awaitable<Result<Json>> pause_torrent(std::shared_ptr<ShellState> state, std::uint64_t id) {
  auto torrent = torrent_by_id(*state, id);
  if (!torrent) co_return fail("Torrent not found");
  // The lookup above gives a shared_ptr, which is handed on, so the torrent object stays alive for
  // the operation even if it leaves the session meanwhile.
  auto paused = co_await vezadivo::pause_registered_torrent(*state->session, std::move(torrent));
  if (!paused) co_return fail(paused.error().message());
  co_return Json(nullptr);
}

asio::awaitable<Result<Json>> resume_torrent(std::shared_ptr<ShellState> state, std::uint64_t id) {
  auto torrent = torrent_by_id(*state, id);
  if (!torrent) co_return fail("Torrent not found");
  auto resumed = co_await vezadivo::unpause_torrent(state->session, std::move(torrent));
  if (!resumed) co_return fail(resumed.error().message());
  co_return Json(nullptr);
}

asio::awaitable<Result<Json>> remove_torrent(std::shared_ptr<ShellState> state, std::uint64_t id, bool delete_files) {
  // Unlike pause and resume, there is no lookup first: the key goes straight to delete_torrent,
  // and its error is the answer.
  auto removed = co_await vezadivo::delete_torrent(*state->session, vezadivo::TorrentKey::id(id), delete_files);
  if (!removed) co_return fail(removed.error().message());
  co_return Json(nullptr);
}

Result<Json> list_torrents(const ShellState& state) {
  Json rows = Json::array();
  // An empty session gives an empty array, not null.
  for (const auto& row : build_torrent_summaries(*state.session)) rows.push_back(to_json(row));
  return rows;
}

Result<Json> torrent_details(const ShellState& state, std::uint64_t id) {
  auto torrent = torrent_by_id(state, id);
  if (!torrent) return fail("Torrent not found");
  return to_json(build_torrent_details(id, *torrent));
}

// Decodes, finds the state and runs the body of a task command.
asio::awaitable<Result<Json>> run_task_command(CommandEnvironment env, Command command, std::string args_json) {
  const CommandArgs args(args_json, command);
  // In the cases below arguments are decoded before the state is fetched, so a bad argument is the
  // error reported even when no state is available.
  switch (command) {
    case Command::AddMagnet: {
      auto magnet = args.text("magnet");
      if (!magnet) co_return fail(magnet.error());
      auto state = shell_state(env, command);
      if (!state) co_return fail(state.error());
      co_return co_await add_magnet(std::move(*state), std::move(*magnet));
    }
    case Command::AddTorrentFile: {
      auto path = args.text("path");
      if (!path) co_return fail(path.error());
      auto state = shell_state(env, command);
      if (!state) co_return fail(state.error());
      // env.runtime is dereferenced without a test, because dispatch_command starts a task only
      // when it is not null.
      co_return co_await add_torrent_file(std::move(*state), std::move(*path), env.runtime->blocking_executor());
    }
    case Command::ListTorrents: {
      auto state = shell_state(env, command);
      if (!state) co_return fail(state.error());
      co_return list_torrents(**state);
    }
    case Command::SessionStats: {
      auto state = shell_state(env, command);
      if (!state) co_return fail(state.error());
      co_return to_json(session_totals(*(*state)->session));
    }
    case Command::GetTorrentDetails: {
      auto id = args.unsigned64("id");
      if (!id) co_return fail(id.error());
      auto state = shell_state(env, command);
      if (!state) co_return fail(state.error());
      co_return torrent_details(**state, *id);
    }
    // Both commands take the same single argument, so they share the decoding and part ways only
    // at the end.
    case Command::PauseTorrent:
    case Command::ResumeTorrent: {
      auto id = args.unsigned64("id");
      if (!id) co_return fail(id.error());
      auto state = shell_state(env, command);
      if (!state) co_return fail(state.error());
      if (command == Command::PauseTorrent) co_return co_await pause_torrent(std::move(*state), *id);
      co_return co_await resume_torrent(std::move(*state), *id);
    }
    case Command::RemoveTorrent: {
      auto id = args.unsigned64("id");
      if (!id) co_return fail(id.error());
      // Decoded after id, so when both are missing the error names id. The flag has no default: a
      // call without it deletes nothing.
      auto delete_files = args.boolean("deleteFiles");
      if (!delete_files) co_return fail(delete_files.error());
      auto state = shell_state(env, command);
      if (!state) co_return fail(state.error());
      co_return co_await remove_torrent(std::move(*state), *id, *delete_files);
    }
    default:
      co_return fail(vezadivo::Error::bug("not a task command"));
  }
}

// --- The commands that run at once.

Result<Json> get_magnet_link(const ShellState& state, std::uint64_t id) {
  auto torrent = torrent_by_id(state, id);
  if (!torrent) return fail("Torrent not found");
  // The metadata pointer may be null, in which case the link is built without a name.
  const auto metadata = torrent->metadata();
  const std::optional<std::string> name = metadata ? metadata->name : std::nullopt;
  return Json(build_magnet_link(torrent->info_hash(), name, torrent->common()->trackers));
}

Result<Json> set_speed_limits(ShellState& state, SpeedLimits limits) {
  auto& engine_limits = state.session->transfer_limits();
  // The engine receives converted rates, while the state keeps the kbps figures as given, which is
  // what get_speed_limits later returns. Both must change together or the page would show limits
  // that are not in force.
  vezadivo::set_download_limit(engine_limits, speed_limit_bytes_per_second(limits.download_kbps));
  vezadivo::set_upload_limit(engine_limits, speed_limit_bytes_per_second(limits.upload_kbps));
  state.set_limits(limits);
  return to_json(limits);
}

Result<Json> open_download_folder(const CommandEnvironment& env) {
  const auto folder = resolve_download_folder();
  std::error_code ignored;
  // A failure to create the folder is not reported here; the opener is still called, and its error
  // is the one the page sees.
  std::filesystem::create_directories(folder, ignored);
  if (!env.open_path) return fail("no opener for folders");
  // A native path can hold bytes that are not valid UTF-8, hence the lossy conversion to text.
  auto opened = env.open_path(vezadivo::bencode::lossy_utf8(folder.native()));
  if (!opened) return fail(opened.error().message());
  return Json(nullptr);
}

// The two limits, in the table's order, then the state.
Result<Json> decode_speed_limit_args(const CommandEnvironment& env, const CommandArgs& args) {
  auto download = args.unsigned32("downloadKbps");
  if (!download) return fail(download.error());
  auto upload = args.unsigned32("uploadKbps");
  if (!upload) return fail(upload.error());
  auto state = shell_state(env, Command::SetSpeedLimits);
  if (!state) return fail(state.error());
  return set_speed_limits(**state, SpeedLimits{*download, *upload});
}

// Runs entirely in the caller's thread without suspending, so the borrowed environment and
// argument text remain valid throughout.
Result<Json> run_at_once(const CommandEnvironment& env, Command command, std::string_view args_json) {
  const CommandArgs args(args_json, command);
  switch (command) {
    case Command::GetMagnetLink: {
      auto id = args.unsigned64("id");
      if (!id) return fail(id.error());
      auto state = shell_state(env, command);
      if (!state) return fail(state.error());
      return get_magnet_link(**state, *id);
    }
    case Command::GetSpeedLimits: {
      auto state = shell_state(env, command);
      if (!state) return fail(state.error());
      return to_json((*state)->limits());
    }
    case Command::SetSpeedLimits:
      return decode_speed_limit_args(env, args);
    case Command::OpenDownloadFolder:
      // Needs no state, so the folder can be opened even when there is no session.
      return open_download_folder(env);
    default:
      return fail(vezadivo::Error::bug("not a command that runs at once"));
  }
}

// Answers once: by the body, or, when the task is destroyed before its body ended (the runtime
// stopped), with an error so the page is not left waiting.
class AnswerOnce {
 public:
  AnswerOnce(CommandReply reply, Command command) : reply_(std::move(reply)), command_(command) {}
  AnswerOnce(const AnswerOnce&) = delete;
  AnswerOnce& operator=(const AnswerOnce&) = delete;
  ~AnswerOnce() {
    // The exchange sets the flag and tells whether it was already set, so reply_ is called by
    // whichever side gets there first and by no other. After a normal answer the destructor does
    // nothing.
    if (!answered_.exchange(true)) {
      reply_(fail(fmt::format("command `{}` stopped before it answered", name_of(command_))));
    }
  }
  void answer(Result<std::string> result) {
    if (!answered_.exchange(true)) reply_(std::move(result));
  }

 private:
  CommandReply reply_;
  Command command_;
  std::atomic<bool> answered_{false};
};

// Only the error's own message goes to the page. Invalid UTF-8, as a torrent name might contain,
// is replaced, because dump would otherwise throw.
Result<std::string> json_text(const Result<Json>& result) {
  if (!result) return fail(result.error().message());
  return result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Environment and arguments are held by value, since the coroutine goes on after dispatch_command
// has returned.
asio::awaitable<Result<void>> command_task(CommandEnvironment env, Command command, std::string args_json,
                                           std::shared_ptr<AnswerOnce> answer) {
  std::optional<Result<Json>> result;
  try {
    // Exceptions become an ordinary error result, so a throwing command still reaches the answer
    // below with its own message.
    result.emplace(co_await run_task_command(std::move(env), command, std::move(args_json)));
  } catch (const std::exception& e) {
    result.emplace(fail(fmt::format("command `{}` failed: {}", name_of(command), e.what())));
  }
  answer->answer(json_text(*result));
  // The command's own failure went to the page; the task itself succeeded.
  co_return Result<void>{};
}

}  // namespace

// False means the name is unknown and reply was not called, leaving the caller to respond. True
// means the reply has been given or is now the task's duty, even if the command failed.
bool dispatch_command(const CommandEnvironment& env, std::string_view name, std::string_view args_json,
                      CommandReply reply) {
  const auto command = command_named(name);
  if (!command) return false;
  if (runs_at_once(*command)) {
    reply(json_text(run_at_once(env, *command, args_json)));
    return true;
  }
  // Wrapped before the runtime test, so both the refusal and the task answer through the same
  // object.
  auto answer = std::make_shared<AnswerOnce>(std::move(reply), *command);
  if (env.runtime == nullptr) {
    answer->answer(fail(fmt::format("command `{}` has no runtime to run on", name_of(*command))));
    return true;
  }
  // The argument text is copied because the view need not outlast this call. Moving answer makes
  // the task its only owner, so destroying an unfinished task runs the destructor that replies.
  vezadivo::core::spawn_traced_task(env.runtime->executor(), vezadivo::core::Span(), std::nullopt,
                                    command_task(env, *command, std::string(args_json), std::move(answer)));
  return true;
}

}  // namespace orvalstream::shell
