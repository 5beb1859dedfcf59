// The JSON persistence store on temporary folders: "session.json" byte for byte, its reading rules,
// ids, deletes, metainfo files, failed flushes, and the have-bitfield files with their mapping.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "live_test_support.hpp"
#include "vezadivo/bitv_factory.hpp"
#include "vezadivo/session_persistence/json.hpp"
#include "vezadivo/torrent_state/mod.hpp"

namespace vezadivo {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::Level;
using live_test::LiveRig;
using live_test::peer_id_of;
using test_support::read_file;

// Writes by explicit length in binary mode, so zero bytes and empty texts arrive unchanged. An
// existing file is cut and rewritten in place, so a descriptor already open on it sees the new
// content.
void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Lists names of the folder's direct entries. A set makes comparisons independent of directory
// order, and a leftover temporary file shows up as an extra name.
std::set<std::string> files_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The store builds the ".torrent" and ".bitv" file names from this text, so tests use it to find
// or plant those files.
std::string hex_of(std::uint8_t fill) { return core::hash_id_hex(peer_id_of(fill)); }

// A torrent as the store sees it.
struct Stored {
  std::uint8_t hash_fill = 0x01;
  fs::path folder = "/downloads";
  std::vector<std::string> trackers = {};
  // No value is written as null and means every file. A list keeps its order.
  std::optional<std::vector<std::size_t>> only_files = std::nullopt;
  bool paused = false;
  std::string torrent_bytes = {};  // empty: the torrent has no metainfo bytes
  // False swaps in a probe factory, which the store refuses.
  bool filesystem_storage = true;
};

// The test torrent of the live rig in a temporary folder, and a store over a folder of its own.
class PersistenceTest : public ::testing::Test {
 protected:
  // Spawns the coroutine on the rig's runtime and blocks the test thread until it ends. An
  // exception thrown inside comes out of get().
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(rig.runtime->executor(), std::move(task), asio::use_future).get();
  }

  // Records a failure and returns null, so callers assert on the pointer before using it. A second
  // call on the same folder acts as a restart, because it reads what an earlier store left there.
  std::shared_ptr<JsonSessionPersistenceStore> open(const fs::path& folder) {
    auto store = run(make_json_session_persistence_store(folder, rig.runtime->blocking_executor()));
    EXPECT_TRUE(store) << store.error().chain_text();
    return store ? *store : nullptr;
  }

  // Works on copies of the rig's common data and metadata, so one torrent's settings do not leak
  // into another's. The id in the common data stays the rig's; the id a record is filed under is
  // the one passed to store().
  std::shared_ptr<TorrentController> torrent(const Stored& stored) {
    auto common = std::make_shared<TorrentCommon>(*rig.common);
    common->info_hash = peer_id_of(stored.hash_fill);
    common->trackers = stored.trackers;
    common->options.storage.output_folder = stored.folder;
    if (!stored.filesystem_storage) {
      common->storage_factory = std::make_shared<live_test::ProbedFactory>(std::make_shared<live_test::StorageProbe>());
    }
    auto metadata = std::make_shared<ResolvedMetadata>(*rig.metadata);
    if (!stored.torrent_bytes.empty()) metadata->torrent_bytes = std::make_shared<const std::string>(stored.torrent_bytes);
    return std::make_shared<TorrentController>(common, metadata, nullptr, stored.only_files, stored.paused);
  }

  // Changes the live state under its lock and writes nothing. The flag reaches "session.json" when
  // update_metadata is called next.
  static void set_paused(TorrentController& controller, bool paused) {
    std::unique_lock lock(controller.state_mutex());
    controller.locked_state().paused = paused;
  }

  // Matches level, target and the whole message. The log is not reset between calls, so the counts
  // cover everything the test has done up to that point.
  [[nodiscard]] std::vector<core::CapturedEvent> store_events(Level level, std::string_view message) const {
    std::vector<core::CapturedEvent> out;
    for (auto& event : rig.events()) {
      if (event.level == level && event.target == kJsonPersistenceTarget && event.message == message) {
        out.push_back(event);
      }
    }
    return out;
  }

  // A missing field gives a placeholder instead of an empty string, so a failed comparison tells
  // absent from empty.
  static std::string field_of(const core::CapturedEvent& event, std::string_view name) {
    for (const auto& field : event.fields) {
      if (field.name == name) return field.value;
    }
    return "(no field)";
  }

  LiveRig rig;  // first: log capture and runtime
  // Two levels below the temporary folder, so opening the store has to create parents as well. It
  // reads the rig, which therefore has to be declared above it.
  fs::path folder = rig.dir.path() / "data" / "session";
  fs::path db_path = folder / "session.json";
};

// ---- construction, ids and the file's exact bytes ----

TEST_F(PersistenceTest, a_first_start_creates_the_folder_and_writes_nothing_until_the_first_change) {
  auto store = open(folder);
  ASSERT_TRUE(store);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(files_in(folder).empty());
  EXPECT_EQ(store->debug_text(), "JSON database: \"" + folder.string() + "\"");
  // With no records the first id is 0. None of the calls up to the next listing may create a file.
  EXPECT_EQ(run(store->next_id()).value(), 0u);
  EXPECT_EQ(store->stream_stored()->remaining(), 0u);
  EXPECT_TRUE(files_in(folder).empty());

  // The first change writes both files: the record goes into "session.json" and the metainfo bytes
  // go unaltered into a file named after the hash.
  ASSERT_TRUE(run(store->store(0, torrent({.torrent_bytes = "d4:infodee"}))));
  EXPECT_EQ(files_in(folder), (std::set<std::string>{"session.json", hex_of(0x01) + ".torrent"}));
  EXPECT_EQ(read_file(folder / (hex_of(0x01) + ".torrent")), "d4:infodee");
}

TEST_F(PersistenceTest, writes_session_json_byte_for_byte_and_an_empty_database_as_an_empty_torrents_object) {
  auto store = open(folder);
  ASSERT_TRUE(store);
  // The folder mixes the kinds of characters the writer treats differently. Quotes, the backslash
  // and the five common controls get short escapes, 0x01 and 0x1f become four-digit escapes, and
  // 0x7f and the two UTF-8 bytes stay raw. The three trackers come out as two, sorted with "http"
  // before "udp", while the file list keeps its order 3, 1.
  ASSERT_TRUE(run(store->store(7, torrent({.hash_fill = 0xab,
                                           .folder = "/dl/\"q\"\\\b\f\n\r\t\x01\x1f\x7f\xc3\xa9/",
                                           .trackers = {"udp://t:80", "http://t/a?x=\"1\"", "udp://t:80"},
                                           .only_files = std::vector<std::size_t>{3, 1},
                                           .paused = true}))));
  // Stored second but written first, because records are ordered by id.
  ASSERT_TRUE(run(store->store(0, torrent({.hash_fill = 0x01, .folder = "/srv/a"}))));
  const std::string expected =
      R"({"torrents":{"0":{"info_hash":")" + hex_of(0x01) +
      R"(","trackers":[],"output_folder":"/srv/a","only_files":null,"is_paused":false},"7":{"info_hash":")" +
      hex_of(0xab) +
      R"(","trackers":["http://t/a?x=\"1\"","udp://t:80"],"output_folder":"/dl/\"q\"\\\b\f\n\r\t\u0001\u001f)" +
      "\x7f\xc3\xa9/" + R"(","only_files":[3,1],"is_paused":true}}})";
  // The whole text is compared, so any space or final newline from the writer would fail here.
  EXPECT_EQ(read_file(db_path), expected);

  ASSERT_TRUE(run(store->delete_torrent(7)));
  ASSERT_TRUE(run(store->delete_torrent(0)));
  EXPECT_EQ(read_file(db_path), R"({"torrents":{}})");
}

TEST_F(PersistenceTest, next_id_is_one_past_the_largest_stored_id_and_never_fills_gaps) {
  struct Case {
    std::size_t deleted;
    std::size_t next;
  };
  // Starting from ids 0, 1 and 2, deleting 2 leaves 1 as the largest, so the next id is 2 again.
  // Deleting 0 or 1 leaves 2 as the largest, so the next id is 3 and the gap stays open.
  for (const Case c : {Case{2, 2}, Case{0, 3}, Case{1, 3}}) {
    SCOPED_TRACE(fmt::format("delete {}", c.deleted));
    // A folder per case, so that one case's records do not raise the next case's ids.
    const auto dir = rig.dir.path() / fmt::format("ids-{}", c.deleted);
    auto store = open(dir);
    ASSERT_TRUE(store);
    for (std::size_t id = 0; id < 3; ++id) {
      // Distinct hashes keep the three torrents from sharing file names.
      ASSERT_TRUE(run(store->store(id, torrent({.hash_fill = static_cast<std::uint8_t>(id + 1)}))));
    }
    EXPECT_EQ(run(store->next_id()).value(), 3u);
    ASSERT_TRUE(run(store->delete_torrent(c.deleted)));
    EXPECT_EQ(run(store->next_id()).value(), c.next);
  }
}

// ---- reading ----

TEST(SessionJsonReader, accepts_the_forms_and_leniencies_of_the_reading_rules) {
  const std::string a = hex_of(0xa1);
  const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF01";
  struct Case {
    const char* name;
    std::string text;
    SerializedSessionDatabase expected;
  };
  // The last member is null because parsing "session.json" yields no metainfo bytes; those live in
  // files of their own.
  SerializedTorrent plain{peer_id_of(0xa1), {}, "/x", std::nullopt, false, nullptr};
  SerializedTorrent full = plain;
  full.info_hash = *core::hash_id20_from_str(upper);
  full.trackers = {"http://t/", "udp://u"};
  // The four bytes after the accented letter come from the surrogate pair d83d, de00. The halves
  // give 0x3d and 0x200, and 0x10000 + 0x3d * 0x400 + 0x200 is 0x1f600, which is f0 9f 98 80 in
  // UTF-8.
  full.output_folder = "/d/\xc3\xa9\xf0\x9f\x98\x80";
  // The last index is 2^64 - 1, the largest that 64 bits hold; the refusal test covers one more.
  // The order is kept, whereas the trackers above are sorted and lose their repeat.
  full.only_files = std::vector<std::size_t>{2, 0, 18446744073709551615u};
  full.is_paused = true;
  // Several spellings must read as the same record. In array form the top level has one element,
  // the map of torrents, and a record has five in the order hash, trackers, folder, files, paused.
  // A repeated torrent id is accepted and the later record wins, unlike a repeated field name,
  // which is refused.
  const Case cases[] = {
      {"empty database", R"({"torrents":{}})", {}},
      {"whitespace, extra keys, escapes, repeated trackers, upper-case hash",
       " {\"version\" : [1, {\"x\": null}], \"torrents\" : {\n \"4\" : {\"info_hash\":\"" + upper +
           R"(", "extra": {"deep": [true, false, -1.5e3]}, "trackers":["udp://u","http:\/\/t/","udp://u"],)"
           R"( "output_folder":"/d/\u00e9\ud83d\ude00", "only_files":[2,0,18446744073709551615], "is_paused":true)"
           "}}, \"more\": \"after\"}\r\n",
       {{4, full}}},
      {"missing only_files means every file",
       R"({"torrents":{"1":{"info_hash":")" + a + R"(","trackers":[],"output_folder":"/x","is_paused":false}}})",
       {{1, plain}}},
      {"array forms of the top level and of a record",
       R"([{"0":[")" + a + R"(",[],"/x",null,false]}])", {{0, plain}}},
      {"the later of two records with the same id wins",
       R"({"torrents":{"5":[")" + a + R"(",[],"/first",null,true],"5":[")" + a + R"(",[],"/x",null,false]}})",
       {{5, plain}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = parse_session_database(c.text);
    ASSERT_TRUE(db) << db.error().chain_text();
    EXPECT_EQ(*db, c.expected);
  }
}

TEST(SessionJsonReader, refuses_the_whole_file_for_any_fault_and_says_what_and_where) {
  const std::string a = hex_of(0xa1);
  const auto record = [&](std::string_view inner) { return R"({"torrents":{"1":{)" + std::string(inner) + "}}}"; };
  // The fields a record needs apart from "is_paused", left open so that each case can append its
  // own ending.
  const std::string fields = R"("info_hash":")" + a + R"(","trackers":[],"output_folder":"/x")";
  struct Case {
    std::string text;
    std::string error;  // a part of the message
  };
  // The outer object already takes one level, so this many brackets inside it go one level past
  // the limit. The key is an unknown one, so skipped values count towards the depth as well.
  std::string deep = R"({"torrents":{},"x":)" + std::string(kSessionJsonMaxDepth, '[') +
                     std::string(kSessionJsonMaxDepth, ']') + "}";
  // Positions point one past what was read. The text before the record's closing brace is 18 + 89
  // = 107 characters, so the brace is column 108 and the missing field is reported at 109. The cut
  // at 40 characters falls inside the hash string. A hash passes as 40 hex digits, not as 39 or
  // with a "g" at the end. In the last case 0 is already a complete number, so the 1 after it is
  // an unexpected character.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {" \n ", "EOF while parsing a value at line 2 column 2"},
      {record(fields + R"(,"is_paused":true)").substr(0, 40), "EOF while parsing a string"},
      {record(fields), R"(missing field "is_paused" at line 1 column 109)"},
      {record(fields + R"(,"is_paused":true,"trackers":[])"), R"(duplicate field "trackers")"},
      {record(fields + R"(,"is_paused":true,"x":1,"x":2)"), R"(duplicate field "x")"},
      {R"({"torrents":{},"torrents":{}})", R"(duplicate field "torrents")"},
      {R"({"other":{}})", R"(missing field "torrents")"},
      {record(R"("info_hash":")" + a.substr(1) + R"(","trackers":[],"output_folder":"/x","is_paused":true)"),
       "invalid info_hash"},
      {record(R"("info_hash":"CIQEEQRCIQEEQRCIQEEQRCIQEEQRCIQE","trackers":[],"output_folder":"/x","is_paused":true)"),
       "invalid info_hash"},
      {record(R"("info_hash":")" + a.substr(1) + R"(g","trackers":[],"output_folder":"/x","is_paused":true)"),
       "invalid info_hash"},
      {record(fields + R"(,"is_paused":1)"), "expected a boolean"},
      {record(fields + R"(,"is_paused":true,"only_files":[-1])"), "expected an unsigned integer"},
      {record(fields + R"(,"is_paused":true,"only_files":[1.0])"), "expected an unsigned integer"},
      {record(fields + R"(,"is_paused":true,"only_files":[18446744073709551616])"), "number out of range"},
      {record(fields + R"(,"is_paused":true,"only_files":{})"), "expected null or an array"},
      {R"({"torrents":{"1":[")" + a + R"(",[],"/x",null]}})", "invalid length 4"},
      {R"({"torrents":{"1":[")" + a + R"(",[],"/x",null,true,1]}})", "invalid length"},
      {R"({"torrents":{"x":{}}})", R"(invalid torrent id "x")"},
      {R"({"torrents":{"-1":{}}})", "invalid torrent id"},
      {R"({"torrents":{"01":{}}})", "invalid torrent id"},
      {R"({"torrents":{"18446744073709551616":{}}})", "invalid torrent id"},
      {R"({"torrents":{}} x)", "trailing characters"},
      {R"({"torrents":{},})", "key must be a string"},
      {R"([{},{}])", "invalid length"},
      {R"([])", "invalid length 0"},
      {R"("torrents")", "expected an object"},
      {deep, "recursion limit exceeded"},
      {record(fields + ",\"is_paused\":true,\"x\":\"\xc3\x28\""), "invalid UTF-8"},
      {record(fields + ",\"is_paused\":true,\"x\":\"\xed\xa0\x80\""), "invalid UTF-8"},
      {record(fields + R"(,"is_paused":true,"x":"\ud800")"), "lone leading surrogate"},
      {record(fields + R"(,"is_paused":true,"x":"\udc00")"), "lone trailing surrogate"},
      {record(fields + ",\"is_paused\":true,\"x\":\"\t\""), "control character"},
      {record(fields + R"(,"is_paused":true,"x":"\q")"), "invalid escape"},
      {record(fields + R"(,"is_paused":true,"x":tru)"), "expected value"},
      {record(fields + R"(,"is_paused":true,"x":01)"), "expected ',' or '}'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto db = parse_session_database(c.text);
    ASSERT_FALSE(db);
    // Looks for a part of the message, so cases that give no position leave it open.
    EXPECT_NE(db.error().chain_text().find(c.error), std::string::npos) << db.error().chain_text();
  }
}

TEST_F(PersistenceTest, a_damaged_session_json_keeps_the_store_from_opening_and_stays_as_it_was) {
  const std::string a = hex_of(0xa1);
  struct Case {
    const char* name;
    std::string text;
    std::string root;
  };
  const Case cases[] = {
      {"39-digit info hash",
       R"({"torrents":{"1":{"info_hash":")" + a.substr(1) +
           R"(","trackers":[],"output_folder":"/x","is_paused":false}}})",
       "invalid info_hash"},
      {"no is_paused",
       R"({"torrents":{"1":{"info_hash":")" + a + R"(","trackers":[],"output_folder":"/x"}}})",
       R"(missing field "is_paused")"},
      {"zero bytes", "", "EOF while parsing a value"},
  };
  // The rounds share one folder, and each overwrites the file before opening. A file of zero bytes
  // counts as damaged and not as an empty database.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(folder);
    write_file(db_path, c.text);
    auto store = run(make_json_session_persistence_store(folder, rig.runtime->blocking_executor()));
    ASSERT_FALSE(store);
    // The outer message is the same for every fault; the parser's own reason is at the root of the
    // chain.
    EXPECT_EQ(store.error().message(), "error deserializing session database");
    EXPECT_NE(store.error().root_message().find(c.root), std::string::npos) << store.error().chain_text();
    // Neither rewritten nor replaced by a fresh database, and no temporary file is left beside it.
    EXPECT_EQ(read_file(db_path), c.text);
    EXPECT_EQ(files_in(folder), std::set<std::string>{"session.json"});
  }

  // A plain file stands where a parent folder is needed, so creating the folder must fail. The
  // check below leaves the system error number open.
  const auto blocked = rig.dir.path() / "a-file";
  write_file(blocked, "x");
  auto store = run(make_json_session_persistence_store(blocked / "session", rig.runtime->blocking_executor()));
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(),
            "couldn't create directory \"" + (blocked / "session").string() + "\" for session storage");
  EXPECT_NE(store.error().root_message().find("(os error "), std::string::npos);
}

// ---- changes ----

TEST_F(PersistenceTest, deleting_an_unknown_id_fails_and_touches_no_file) {
  auto store = open(folder);
  ASSERT_TRUE(store);
  ASSERT_TRUE(run(store->store(0, torrent({.torrent_bytes = "d4:infodee"}))));
  // Planted by hand, so that both per-torrent files exist and the listing would show the loss of
  // either.
  write_file(folder / (hex_of(0x01) + ".bitv"), "\x01");
  const auto before = files_in(folder);
  const std::string text = read_file(db_path);
  // A flush puts a new file in place of the old one, so the inode number reveals a flush even if
  // the text came out the same.
  struct stat st_before {};
  ASSERT_EQ(::stat(db_path.c_str(), &st_before), 0);

  auto deleted = run(store->delete_torrent(9));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().chain_text(), "error deleting: didn't find torrent id=9");
  struct stat st_after {};
  ASSERT_EQ(::stat(db_path.c_str(), &st_after), 0);
  EXPECT_EQ(st_after.st_ino, st_before.st_ino) << "no flush replaced the file";
  EXPECT_EQ(read_file(db_path), text);
  EXPECT_EQ(files_in(folder), before);
}

TEST_F(PersistenceTest, delete_flushes_then_removes_the_metainfo_and_bitfield_files_and_warns_for_missing_ones) {
  auto store = open(folder);
  ASSERT_TRUE(store);
  ASSERT_TRUE(run(store->store(0, torrent({.hash_fill = 0x01, .torrent_bytes = "d4:infodee"}))));
  // The second torrent gets a metainfo file but no bitfield file, which sets up the warning
  // further down.
  ASSERT_TRUE(run(store->store(1, torrent({.hash_fill = 0x02, .torrent_bytes = "d4:infodee"}))));
  write_file(folder / (hex_of(0x01) + ".bitv"), "\x01");

  ASSERT_TRUE(run(store->delete_torrent(0)));
  EXPECT_EQ(files_in(folder), (std::set<std::string>{"session.json", hex_of(0x02) + ".torrent"}));
  EXPECT_TRUE(store_events(Level::Warn, "error removing").empty());
  // One event for the ".torrent" file and one for the ".bitv" file.
  EXPECT_EQ(store_events(Level::Debug, "removed").size(), 2u);

  // Fast resume off: no .bitv to remove, which warns and still succeeds.
  ASSERT_TRUE(run(store->delete_torrent(1)));
  // The metainfo file was there and went without a warning, so the single warning must name the
  // bitfield file.
  const auto warnings = store_events(Level::Warn, "error removing");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(field_of(warnings[0], "filename"), "\"" + (folder / (hex_of(0x02) + ".bitv")).string() + "\"");
  EXPECT_EQ(field_of(warnings[0], "error"), "No such file or directory (os error 2)");
  EXPECT_EQ(read_file(db_path), R"({"torrents":{}})");
  // Counts for the whole test: two deletes were attempted, and two stores plus two deletes make
  // four writes of "session.json".
  EXPECT_EQ(store_events(Level::Debug, "attempting to delete").size(), 2u);
  EXPECT_EQ(store_events(Level::Trace, "wrote persistence").size(), 4u);
}

TEST_F(PersistenceTest, a_torrent_without_metainfo_bytes_gets_no_torrent_file_and_get_warns_and_gives_empty_bytes) {
  auto store = open(folder);
  ASSERT_TRUE(store);
  ASSERT_TRUE(run(store->store(3, torrent({.trackers = {"http://t/"}, .only_files = std::vector<std::size_t>{1}}))));
  EXPECT_EQ(files_in(folder), std::set<std::string>{"session.json"});

  auto got = run(store->get(3));
  ASSERT_TRUE(got) << got.error().chain_text();
  // Holds although the expected record has null bytes and the result a pointer to an empty string.
  // This comparison does not tell the two apart, so the pointer is checked separately below.
  EXPECT_EQ(*got, (SerializedTorrent{peer_id_of(0x01), {"http://t/"}, "/downloads", std::vector<std::size_t>{1}, false,
                                     nullptr}));
  ASSERT_TRUE(got->torrent_bytes);
  EXPECT_TRUE(got->torrent_bytes->empty());
  const auto warnings = store_events(Level::Warn, "error opening torrent bytes file");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(field_of(warnings[0], "filename"), "\"" + (folder / (hex_of(0x01) + ".torrent")).string() + "\"");

  // An unknown id is an error, while a missing metainfo file costs a warning and leaves the record
  // usable.
  auto missing = run(store->get(4));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain_text(), "no torrent found");
}

TEST_F(PersistenceTest, update_metadata_rewrites_the_paused_flag_and_never_the_metainfo_file) {
  auto store = open(folder);
  ASSERT_TRUE(store);
  auto controller = torrent({.torrent_bytes = "d4:infodee"});
  ASSERT_TRUE(run(store->store(0, controller)));
  const auto metainfo = folder / (hex_of(0x01) + ".torrent");
  // A marker in place of the real bytes: an update that wrote the metainfo again would bring
  // "d4:infodee" back.
  write_file(metainfo, "left alone");
  // The torrent starts unpaused, so each of the three rounds is a real change.
  for (const bool paused : {true, false, true}) {
    SCOPED_TRACE(paused ? "after a pause" : "after a resume");
    set_paused(*controller, paused);
    ASSERT_TRUE(run(store->update_metadata(0, controller)));
    EXPECT_NE(read_file(db_path).find(paused ? R"("is_paused":true)" : R"("is_paused":false)"), std::string::npos);
    EXPECT_EQ(read_file(metainfo), "left alone");
  }
}

TEST_F(PersistenceTest, refuses_a_torrent_whose_storage_is_not_the_filesystem_and_writes_nothing) {
  auto store = open(folder);
  ASSERT_TRUE(store);
  auto other = torrent({.torrent_bytes = "d4:infodee", .filesystem_storage = false});
  for (const bool update : {false, true}) {
    SCOPED_TRACE(update ? "update_metadata" : "store");
    auto result = run(update ? store->update_metadata(0, other) : store->store(0, other));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain_text(), "storages other than FilesystemStorageFactory are not supported");
    EXPECT_TRUE(files_in(folder).empty());
    // Still 0 after either call, so the refusal comes before the record enters memory. A failed
    // flush, in contrast, leaves its record there.
    EXPECT_EQ(run(store->next_id()).value(), 0u);
  }
}

TEST_F(PersistenceTest, an_output_folder_that_is_not_utf8_fails_every_flush_and_the_change_stays_in_memory) {
  auto store = open(folder);
  ASSERT_TRUE(store);
  ASSERT_TRUE(run(store->store(0, torrent({.hash_fill = 0x01}))));
  const std::string good = read_file(db_path);
  // Neither byte can occur in UTF-8, so the path has no JSON form.
  const fs::path broken = "/dl/\xff\xfe";

  auto stored = run(store->store(1, torrent({.hash_fill = 0x02, .folder = broken})));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().chain_text(), "error serializing: path contains invalid UTF-8 characters");
  // This torrent's own folder is fine. The update fails because a flush writes the whole database,
  // including record 1 with its unwritable path.
  auto updated = run(store->update_metadata(0, torrent({.hash_fill = 0x01, .paused = true})));
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().chain_text(), "error serializing: path contains invalid UTF-8 characters");
  // Serializing fails before the file is touched, so the last good text stays on disk while memory
  // is ahead of it.
  EXPECT_EQ(read_file(db_path), good);
  auto kept = run(store->get(1));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->output_folder, broken);
  // The record that could not be written still counts for the next id.
  EXPECT_EQ(run(store->next_id()).value(), 2u);

  // Once it is gone, the next flush writes the change that waited in memory too.
  ASSERT_TRUE(run(store->delete_torrent(1)));
  // The paused flag comes from the update that failed above; it stayed in memory until a flush
  // could succeed.
  EXPECT_NE(read_file(db_path).find(R"("is_paused":true)"), std::string::npos);

  // The add path asks up front.
  auto refused = check_storable_output_folder(broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().root_message(), "path contains invalid UTF-8 characters");
  EXPECT_TRUE(check_storable_output_folder("/dl/\xc3\xa9"));
}

TEST_F(PersistenceTest, concurrent_changes_flush_one_at_a_time_and_the_file_holds_all_of_them) {
  auto store = open(folder);
  ASSERT_TRUE(store);
  constexpr std::size_t kTorrents = 24;
  std::vector<std::future<Result<void>>> pending;
  for (std::size_t id = 0; id < kTorrents; ++id) {
    // The lambda is gone at the end of each round while its coroutine may still run. It captures
    // nothing and takes its arguments by value, so the coroutine's frame owns all it uses.
    auto change = [](std::shared_ptr<JsonSessionPersistenceStore> s, std::size_t i,
                     std::shared_ptr<TorrentController> t) -> asio::awaitable<Result<void>> {
      if (auto first = co_await s->store(i, t); !first) co_return first;
      // Set after the first flush, so a paused record in the file proves that the second one
      // reached it.
      set_paused(*t, true);
      co_return co_await s->update_metadata(i, t);
    };
    pending.push_back(asio::co_spawn(
        rig.runtime->executor(),
        change(store, id, torrent({.hash_fill = static_cast<std::uint8_t>(id), .torrent_bytes = "d4:infodee"})),
        asio::use_future));
  }
  // All coroutines are started before the first result is awaited, so their flushes can overlap.
  for (auto& done : pending) {
    auto result = done.get();
    EXPECT_TRUE(result) << result.error().chain_text();
  }
  auto db = parse_session_database(read_file(db_path));
  ASSERT_TRUE(db) << db.error().chain_text();
  ASSERT_EQ(db->size(), kTorrents);
  // An older snapshot written last would show up here as an unpaused record, or above as a missing
  // one.
  EXPECT_TRUE(std::all_of(db->begin(), db->end(), [](const auto& entry) { return entry.second.is_paused; }));
  EXPECT_FALSE(fs::exists(core::durable_temp_path(db_path)));
}

// ---- across restarts ----

TEST_F(PersistenceTest, records_metainfo_and_bitfields_read_back_in_a_second_store_on_the_same_folder) {
  // The first bit is the highest of its byte, so bits 0 and 14 give the bytes 0x80 and 0x02. Bit
  // 9, set later through the mapping, turns the second byte into 0x42.
  BitVec bits(16);
  bits.set(0);
  bits.set(14);
  {
    auto store = open(folder);
    ASSERT_TRUE(store);
    ASSERT_TRUE(run(store->store(0, torrent({.hash_fill = 0x01,
                                             .trackers = {"udp://a"},
                                             .only_files = std::vector<std::size_t>{0},
                                             .paused = true,
                                             .torrent_bytes = "d4:infod1:ai1eee"}))));
    ASSERT_TRUE(run(store->store(3, torrent({.hash_fill = 0x02, .torrent_bytes = "d4:infod1:bi2eee"}))));
    auto mapped = run(store->store_initial_check(TorrentKey::id(0), bits));
    ASSERT_TRUE(mapped) << mapped.error().chain_text();
    // The store returns the mapped file and not the vector it was given, so later bits go into the
    // file.
    ASSERT_NE(dynamic_cast<MmapBitV*>(mapped->get()), nullptr);
    EXPECT_TRUE(std::ranges::equal((*mapped)->bytes(), bits.bytes()));
    (*mapped)->set(9);  // a piece verified later, through the mapping
    ASSERT_TRUE((*mapped)->flush());
    EXPECT_EQ(store_events(Level::Trace, "stored initial check bitfield").size(), 1u);
  }
  EXPECT_TRUE(rig.logged(Level::Trace, kBitvTarget, "dropping MmapBitV, this should unmap the .bitv file"));

  // Left as an interrupted write would leave it. Opening must read "session.json" and take no
  // notice of this name.
  write_file(core::durable_temp_path(db_path), "{ a stale temporary file");
  auto store = open(folder);
  ASSERT_TRUE(store);
  // The largest stored id is 3, so the gap at 1 and 2 is not used after a restart either.
  EXPECT_EQ(run(store->next_id()).value(), 4u);
  auto stream = store->stream_stored();
  EXPECT_EQ(stream->remaining(), 2u);
  auto first = run(stream->next());
  // Two layers: the outer one says whether an entry is left, the inner one whether that entry
  // could be read.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->first, 0u);
  // The expected bytes are a separate string object, so the comparison cannot rest on the pointers
  // being the same.
  EXPECT_EQ((*first)->second, (SerializedTorrent{peer_id_of(0x01), {"udp://a"}, "/downloads",
                                                 std::vector<std::size_t>{0}, true,
                                                 std::make_shared<const std::string>("d4:infod1:ai1eee")}));
  EXPECT_EQ(stream->remaining(), 1u);
  // Deleted after the stream listed it: its turn yields "no torrent found".
  ASSERT_TRUE(run(store->delete_torrent(3)));
  auto second = run(stream->next());
  ASSERT_TRUE(second && !*second);
  EXPECT_EQ((*second).error().chain_text(), "no torrent found");
  // The failed entry has used up its turn. An empty outer value, not an error, marks the end.
  EXPECT_EQ(stream->remaining(), 0u);
  EXPECT_FALSE(run(stream->next()));

  auto loaded = run(store->load_have_bitfield(TorrentKey::id(0)));
  ASSERT_TRUE(loaded) << loaded.error().chain_text();
  ASSERT_NE(dynamic_cast<MmapBitV*>(loaded->get()), nullptr);
  // Brings the expected bits level with the one set through the mapping in the first store.
  bits.set(9);
  EXPECT_TRUE(std::ranges::equal((*loaded)->bytes(), bits.bytes()));
  EXPECT_EQ((*loaded)->bit_len(), 16u);
}

// ---- have-bitfield files ----

TEST_F(PersistenceTest, loads_a_bitfield_file_as_it_is_and_resolves_ids_through_the_records) {
  auto store = open(folder);
  ASSERT_TRUE(store);
  ASSERT_TRUE(run(store->store(0, torrent({.hash_fill = 0x01}))));
  const auto bitv = folder / (hex_of(0x01) + ".bitv");
  struct Case {
    const char* name;
    std::optional<std::string> file;  // absent: no file
    TorrentKey key;
    std::optional<std::string> bytes;  // absent: none loaded
    std::string error;                 // non-empty: the load fails so
  };
  // The file's length is taken as it is: three bytes give 24 bits whatever the torrent needs, and
  // zero bytes give a bitfield with no bits. That differs from no file, which succeeds with a null
  // pointer. An id must have a record, so the last case fails even though the file is there.
  const Case cases[] = {
      {"a length the torrent does not need", std::string("\x01\x02\x03", 3), TorrentKey::id(0), "\x01\x02\x03", ""},
      {"zero bytes", std::string(), TorrentKey::id(0), "", ""},
      {"no file", std::nullopt, TorrentKey::id(0), std::nullopt, ""},
      {"by info hash", std::string("\x80", 1), TorrentKey::info_hash(peer_id_of(0x01)), "\x80", ""},
      {"an id without a record, though the file exists", std::string("\x80", 1), TorrentKey::id(5), std::nullopt,
       "not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file; removing a missing one is no error.
    fs::remove(bitv);
    if (c.file) write_file(bitv, *c.file);
    auto loaded = run(store->load_have_bitfield(c.key));
    if (!c.error.empty()) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().chain_text(), c.error);
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error().chain_text();
    if (!c.bytes) {
      EXPECT_EQ(*loaded, nullptr);
      continue;
    }
    ASSERT_NE(*loaded, nullptr);
    const auto bytes = (*loaded)->bytes();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), *c.bytes);
    EXPECT_EQ((*loaded)->bit_len(), c.bytes->size() * 8);
    EXPECT_TRUE((*loaded)->flush());
  }
}

TEST_F(PersistenceTest, clear_removes_the_file_and_fails_when_there_is_none) {
  auto store = open(folder);
  ASSERT_TRUE(store);
  ASSERT_TRUE(run(store->store(0, torrent({.hash_fill = 0x01}))));
  const auto bitv = folder / (hex_of(0x01) + ".bitv");
  write_file(bitv, "\x01");
  ASSERT_TRUE(run(store->clear_have_bitfield(TorrentKey::id(0))));
  EXPECT_FALSE(fs::exists(bitv));

  // Clearing a missing file is an error here, whereas delete_torrent warns and succeeds. An id
  // without a record fails earlier, while the key is being resolved.
  auto again = run(store->clear_have_bitfield(TorrentKey::id(0)));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().chain_text(),
            "error removing \"" + bitv.string() + "\": No such file or directory (os error 2)");
  auto unknown = run(store->clear_have_bitfield(TorrentKey::id(8)));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().chain_text(), "not found");
}

TEST_F(PersistenceTest, storing_an_initial_check_replaces_the_file_whole_over_a_stale_temporary_one) {
  auto store = open(folder);
  ASSERT_TRUE(store);
  ASSERT_TRUE(run(store->store(0, torrent({.hash_fill = 0x01}))));
  const auto bitv = folder / (hex_of(0x01) + ".bitv");
  // Both planted files are longer than the two bytes to be stored, so any bytes left over from
  // either would show in the comparison below.
  write_file(bitv, std::string(9, '\xff'));
  write_file(core::durable_temp_path(bitv), std::string(100, '\x55'));

  // Bits 3 and 11 are each the fourth bit of their byte, and 0x80 >> 3 is 0x10, so the file holds
  // 0x10 twice.
  BitVec bits(12);  // two bytes, the last one partly used
  bits.set(3);
  bits.set(11);
  auto mapped = run(store->store_initial_check(TorrentKey::id(0), bits));
  ASSERT_TRUE(mapped) << mapped.error().chain_text();
  EXPECT_EQ(read_file(bitv), std::string("\x10\x10", 2));
  EXPECT_FALSE(fs::exists(core::durable_temp_path(bitv)));
  // The file records whole bytes, so the mapping reports 16 bits where the vector had 12.
  EXPECT_EQ((*mapped)->bit_len(), 16u);

  // The temporary name taken by a folder: the old file stays and the error names the step.
  ASSERT_TRUE(run(store->store(1, torrent({.hash_fill = 0x02}))));
  const auto other = folder / (hex_of(0x02) + ".bitv");
  // A folder at this path cannot be opened for writing, so the call fails before it reaches the
  // real name.
  fs::create_directory(core::durable_temp_path(other));
  auto refused = run(store->store_initial_check(TorrentKey::id(1), bits));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "error opening \"" + core::durable_temp_path(other).string() + "\"");
  EXPECT_FALSE(fs::exists(other));
}

TEST(MmapBitV, bits_set_through_the_mapping_reach_the_file_and_a_zero_length_file_maps_as_no_bits) {
  test_support::TempDir dir;
  const auto path = dir.path() / "x.bitv";
  write_file(path, std::string(3, '\0'));
  // Opened for reading and writing, because bits set in a shared mapping go back to the file.
  auto file = core::open_fd(path, O_RDWR);
  ASSERT_TRUE(file);
  auto mapped = MmapBitV::from_file(std::move(*file));
  ASSERT_TRUE(mapped) << mapped.error().chain_text();
  // Moves the mapping into a new object, which must go on working once the old one is gone.
  auto boxed = std::move(**mapped).into_boxed();
  (*mapped).reset();  // the emptied original unmaps nothing
  boxed->set(0);
  boxed->set(23);
  ASSERT_TRUE(boxed->flush());
  // Bit 0 is the top bit of byte 0, giving 0x80. Bit 23 is 23 - 16 = 7 places into byte 2, giving
  // 0x01.
  EXPECT_EQ(read_file(path), std::string("\x80\x00\x01", 3));

  // Cuts the same file to nothing beneath the first mapping, so that object's bits must not be
  // touched from here on.
  write_file(path, "");
  auto empty_file = core::open_fd(path, O_RDWR);
  ASSERT_TRUE(empty_file);
  auto empty = MmapBitV::from_file(std::move(*empty_file));
  ASSERT_TRUE(empty);
  // The system call refuses a length of zero, so an empty file needs a path of its own; flush must
  // work there too.
  EXPECT_EQ((*empty)->bit_len(), 0u);
  EXPECT_TRUE((*empty)->flush());

  auto read_only = core::open_fd(path, O_RDONLY);
  ASSERT_TRUE(read_only);
  // Written after the read-only descriptor was opened. With one byte in the file there is
  // something to map, so the call reaches the permission check, and a writable shared mapping on a
  // read-only descriptor is denied.
  write_file(path, "x");
  auto refused = MmapBitV::from_file(std::move(*read_only));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "error mmapping file");
  EXPECT_EQ(refused.error().root_message(), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace vezadivo
