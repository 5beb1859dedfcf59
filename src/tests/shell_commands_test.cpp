// The twelve commands through the dispatcher, against a real session in a temporary folder (no DHT,
// no listener).
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "poll.hpp"
#include "shell/commands.hpp"
#include "temp_dir.hpp"
#include "vezadivo/session.hpp"
#include "vezadivo/session/operations.hpp"
#include "vezadivo/torrent_state/mod.hpp"
#include "vezadivo_core/hash_id.hpp"
#include "vezadivo_core/runtime.hpp"
#include "vezadivo_sha1/sha1.hpp"

namespace orvalstream::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using vezadivo::test_support::poll_until;

// An upper limit for starting the session and for one answer. The waits end as soon as the result
// is there, so a long limit costs time only when a test fails.
constexpr auto kPatience = 20s;
// Piece size in bytes. Content sizes below are built from it, so the number of pieces and where
// they end are known.
constexpr std::uint32_t kPieceLength = 16384;

// A bencoded string: the length in bytes, a colon, then the raw bytes, so "kept" becomes "4:kept".
// It also carries the binary piece hashes, since nothing depends on a terminating zero.
std::string bstr(std::string_view s) { return fmt::format("{}:{}", s.size(), s); }

// A metainfo file for `content` under `name` (none: no name key): one file, or the listed files
// (path and length) that share the content in order; with an announce URL when given.
struct Metainfo {
  std::string bytes;
  // SHA-1 of the info dictionary alone, in hex. The tests compare it with the listed hash and the
  // magnet link.
  std::string info_hash_hex;
};
// Writes the bencode by hand. Dictionary keys must come in sorted order, hence files or length,
// then name, piece length and pieces. The lengths in files must add up to the content's size; this
// is not checked here.
Metainfo make_metainfo(const std::string& content, std::optional<std::string> name,
                       std::optional<std::vector<std::pair<std::vector<std::string>, std::size_t>>> files = std::nullopt,
                       std::optional<std::string> announce = std::nullopt) {
  std::string pieces;
  // One 20-byte digest per piece, joined without separators. substr clips the last piece, so 50152
  // bytes give four pieces, the last of 1000 bytes, and 80 bytes of digests.
  for (std::size_t at = 0; at < content.size(); at += kPieceLength) {
    const auto digest = vezadivo::sha1::sha1_of(std::string_view(content).substr(at, kPieceLength));
    pieces.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  std::string info = "d";
  if (files) {
    info += "5:filesl";
    for (const auto& [path, length] : *files) {
      info += "d6:lengthi" + std::to_string(length) + "e4:pathl";
      for (const auto& part : path) info += bstr(part);
      // The first e closes the path list, the second the file's dictionary.
      info += "ee";
    }
    info += "e";
  } else {
    info += "6:lengthi" + std::to_string(content.size()) + "e";
  }
  if (name) info += "4:name" + bstr(*name);
  info += "12:piece lengthi" + std::to_string(kPieceLength) + "e6:pieces" + bstr(pieces) + "e";
  std::string torrent = "d";
  // Stands outside info, so a tracker does not change the info hash. It comes first because
  // announce sorts before info.
  if (announce) torrent += "8:announce" + bstr(*announce);
  torrent += "4:info" + info + "e";
  vezadivo::core::HashId20 hash{};
  // The hash covers the exact bytes from the opening d to the closing e, so any change to how info
  // is written changes the torrent's identity.
  hash.bytes = vezadivo::sha1::sha1_of(info);
  return {torrent, vezadivo::core::hash_id_hex(hash)};
}

// Byte i is seed + 7i modulo 256: for 'a' the content starts 'a', 'h', 'o'. The pattern repeats
// every 256 bytes, so whole pieces of one content are identical; different seeds give different
// contents.
std::string content_of(std::size_t size, char seed) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(seed + i * 7);
  return content;
}

// Makes missing parent folders. The temporary stream is closed at the end of its statement, so the
// bytes are written out before the caller goes on.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The environment this process sees while the test runs, set before any thread starts.
class HomeOverride {
 public:
  // By the XDG convention a set XDG_CONFIG_HOME wins over the default below HOME, so it is removed
  // to keep the user's own configuration out of the test.
  explicit HomeOverride(const fs::path& home) {
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
};

// One answer of the dispatcher, counted.
struct Answers {
  std::mutex mutex;
  std::condition_variable changed;
  // A list instead of a single slot, so that a second answer is noticed and does not overwrite the
  // first.
  std::vector<vezadivo::Result<std::string>> got;
};

// Sends commands through dispatch_command as the program would, with a real runtime and session
// below a temporary folder. Tests call start() for a session with published state, or leave it out
// to see the commands without one. call() returns the raw result, while ok() and error() also
// check which way it went.
class ShellCommandsTest : public ::testing::Test {
 protected:
  ShellCommandsTest() {
    env_.runtime = &runtime_;
    // Hands out a copy of the pointer under the lock, so a command keeps its state alive even if
    // restart() resets state_ meanwhile. It is null until publish() has run.
    env_.state = [this] {
      std::lock_guard lock(state_mutex_);
      return state_;
    };
    // Records the path instead of starting a file manager.
    env_.open_path = [this](std::string_view path) -> vezadivo::Result<void> {
      opened_.emplace_back(path);
      return {};
    };
  }

  // The destructor's body runs before any member is destroyed, so the runtime is still there to
  // finish the torrents' work.
  ~ShellCommandsTest() override { settle(); }

  void settle() {
    if (!session_) return;
    // Every torrent leaves its check and its live tasks before the runtime stops.
    std::vector<std::shared_ptr<vezadivo::TorrentController>> torrents;
    // Only collects the torrents; the waiting and pausing below happen after the walk, not inside
    // its callback.
    vezadivo::for_each_torrent(*session_, [&](std::size_t, const auto& t) { torrents.push_back(t); });
    for (const auto& torrent : torrents) {
      EXPECT_TRUE(poll_until([&] { return torrent->phase_kind() != vezadivo::TorrentPhaseKind::Initializing; }));
      // A weak pointer, taken before the pause, lets the test see when the last owner has let go
      // without being an owner itself. For a torrent that is not live it is empty and counts as
      // expired at once.
      const std::weak_ptr<vezadivo::LiveTorrent> live = vezadivo::live_torrent_if_live(*torrent);
      (void)vezadivo::torrent_pause(*torrent);
      EXPECT_TRUE(poll_until([&] { return live.expired(); }));
    }
  }

  fs::path downloads() const { return dir_.path() / "downloads"; }

  void start_session() {
    vezadivo::SessionSettings settings;
    // Keeps the test off the public DHT; session_stats is later expected to report 0 nodes.
    settings.dht_disabled = true;
    // The store folder outlives a session, which is how restart() finds the torrents again.
    settings.persistence =
        vezadivo::PersistenceSetting{vezadivo::PersistenceSetting::JsonFolder{dir_.path() / "store"}};
    // The coroutine runs on the runtime's threads, and the future lets this thread wait for it
    // with a time limit.
    auto future = boost::asio::co_spawn(
        runtime_.executor(),
        vezadivo::new_session_boxed(vezadivo::SessionRuntime::of(runtime_), downloads(), std::move(settings)),
        boost::asio::use_future);
    ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
    auto session = future.get();
    ASSERT_TRUE(session) << session.error().chain_text();
    session_ = *session;
  }

  // Kept apart from start_session() because publishing the state is what makes the commands
  // usable.
  void publish() {
    std::lock_guard lock(state_mutex_);
    state_ = std::make_shared<ShellState>(session_);
  }

  void start() {
    start_session();
    publish();
  }

  // The program ends and starts again on the same folders.
  void restart() {
    // The torrents are settled while the session still exists. Then the state built from the
    // session goes, then the session, and only then does a new one open the same store and
    // download folders.
    settle();
    {
      std::lock_guard lock(state_mutex_);
      state_.reset();
    }
    session_.reset();
    start();
  }

  // The one answer to the call; fails the test when there is none in time or a second one comes.
  vezadivo::Result<std::string> call(std::string_view name, std::string_view args = "{}") {
    // Shared with the callback, so an answer that comes after the wait has given up still has
    // somewhere to go.
    auto answers = std::make_shared<Answers>();
    const bool handled = dispatch_command(env_, name, args, [answers](vezadivo::Result<std::string> r) {
      std::lock_guard lock(answers->mutex);
      answers->got.push_back(std::move(r));
      answers->changed.notify_all();
    });
    EXPECT_TRUE(handled) << name;
    std::unique_lock lock(answers->mutex);
    // The condition is tested before the first wait, so an answer given inside dispatch_command
    // itself is not missed.
    if (!answers->changed.wait_for(lock, kPatience, [&] { return !answers->got.empty(); })) {
      ADD_FAILURE() << name << " never answered";
      return vezadivo::fail("no answer");
    }
    // Counts what has arrived when the wait ends; the lock is still held, so the list cannot
    // change during the check.
    EXPECT_EQ(answers->got.size(), 1u);
    return answers->got.front();
  }

  // Expects success and parses the answer. A command with nothing to report answers JSON null,
  // which callers test with is_null().
  json ok(std::string_view name, std::string_view args = "{}") {
    auto answer = call(name, args);
    EXPECT_TRUE(answer) << name << ": " << answer.error().message();
    return answer ? json::parse(*answer) : json();
  }

  // Expects failure and returns the message. An unexpected success has already failed the test,
  // and callers then get an empty string.
  std::string error(std::string_view name, std::string_view args = "{}") {
    auto answer = call(name, args);
    EXPECT_FALSE(answer) << name << " answered " << answer.value_or("");
    return answer ? std::string() : answer.error().message();
  }

  // Adds the file's metainfo and waits until the torrent is in that state.
  std::uint64_t add_file(const fs::path& torrent_file, std::string_view state) {
    const json id = ok("add_torrent_file", json{{"path", torrent_file.string()}}.dump());
    EXPECT_TRUE(id.is_number_unsigned());
    const auto wanted = id.get<std::uint64_t>();
    // Asks through list_torrents, so the state waited for is the one a user of the commands would
    // see.
    EXPECT_TRUE(poll_until([&] {
      for (const auto& row : ok("list_torrents")) {
        if (row["id"] == wanted && row["state"] == state) return true;
      }
      return false;
    })) << "never " << state;
    return wanted;
  }

  vezadivo::test_support::TempDir dir_;
  // The order of these members matters. The folder must exist before HOME points into it, and HOME
  // must be set before runtime_ starts its threads. Destruction runs backwards, so the state and
  // the session go before the runtime, and the folder goes last.
  HomeOverride home_{dir_.path() / "home"};
  vezadivo::core::Runtime runtime_{2, 2};
  std::shared_ptr<vezadivo::TorrentSession> session_;
  std::mutex state_mutex_;
  std::shared_ptr<ShellState> state_;
  std::vector<std::string> opened_;
  CommandEnvironment env_;
};

// Names are matched exactly, including case and spaces. For an unknown name dispatch_command
// returns false and leaves the callback uncalled, so the caller has to answer.
TEST_F(ShellCommandsTest, only_the_exact_names_are_handled) {
  for (const char* name : {"LIST_TORRENTS", "List_torrents", "list_torrents ", "listTorrents", "", "open"}) {
    SCOPED_TRACE(name);
    bool replied = false;
    EXPECT_FALSE(dispatch_command(env_, name, "{}", [&](auto) { replied = true; }));
    EXPECT_FALSE(replied);
  }
}

// start() is left out, so env_.state returns null. The eleven commands that need the state get
// valid arguments, so the refusal can only come from the absent state.
TEST_F(ShellCommandsTest, before_the_state_exists_only_the_download_folder_opens) {
  const std::vector<std::pair<const char*, const char*>> calls = {
      {"add_magnet", R"({"magnet":"magnet:?xt=urn:btih:0000000000000000000000000000000000000000"})"},
      {"add_torrent_file", R"({"path":"/nonexistent"})"},
      {"list_torrents", "{}"},
      {"session_stats", "{}"},
      {"get_torrent_details", R"({"id":1})"},
      {"pause_torrent", R"({"id":1})"},
      {"resume_torrent", R"({"id":1})"},
      {"remove_torrent", R"({"id":1,"deleteFiles":false})"},
      {"get_magnet_link", R"({"id":1})"},
      {"get_speed_limits", "{}"},
      {"set_speed_limits", R"({"downloadKbps":1,"uploadKbps":1})"},
  };
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error(name, args), fmt::format("state not managed for field `state` on command `{}`", name));
  }

  // Lies below the HOME set by home_, which shows that the folder comes from the environment and
  // not from a session.
  const fs::path folder = dir_.path() / "home" / "Downloads" / "Orvalstream";
  EXPECT_TRUE(ok("open_download_folder").is_null());
  EXPECT_TRUE(fs::is_directory(folder));
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], folder.string());

  // Deleted by the user, it is made again; the opener's failure is answered as its text.
  fs::remove_all(folder);
  env_.open_path = [](std::string_view) -> vezadivo::Result<void> { return vezadivo::fail("no file manager"); };
  EXPECT_EQ(error("open_download_folder"), "no file manager");
  // The folder is made before the opener is called, so it exists even though opening failed.
  EXPECT_TRUE(fs::is_directory(folder));
}

// The key in the message is the one the command expects, so "delete_files" is reported as a
// missing deleteFiles.
TEST_F(ShellCommandsTest, bad_arguments_name_the_key_and_the_command_and_change_nothing) {
  start();
  struct Case {
    const char* name;
    const char* args;
    const char* key;
    const char* why;
  };
  constexpr const char* kU32 = "expected an unsigned 32-bit integer";
  constexpr const char* kU64 = "expected an unsigned 64-bit integer";
  // The limits are tested one step too far: 4294967296 is 2^32 and 18446744073709551616 is 2^64. A
  // fraction is refused even when whole, as in 1.0, and null counts as a wrong type, not as a
  // missing key. If the arguments are no object at all, the expected key is still named.
  const std::vector<Case> cases = {
      {"set_speed_limits", R"({"downloadKbps":"5","uploadKbps":1})", "downloadKbps", kU32},
      {"set_speed_limits", R"({"downloadKbps":-1,"uploadKbps":1})", "downloadKbps", kU32},
      {"set_speed_limits", R"({"downloadKbps":1.5,"uploadKbps":1})", "downloadKbps", kU32},
      {"set_speed_limits", R"({"downloadKbps":4294967296,"uploadKbps":1})", "downloadKbps", kU32},
      {"set_speed_limits", R"({"downloadKbps":5})", "uploadKbps", "missing key"},
      {"set_speed_limits", R"({"downloadKbps":5,"uploadKbps":null})", "uploadKbps", kU32},
      {"remove_torrent", R"({"id":1,"delete_files":true})", "deleteFiles", "missing key"},
      {"remove_torrent", R"({"id":1,"deleteFiles":"true"})", "deleteFiles", "expected a boolean"},
      {"get_torrent_details", R"({"id":"1"})", "id", kU64},
      {"pause_torrent", R"({"id":1.0})", "id", kU64},
      {"resume_torrent", R"({"id":18446744073709551616})", "id", kU64},
      {"get_magnet_link", R"({})", "id", "missing key"},
      {"add_magnet", R"({"magnet":7})", "magnet", "expected a string"},
      {"add_magnet", R"([])", "magnet", "the arguments are not a JSON object"},
      {"add_torrent_file", R"(not json)", "path", "the arguments are not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.name, c.args));
    EXPECT_EQ(error(c.name, c.args), fmt::format("invalid args `{}` for command `{}`: {}", c.key, c.name, c.why));
  }
  // One row has a valid downloadKbps and no uploadKbps. The limit must still be unset, so no value
  // may be applied before all of them have been read.
  EXPECT_EQ(session_->transfer_limits().download.load(), nullptr);
  EXPECT_EQ(session_->transfer_limits().upload.load(), nullptr);
  EXPECT_EQ(ok("get_speed_limits"), json::parse(R"({"download_kbps":0,"upload_kbps":0})"));
}

TEST_F(ShellCommandsTest, speed_limits_reach_the_engine_saturated_and_read_back_as_given) {
  start();
  // Compares the raw text, which also fixes the order of the keys and the form of the numbers.
  EXPECT_EQ(call("get_speed_limits").value_or(""), R"({"download_kbps":0,"upload_kbps":0})");
  // Pairs of KiB/s and the bytes the engine should hold. 4194303 * 1024 = 4294966272 still fits in
  // 32 bits; 4194304 * 1024 would be 4294967296 and is held at 4294967295. Zero stands for no
  // limit.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
      {1, 1024}, {4194303, 4294966272U}, {4194304, 4294967295U}, {4294967295U, 4294967295U}, {0, 0}};
  for (const auto& [kib, bytes] : cases) {
    SCOPED_TRACE(kib);
    // Upload one KiB/s more (or 0) so the two directions cannot be swapped unnoticed.
    const std::uint32_t up_kib = kib == 0 ? 0 : 1;
    const std::string answer = fmt::format(R"({{"download_kbps":{},"upload_kbps":{}}})", kib, up_kib);
    EXPECT_EQ(call("set_speed_limits", fmt::format(R"({{"downloadKbps":{},"uploadKbps":{}}})", kib, up_kib)).value_or(""),
              answer);
    const auto download = session_->transfer_limits().download.load();
    const auto upload = session_->transfer_limits().upload.load();
    // No limit means that there is no limiter object at all, not one set to zero.
    if (bytes == 0) {
      EXPECT_EQ(download, nullptr);
      EXPECT_EQ(upload, nullptr);
    } else {
      ASSERT_NE(download, nullptr);
      ASSERT_NE(upload, nullptr);
      EXPECT_EQ(download->burst(), bytes);
      EXPECT_EQ(upload->burst(), 1024u);
    }
    // Must be the number that was given. Worked out from the engine's bytes, 4294967295 KiB/s
    // would come back far smaller, because the engine's value was cut off.
    EXPECT_EQ(call("get_speed_limits").value_or(""), answer);
  }
}

TEST_F(ShellCommandsTest, unreadable_metainfo_files_are_refused_with_the_reason) {
  start();
  const fs::path missing = dir_.path() / "missing.torrent";
  const fs::path folder = dir_.path() / "a-folder.torrent";
  fs::create_directories(folder);
  const fs::path huge = dir_.path() / "huge.torrent";
  const fs::path at_cap = dir_.path() / "cap.torrent";
  // 64 MiB is 67108864 bytes. One byte more is refused for its size, while exactly that size is
  // still read and fails only in the decoder.
  for (const auto& [path, size] : {std::pair{huge, (64ULL << 20) + 1}, std::pair{at_cap, 64ULL << 20}}) {
    // resize_file needs an existing file, so an empty one is made first.
    std::ofstream(path).close();
    fs::resize_file(path, size);  // sparse: nothing is written
  }
  const fs::path link = dir_.path() / "link.torrent";
  // The link is followed before the kind of file is judged, so a link to a folder is refused like
  // the folder itself.
  fs::create_directory_symlink(folder, link);
  const fs::path garbage = dir_.path() / "garbage.torrent";
  write_file(garbage, "not bencode");

  const std::vector<std::pair<fs::path, std::string>> cases = {
      {missing, "Kunne ikke lese {}: No such file or directory (os error 2)"},
      {folder, "Kunne ikke lese {}: not a regular file"},
      {link, "Kunne ikke lese {}: not a regular file"},
      {huge, "Kunne ikke lese {}: larger than 64 MiB"},
      {at_cap, "error decoding torrent"},
      {garbage, "error decoding torrent"},
  };
  for (const auto& [path, text] : cases) {
    SCOPED_TRACE(path.string());
    // The pattern comes from the table and not from a constant, hence fmt::runtime. Texts without
    // braces simply leave the path unused.
    EXPECT_EQ(error("add_torrent_file", json{{"path", path.string()}}.dump()), fmt::format(fmt::runtime(text), path.string()));
  }
  EXPECT_EQ(error("add_magnet", R"({"magnet":"ftp://x"})"), "unsupported URL ftp://x. Supporting magnet:, http:, and https");
  // None of the refused files may leave a row behind.
  EXPECT_EQ(ok("list_torrents"), json::array());
}

TEST_F(ShellCommandsTest, a_torrent_with_its_data_present_is_listed_finished_and_controlled_by_id) {
  start();
  // 3 * 16384 + 1000 = 50152 bytes, so the check on restart also has to handle a short last piece.
  const std::string content = content_of(3 * kPieceLength + 1000, 'a');
  const auto meta = make_metainfo(content, "data.bin");
  write_file(dir_.path() / "data.torrent", meta.bytes);

  const std::uint64_t id = add_file(dir_.path() / "data.torrent", "Live");
  // Adding the same torrent again is no error; it answers the id that exists already.
  EXPECT_EQ(ok("add_torrent_file", json{{"path", (dir_.path() / "data.torrent").string()}}.dump()), id);
  EXPECT_EQ(ok("list_torrents")[0]["finished"], false);

  // The data arrives by other means; the next start checks it.
  write_file(downloads() / "data.bin", content);
  restart();
  // The list may show the torrent before its data has been checked, so the test waits for the
  // final state. settle() had paused it directly on the engine, and it is still expected to come
  // back Live.
  ASSERT_TRUE(poll_until([&] {
    const json rows = ok("list_torrents");
    return rows.size() == 1 && rows[0]["state"] == "Live" && rows[0]["finished"] == true;
  }));

  const json rows = ok("list_torrents");
  ASSERT_EQ(rows.size(), 1u);
  const json& row = rows[0];
  EXPECT_EQ(row["name"], "data.bin");
  EXPECT_EQ(row["info_hash"], meta.info_hash_hex);
  EXPECT_EQ(row["total_bytes"], content.size());
  EXPECT_EQ(row["progress_bytes"], content.size());
  EXPECT_EQ(row["finished"], true);
  EXPECT_TRUE(row["eta_seconds"].is_null());
  // The data was put there by the test and no peer sent any, yet total_downloaded equals the full
  // size: bytes found by the check count as downloaded.
  EXPECT_EQ(ok("session_stats"), json::parse(fmt::format(
                                      R"({{"total_downloaded":{},"total_uploaded":0,"download_speed_bps":0.0,)"
                                      R"("upload_speed_bps":0.0,"dht_nodes":0,"torrent_count":1}})",
                                      content.size())));

  const json details = ok("get_torrent_details", fmt::format(R"({{"id":{}}})", id));
  EXPECT_EQ(details["name"], "data.bin");
  EXPECT_EQ(details["state"], "Live");
  EXPECT_EQ(details["trackers"], json::array());
  EXPECT_EQ(details["files"], json::parse(fmt::format(R"([{{"name":"data.bin","length":{0},"downloaded":{0}}}])",
                                                      content.size())));
  EXPECT_EQ(details["peers"], json::array());
  EXPECT_EQ(ok("get_magnet_link", fmt::format(R"({{"id":{}}})", id)),
            "magnet:?xt=urn:btih:" + meta.info_hash_hex + "&dn=data.bin");

  const std::string by_id = fmt::format(R"({{"id":{}}})", id);
  EXPECT_TRUE(ok("pause_torrent", by_id).is_null());
  // Pausing or resuming twice is an error, so the caller learns that nothing changed.
  EXPECT_EQ(error("pause_torrent", by_id), "torrent is already paused");
  const json paused = ok("list_torrents")[0];
  EXPECT_EQ(paused["state"], "Paused");
  EXPECT_EQ(paused["download_speed_bps"], 0.0);
  // Pausing does not take away the finished mark.
  EXPECT_EQ(paused["finished"], true);
  EXPECT_TRUE(ok("resume_torrent", by_id).is_null());
  EXPECT_EQ(error("resume_torrent", by_id), "torrent is already live");

  for (const char* name : {"pause_torrent", "resume_torrent", "get_torrent_details", "get_magnet_link"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error(name, R"({"id":99})"), "Torrent not found");
  }
  // Removing an unknown id has its own message, which contains the id, unlike the four commands
  // above.
  EXPECT_EQ(error("remove_torrent", R"({"id":99,"deleteFiles":true})"), "torrent with id 99 did not exist");
}

TEST_F(ShellCommandsTest, removal_keeps_or_deletes_the_files_as_asked) {
  start();
  const auto kept = make_metainfo(content_of(kPieceLength, 'k'), "kept");
  write_file(dir_.path() / "kept.torrent", kept.bytes);
  // The files are 16394 and 16374 bytes, together 32768 or two pieces. The first file therefore
  // ends 10 bytes into the second piece, and that piece belongs to both files.
  const auto gone = make_metainfo(
      content_of(2 * kPieceLength, 'g'), "set",
      std::vector<std::pair<std::vector<std::string>, std::size_t>>{{{"inner", "part.bin"}, kPieceLength + 10},
                                                                    {{"top.bin"}, kPieceLength - 10}},
      "http://127.0.0.1:1/announce");
  write_file(dir_.path() / "set.torrent", gone.bytes);

  const std::uint64_t kept_id = add_file(dir_.path() / "kept.torrent", "Live");
  // No data has been received, yet the file is there once the torrent is live. That gives the
  // removal below something to keep.
  ASSERT_TRUE(fs::exists(downloads() / "kept"));
  EXPECT_TRUE(ok("remove_torrent", fmt::format(R"({{"id":{},"deleteFiles":false}})", kept_id)).is_null());
  EXPECT_EQ(ok("list_torrents"), json::array());
  EXPECT_EQ(error("get_torrent_details", fmt::format(R"({{"id":{}}})", kept_id)), "Torrent not found");
  EXPECT_EQ(error("remove_torrent", fmt::format(R"({{"id":{},"deleteFiles":false}})", kept_id)),
            fmt::format("torrent with id {} did not exist", kept_id));
  EXPECT_TRUE(fs::exists(downloads() / "kept"));

  const std::uint64_t id = add_file(dir_.path() / "set.torrent", "Live");
  const json details = ok("get_torrent_details", fmt::format(R"({{"id":{}}})", id));
  // The parts of the path are joined with a slash.
  EXPECT_EQ(details["files"][0]["name"], "inner/part.bin");
  EXPECT_EQ(details["files"][0]["downloaded"], 0);
  EXPECT_EQ(details["trackers"], json::array({"http://127.0.0.1:1/announce"}));
  // The tracker follows the name, with its colons and slashes percent-encoded so that it stays one
  // parameter.
  EXPECT_EQ(ok("get_magnet_link", fmt::format(R"({{"id":{}}})", id)),
            "magnet:?xt=urn:btih:" + gone.info_hash_hex + "&dn=set&tr=http%3A%2F%2F127.0.0.1%3A1%2Fannounce");
  ASSERT_TRUE(fs::exists(downloads() / "set" / "inner" / "part.bin"));
  EXPECT_TRUE(ok("remove_torrent", fmt::format(R"({{"id":{},"deleteFiles":true}})", id)).is_null());
  // The torrent's whole folder is gone, including inner, while the file kept from the first
  // torrent is untouched.
  EXPECT_FALSE(fs::exists(downloads() / "set"));
  EXPECT_TRUE(fs::exists(downloads() / "kept"));
  EXPECT_EQ(ok("session_stats")["torrent_count"], 0);
}

TEST_F(ShellCommandsTest, a_torrent_without_a_name_is_pending_in_the_list_and_unnamed_in_the_details) {
  start();
  const std::string content = content_of(kPieceLength, 'n');
  write_file(dir_.path() / "unnamed.torrent", make_metainfo(content, std::nullopt).bytes);
  // Does not wait for a state, since the names are expected to be right as soon as the torrent has
  // been added.
  const json id = ok("add_torrent_file", json{{"path", (dir_.path() / "unnamed.torrent").string()}}.dump());
  EXPECT_EQ(ok("list_torrents")[0]["name"], "(metadata pending)");
  EXPECT_EQ(ok("get_torrent_details", json{{"id", id}}.dump())["name"], "(uten navn)");
  // Without a name the link leaves out dn altogether and does not carry either placeholder.
  EXPECT_EQ(ok("get_magnet_link", json{{"id", id}}.dump()).get<std::string>().find("&dn="), std::string::npos);
}

}  // namespace
}  // namespace orvalstream::shell
