// Adding a torrent from its source: reading links, downloading metainfo from a loopback server,
// tracker lists, file selection and the folder name of a torrent with several files.
#include "vezadivo/session/add_source.hpp"
#include "vezadivo/session/file_selection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http_test_server.hpp"
#include "vezadivo/torrent_state/mod.hpp"
#include "vezadivo_core/capturing_sink.hpp"

namespace vezadivo {
namespace {

namespace asio = boost::asio;
using core::http_testing::LoopbackHttp;

// Forty hex characters, which is the length that classify_link takes for a bare hash, so this text
// works both as a link by itself and as the tail of a magnet link.
const std::string kHashHex = "c12fe1c06bba254a9dc9f519b335aa7c1367a88a";

// A bencoded string is its byte count, a colon and the raw bytes, so bstr("t") gives "1:t". The
// count is in bytes, which lets names that are not UTF-8 pass through unchanged.
std::string bstr(std::string_view s) { return fmt::format("{}:{}", s.size(), s); }

struct TestFile {
  // One element for each folder and one for the file name: {"Show", "ep1.mkv"} is the file that
  // the selection tests see as "Show/ep1.mkv".
  std::vector<std::string> path{};
  std::uint64_t length = 0;
};

// A metainfo file with valid piece hashes' count: keys in byte order, as bencode wants them.
struct TestTorrent {
  std::optional<std::string> announce{};
  std::vector<std::vector<std::string>> announce_list{};
  // Without a value the key is left out, while an empty string is written as "4:name0:". The
  // folder name tests need both forms.
  std::optional<std::string> name = "t";
  std::vector<TestFile> files{};  // empty: single file of `length`
  std::uint64_t length = 100;

  // Builds the info dictionary in one of two shapes, "files" or "length", never both. The default
  // torrent gives "d6:lengthi100e4:name1:t12:piece lengthi16384e6:pieces20:" followed by twenty
  // "h" and the closing "e". A new key has to go in at its sorted place.
  [[nodiscard]] std::string info() const {
    constexpr std::uint64_t kPiece = 16384;
    std::uint64_t total = 0;
    std::string out = "d";
    if (!files.empty()) {
      out += "5:filesl";
      for (const auto& f : files) {
        // The first file of the selection tests becomes "d6:lengthi10e4:pathl4:Show7:ep1.mkvee".
        // The two closing letters end the path list and then the file's dictionary.
        out += fmt::format("d6:lengthi{}e4:pathl", f.length);
        for (const auto& p : f.path) out += bstr(p);
        out += "ee";
        total += f.length;
      }
      out += "e";
    } else {
      out += fmt::format("6:lengthi{}e", length);
      total = length;
    }
    if (name) out += "4:name" + bstr(*name);
    // Rounds up, so that a partly filled last piece counts: 100 bytes give 16483 / 16384 = 1
    // piece. A length of 0 gives 16383 / 16384 = 0 pieces and an empty "pieces" string.
    const std::uint64_t pieces = (total + kPiece - 1) / kPiece;
    // Each piece takes the 20 bytes of a SHA-1 hash. The filler matches no real content; only the
    // number of hashes agrees with the total length.
    out += fmt::format("12:piece lengthi{}e6:pieces", kPiece) + bstr(std::string(20 * pieces, 'h'));
    return out + "e";
  }

  // Wraps the info dictionary in the outer one. "announce" is a prefix of "announce-list" and so
  // sorts before it, and both come before "info".
  [[nodiscard]] std::string bytes() const {
    std::string out = "d";
    if (announce) out += "8:announce" + bstr(*announce);
    // Tests the outer list only. Two empty tiers still write the key, as "13:announce-listllelee",
    // which is how a list that is present but holds no URL is made.
    if (!announce_list.empty()) {
      out += "13:announce-listl";
      for (const auto& tier : announce_list) {
        out += "l";
        for (const auto& url : tier) out += bstr(url);
        out += "e";
      }
      out += "e";
    }
    // The text of info() goes in unchanged, so a test can compare the info bytes cut out of a
    // torrent with info() byte for byte.
    return out + "4:info" + info() + "e";
  }

  // Every call encodes again into a new buffer. A test that checks which buffer is used must call
  // this once and keep the pointer.
  [[nodiscard]] std::shared_ptr<const std::string> shared() const { return std::make_shared<const std::string>(bytes()); }
};

// Keeps order and repeats, since the tracker tests check both.
std::vector<std::string> texts_of(const std::vector<boost::urls::url>& urls) {
  std::vector<std::string> out;
  for (const auto& u : urls) out.emplace_back(u.buffer());
  return out;
}

// Runs the source step on the loopback server's io_context and waits, bounded, for its outcome.
class AddSourceTest : public ::testing::Test {
 protected:
  // The test thread blocks on the future while the coroutine runs on the server's io_context, so
  // this must not be called from a handler of that context. Source and settings are moved into the
  // coroutine; the client is passed by reference from the fixture.
  Result<PreparedAdd> prepare(TorrentSource source, std::optional<AddTorrentSettings> settings = std::nullopt,
                              MetainfoDownloadLimits limits = {}) {
    auto future = asio::co_spawn(asio::make_strand(loop_.io()),
                                 prepare_add_with(*client_, std::move(source), std::move(settings), limits),
                                 asio::use_future);
    // Turns a hang into an ordinary error, which the calling test then reports through its own
    // checks. After this line the future is ready, so get() does not block.
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return fail("test: no outcome in time");
    return future.get();
  }
  Result<PreparedAdd> prepare_link(std::string text, std::optional<AddTorrentSettings> settings = std::nullopt) {
    return prepare(TorrentSource::link(std::move(text)), std::move(settings));
  }

  // Declared before the client and therefore destroyed after it: the client goes first, while the
  // server and its io_context still exist.
  LoopbackHttp loop_;
  std::shared_ptr<core::HttpClient> client_ = core::make_http_client().value();
};

TEST_F(AddSourceTest, a_link_is_read_by_its_length_and_case_sensitive_prefix) {
  struct Case {
    std::string text;
    std::optional<LinkKind> kind;
  };
  const Case cases[] = {
      {kHashHex, LinkKind::Magnet},
      {"magnet:?xt=urn:btih:" + kHashHex, LinkKind::Magnet},
      {"magnet:", LinkKind::Magnet},
      {"http://example.org/a.torrent", LinkKind::MetainfoUrl},
      {"http://", LinkKind::MetainfoUrl},
      {"https://example.org/a.torrent", LinkKind::MetainfoUrl},
      // Any 40-byte text counts as a hash, whatever it begins with.
      {"http://example.org/abcdefghijklmnopqrstu", LinkKind::Magnet},
      {"magnet", std::nullopt},
      {"", std::nullopt},
      {"HTTP://example.org/a.torrent", std::nullopt},
      {"MAGNET:?xt=urn:btih:" + kHashHex, std::nullopt},
      {"YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKEK", std::nullopt},  // base32 hash
      {"ftp://example.org/a.torrent", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto kind = classify_link(c.text);
    if (c.kind) {
      ASSERT_TRUE(kind) << kind.error().chain_text();
      EXPECT_EQ(*kind, *c.kind);
    } else {
      ASSERT_FALSE(kind);
      // The text is echoed exactly as given; for the empty link the message reads "unsupported URL
      // . Supporting magnet:, http:, and https".
      EXPECT_EQ(kind.error().chain_text(),
                fmt::format("unsupported URL {}. Supporting magnet:, http:, and https", c.text));
    }
  }
}

// The rows fail at successive steps: no known kind, a 40-byte text that the magnet parser refuses,
// and a well-formed magnet that carries only a v2 hash (urn:btmh). The 40-byte http URL shows that
// the kind, once chosen, is final: it is not tried as a download afterwards.
TEST_F(AddSourceTest, a_link_that_does_not_make_a_v1_magnet_fails_with_its_text) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"magnet", "unsupported URL magnet. Supporting magnet:, http:, and https"},
      {"http://example.org/abcdefghijklmnopqrstu",
       "provided path is not a valid magnet URL: expected scheme magnet"},
      {std::string(40, 'z'), "provided path is not a valid magnet URL"},
      {"magnet:?xt=urn:btmh:1220e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       "magnet link didn't contain a BTv1 infohash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = prepare_link(c.text);
    ASSERT_FALSE(got);
    // Only the beginning is compared, because the parser's own causes may follow in the chain.
    EXPECT_TRUE(got.error().chain_text().starts_with(c.error)) << got.error().chain_text();
  }
}

// A bare hash carries nothing but itself, so name, trackers, metadata and file selection all have
// to stay empty. Printing the info hash as hex must give back the link's text.
TEST_F(AddSourceTest, a_bare_hash_adds_by_info_hash_alone) {
  const auto got = prepare_link(kHashHex);
  ASSERT_TRUE(got) << got.error().chain_text();
  EXPECT_EQ(core::hash_id_hex(got->info_hash), kHashHex);
  EXPECT_FALSE(got->name);
  EXPECT_TRUE(got->trackers.empty());
  EXPECT_FALSE(got->metadata);
  EXPECT_FALSE(got->settings.only_files);
}

TEST_F(AddSourceTest, a_magnet_link_gives_its_name_trackers_and_selection_and_ignores_settings_trackers) {
  // Four "tr" values, percent-encoded: one is no URL and gets dropped, and the first one comes
  // again at the end. The "so" value selects files 2 and 0, in that order.
  const std::string link = "magnet:?xt=urn:btih:" + kHashHex +
                           "&dn=Show&tr=http%3A%2F%2Ft1.example%2Fa&tr=not%20a%20url&tr=udp%3A%2F%2Ft2.example%3A80"
                           "&tr=http%3A%2F%2Ft1.example%2Fa&so=2,0";
  {
    AddTorrentSettings settings;
    // This tracker must not turn up below: for a magnet link only the link's own trackers count,
    // unlike for metainfo, where the settings add to the list.
    settings.trackers = std::vector<std::string>{"http://extra.example/announce"};
    const auto got = prepare_link(link, std::move(settings));
    ASSERT_TRUE(got) << got.error().chain_text();
    EXPECT_EQ(got->name, "Show");
    // The repeated tracker stays in the list. Removing repeats is done for metainfo tiers, not for
    // magnet links.
    EXPECT_EQ(texts_of(got->trackers), (std::vector<std::string>{"http://t1.example/a", "udp://t2.example:80",
                                                                 "http://t1.example/a"}));
    EXPECT_EQ(got->settings.only_files, (std::vector<std::size_t>{2, 0}));
    EXPECT_FALSE(got->metadata);
  }
  {
    AddTorrentSettings settings;
    // A selection in the settings wins over the link's "so" list; the two are not merged.
    settings.only_files = std::vector<std::size_t>{1};
    const auto got = prepare_link(link, std::move(settings));
    ASSERT_TRUE(got) << got.error().chain_text();
    EXPECT_EQ(got->settings.only_files, (std::vector<std::size_t>{1}));
  }
}

// "announce" is used only if the tiers hold no URL. Repeats are removed within the tiers, keeping
// the first: a, b, a, c gives a, b, c. Settings trackers are appended afterwards without that
// check, which is why the last row expects a.example twice.
TEST_F(AddSourceTest, metainfo_trackers_are_deduplicated_and_followed_by_the_settings_trackers) {
  struct Case {
    std::string name;
    TestTorrent torrent;
    std::optional<std::vector<std::string>> extra;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"tiers in file order, repeats once",
       {.announce = "http://ignored.example/", .announce_list = {{"http://a.example/", "http://b.example/"}, {"http://a.example/", "udp://c.example:1"}}},
       std::nullopt,
       {"http://a.example/", "http://b.example/", "udp://c.example:1"}},
      {"empty tiers count as absent", {.announce = "http://a.example/", .announce_list = {{}, {}}}, std::nullopt,
       {"http://a.example/"}},
      {"announce alone", {.announce = "http://a.example/"}, std::nullopt, {"http://a.example/"}},
      {"none", {}, std::nullopt, {}},
      {"settings trackers follow, as given; a text that is no URL is dropped",
       {.announce = "http://a.example/"},
       std::vector<std::string>{"http://a.example/", "no url at all", "http://x.example/"},
       {"http://a.example/", "http://a.example/", "http://x.example/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddTorrentSettings settings;
    settings.trackers = c.extra;
    const auto got = prepare(TorrentSource::metainfo(c.torrent.shared()), std::move(settings));
    ASSERT_TRUE(got) << got.error().chain_text();
    EXPECT_EQ(texts_of(got->trackers), c.expected);
    // The name slot stays empty for metainfo, whose name is found in the metadata instead; a
    // magnet link's "dn" does fill it.
    EXPECT_FALSE(got->name);
  }
}

TEST_F(AddSourceTest, a_tracker_that_is_not_utf8_is_skipped_with_one_warning) {
  auto sink = std::make_shared<core::CapturingSink>();
  core::set_log_sink(sink, core::Level::Warn);
  // The byte 0xFF never occurs in valid UTF-8. The good tracker after it shows that one bad entry
  // does not end the reading of its tier.
  const TestTorrent torrent{.announce_list = {{"http://\xff.example/", "http://a.example/"}}};
  const auto got = prepare(TorrentSource::metainfo(torrent.shared()));
  // The sink is taken off before the first assertion, because a failed ASSERT returns at once and
  // would leave it in place for later tests.
  core::set_log_sink(nullptr);
  ASSERT_TRUE(got) << got.error().chain_text();
  EXPECT_EQ(texts_of(got->trackers), std::vector<std::string>{"http://a.example/"});
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, core::Level::Warn);
  EXPECT_EQ(events[0].target, "vezadivo::session");
  EXPECT_EQ(events[0].message, "cannot parse tracker url as utf-8, ignoring");
}

TEST_F(AddSourceTest, metainfo_bytes_give_the_metadata_over_the_one_shared_buffer) {
  const TestTorrent torrent{.announce = "http://a.example/", .name = "payload.bin"};
  const auto bytes = torrent.shared();
  const auto got = prepare(TorrentSource::metainfo(bytes));
  ASSERT_TRUE(got) << got.error().chain_text();
  ASSERT_TRUE(got->metadata);
  // Compares the two shared pointers, so it holds only if the caller's buffer itself is kept. An
  // equal copy would fail here.
  EXPECT_EQ(got->metadata->torrent_bytes, bytes);
  EXPECT_EQ(*got->metadata->info_bytes, torrent.info());
  EXPECT_EQ(got->metadata->name, "payload.bin");
  const auto decoded = core::decode_torrent_metainfo(std::string_view(*bytes));
  ASSERT_TRUE(decoded);
  // The expected hash comes from decoding the same buffer directly, so the add must not alter the
  // info dictionary before hashing it.
  EXPECT_EQ(got->info_hash, decoded->meta.info_hash);
  // The decoded name is a view into the caller's buffer, not a copy.
  const auto name = *got->metadata->info->name;
  // The view has to start no earlier than the buffer and end no later than its end; a copied name
  // would lie elsewhere in memory.
  EXPECT_GE(name.data(), bytes->data());
  EXPECT_LE(name.data() + name.size(), bytes->data() + bytes->size());
}

TEST_F(AddSourceTest, metainfo_that_does_not_decode_or_build_fails_with_its_own_error) {
  const auto garbage = prepare(TorrentSource::metainfo(std::make_shared<const std::string>("not bencode")));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(), "error decoding torrent");
  // At least two entries: the general message on the outside and the decoder's own reason beneath
  // it.
  EXPECT_GE(garbage.error().chain().size(), 2u);

  // A length of 0 gives a torrent without pieces. The error must differ from the decoding one,
  // which shows that it arises in another step.
  const TestTorrent empty{.length = 0};
  const auto built = prepare(TorrentSource::metainfo(empty.shared()));
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().message(), "error decoding torrent") << built.error().chain_text();
}

TEST_F(AddSourceTest, a_metainfo_url_is_downloaded_and_decoded) {
  const TestTorrent torrent{.announce = "http://a.example/", .name = "payload.bin"};
  loop_.server().put_file("/a.torrent", torrent.bytes());
  // The same file is fetched directly and through a redirect, and both must give the same bytes
  // and trackers.
  for (const std::string& target :
       {std::string("/a.torrent"), "/redirect?to=" + loop_.server().url("/a.torrent")}) {
    SCOPED_TRACE(target);
    const auto got = prepare_link(loop_.server().url(target));
    ASSERT_TRUE(got) << got.error().chain_text();
    ASSERT_TRUE(got->metadata);
    // Compares contents, not pointers, because here the buffer is filled by the download and the
    // test holds no pointer to it.
    EXPECT_EQ(*got->metadata->torrent_bytes, torrent.bytes());
    EXPECT_EQ(texts_of(got->trackers), std::vector<std::string>{"http://a.example/"});
  }
}

TEST_F(AddSourceTest, a_download_that_fails_says_why) {
  // One byte above the limit of 1000 set below, so this also pins the limit's exact edge.
  loop_.server().put_file("/big.torrent", std::string(1001, 'd'));
  loop_.server().put_file("/junk.torrent", "junk");
  struct Case {
    std::string target;
    std::string error;  // the whole chain's beginning
    std::string cause;  // somewhere in the chain
  };
  // A bad status is reported with the URL and without the "error downloading" prefix. A redirect
  // to ftp or file is refused even though the first URL was http. The junk file is small enough to
  // arrive whole and fails only when decoded.
  const Case cases[] = {
      {"/status/404", fmt::format("GET {} returned 404 Not Found", loop_.server().url("/status/404")), ""},
      {"/status/599", fmt::format("GET {} returned 599 <unknown status code>", loop_.server().url("/status/599")), ""},
      {"/big.torrent", "error downloading torrent metadata: ", "response body larger than 1000 bytes"},
      {"/redirect?to=ftp://127.0.0.1:21/a.torrent", "error downloading torrent metadata: ", "unsupported URL scheme"},
      {"/redirect?to=file:///etc/passwd", "error downloading torrent metadata: ", "unsupported URL scheme"},
      {"/junk.torrent", "error decoding torrent: ", ""},
  };
  MetainfoDownloadLimits limits;
  limits.max_body_bytes = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Calls prepare directly, since prepare_link has no parameter for the limits.
    const auto got = prepare(TorrentSource::link(loop_.server().url(c.target)), std::nullopt, limits);
    ASSERT_FALSE(got);
    const std::string text = got.error().chain_text();
    EXPECT_TRUE(text.starts_with(c.error)) << text;
    // An empty cause is found at position 0 of any text, so rows without a cause pass this check.
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
  }
}

// The torrent's metadata as an add builds it; the layout leaves a multi-file torrent's name to the name check.
ResolvedMetadata metadata_of(const TestTorrent& torrent) {
  const auto bytes = torrent.shared();
  auto decoded = core::decode_torrent_metainfo(std::string_view(*bytes));
  // The ASSERT macros work only in functions that return void, so this helper throws; GoogleTest
  // reports the exception as a failure of the calling test.
  if (!decoded) throw std::runtime_error(decoded.error().chain_text());
  auto built = build_torrent_metadata(core::torrent_meta_to_owned(decoded->meta, bytes).info(), bytes,
                                      std::make_shared<const std::string>(decoded->info_bytes));
  if (!built) throw std::runtime_error(built.error().chain_text());
  return std::move(*built);
}

TEST(FileSelection, files_are_chosen_by_index_list_or_pattern) {
  const auto multi = metadata_of(TestTorrent{.files = {{{"Show", "ep1.mkv"}, 10}, {{"mkv-notes.txt"}, 10}, {{"readme.txt"}, 10}}});
  const auto single = metadata_of(TestTorrent{});
  using Ids = std::vector<std::size_t>;
  struct Case {
    std::string name;
    // Points at one of the two locals above, which must therefore outlive the table.
    const ResolvedMetadata* metadata;
    // No list and an empty list differ: the first puts no limit on the files, the second selects
    // none of them.
    std::optional<Ids> only_files;
    std::optional<std::string> regex;
    std::optional<Ids> selected;
    std::string error;  // beginning of the chain when it fails
  };
  // The pattern is searched in the joined path, so "mkv" finds both "Show/ep1.mkv" and
  // "mkv-notes.txt" and gives 0 and 1. A list is neither sorted nor rid of repeats. With three
  // files, 3 is the first index out of range; a torrent without a file list counts as one file at
  // index 0, named "t".
  const Case cases[] = {
      {"neither: every file", &multi, std::nullopt, std::nullopt, std::nullopt, ""},
      {"both", &multi, Ids{0}, "mkv", std::nullopt, "only_files and only_files_regex are mutually exclusive"},
      {"list kept as given", &multi, Ids{2, 0, 2}, std::nullopt, Ids{2, 0, 2}, ""},
      {"empty list selects nothing", &multi, Ids{}, std::nullopt, Ids{}, ""},
      {"index past the end", &multi, Ids{0, 3}, std::nullopt, std::nullopt, "file id 3 is out of range"},
      {"single file, index 0", &single, Ids{0}, std::nullopt, Ids{0}, ""},
      {"single file, index 1", &single, Ids{1}, std::nullopt, std::nullopt, "file id 1 is out of range"},
      {"unanchored search over the path", &multi, std::nullopt, "mkv", Ids{0, 1}, ""},
      {"path with its folders", &multi, std::nullopt, "^Show/", Ids{0}, ""},
      {"single file matches its name", &single, std::nullopt, "^t$", Ids{0}, ""},
      {"invalid pattern", &multi, std::nullopt, "(", std::nullopt, "filename regex is incorrect: "},
      {"no match", &multi, std::nullopt, "zzz", std::nullopt, "none of the filenames match the given regex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = select_files(*c.metadata, c.only_files, c.regex, true);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().chain_text();
      // A successful result may itself hold no value, which stands for every file. That is why an
      // optional is compared here and not a plain list.
      EXPECT_EQ(*got, c.selected);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().chain_text().starts_with(c.error)) << got.error().chain_text();
    }
  }
}

TEST(FileSelection, each_file_a_pattern_selects_is_logged_unless_listing_only) {
  const auto multi = metadata_of(TestTorrent{.files = {{{"Show", "ep1.mkv"}, 10}, {{"mkv-notes.txt"}, 10}, {{"readme.txt"}, 10}}});
  for (const bool list_only : {false, true}) {
    SCOPED_TRACE(list_only);
    auto sink = std::make_shared<core::CapturingSink>();
    // The lowest level lets everything through, so the listing-only round really shows that no
    // "will download" event was sent. Events with other messages are skipped below.
    core::set_log_sink(sink, core::Level::Trace);
    const auto got = select_files(multi, std::nullopt, std::string("mkv"), list_only);
    core::set_log_sink(nullptr);
    ASSERT_TRUE(got) << got.error().chain_text();
    EXPECT_EQ(*got, (std::vector<std::size_t>{0, 1}));
    std::vector<std::string> logged;
    for (const auto& e : sink->events()) {
      if (e.message != "will download") continue;
      EXPECT_EQ(e.level, core::Level::Info);
      EXPECT_EQ(e.target, "vezadivo::session");
      ASSERT_EQ(e.fields.size(), 1u);
      EXPECT_EQ(e.fields[0].name, "filename");
      logged.push_back(e.fields[0].value);
    }
    const std::vector<std::string> expected = {"Show/ep1.mkv", "mkv-notes.txt"};
    // The selection is the same in both rounds; only the logging depends on the flag. The events
    // must come in file order.
    EXPECT_EQ(logged, list_only ? std::vector<std::string>() : expected);
  }
}

TEST(TorrentName, a_torrent_of_several_files_gets_a_folder_that_stays_under_the_download_folder) {
  // Both files have the same length, so the rule for equals decides: the last one wins and its
  // stem "b" becomes the folder.
  const std::vector<TestFile> two = {{{"a.mkv"}, 100}, {{"b.mkv"}, 100}};
  const std::string traversal = "path traversal in torrent name detected";
  struct Case {
    std::string name;
    TestTorrent torrent;
    std::optional<std::string> display_name;
    // No value in a successful row means that the torrent gets no folder of its own.
    std::optional<std::filesystem::path> folder;
    std::string error;
  };
  // The name comes from the info dictionary, else the display name, else the stem of the largest
  // file. A stem loses only the last extension and no folder is kept: "d/big.part.mkv" gives
  // "big.part". The check applies to whichever source was used: a file called "..." has the stem
  // "..", which would lead out of the download folder.
  const Case cases[] = {
      {"single file", {.name = "x"}, "Show", std::nullopt, ""},
      {"file list of one entry", {.name = "x", .files = {{{"a.mkv"}, 100}}}, "Show", std::nullopt, ""},
      {"info name", {.name = "Season 1", .files = two}, "Show", "Season 1", ""},
      {"info name with folders", {.name = "Show/Season 1", .files = two}, std::nullopt, "Show/Season 1", ""},
      {"info name not UTF-8", {.name = "S\xffx", .files = two}, std::nullopt, "S\xEF\xBF\xBDx", ""},
      {"empty info name: display name", {.name = "", .files = two}, "Show", "Show", ""},
      {"no info name: display name", {.name = std::nullopt, .files = two}, "Show", "Show", ""},
      {"largest file's stem, last of equals", {.name = std::nullopt, .files = two}, std::nullopt, "b", ""},
      {"largest file's stem", {.name = std::nullopt, .files = {{{"d", "big.part.mkv"}, 300}, {{"small.mkv"}, 100}}},
       std::nullopt, "big.part", ""},
      {"a leading dot is kept", {.name = std::nullopt, .files = {{{".hidden"}, 300}, {{"small.mkv"}, 100}}},
       std::nullopt, ".hidden", ""},
      {"parent folder", {.name = "..", .files = two}, std::nullopt, std::nullopt, traversal},
      {"current folder", {.name = ".", .files = two}, std::nullopt, std::nullopt, traversal},
      {"absolute", {.name = "/etc", .files = two}, std::nullopt, std::nullopt, traversal},
      {"parent inside", {.name = "a/../../b", .files = two}, std::nullopt, std::nullopt, traversal},
      {"display name leaving", {.name = std::nullopt, .files = two}, "../up", std::nullopt, traversal},
      {"stem of a file called ...", {.name = std::nullopt, .files = {{{"..."}, 300}, {{"small.mkv"}, 100}}},
       std::nullopt, std::nullopt, traversal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The display name is passed in every row, so the rows with an info name also show that it is
    // ignored there.
    const auto got = check_torrent_name(metadata_of(c.torrent), c.display_name);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().chain_text();
      EXPECT_EQ(*got, c.folder);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().chain_text(), c.error);
    }
  }
}

}  // namespace
}  // namespace vezadivo
