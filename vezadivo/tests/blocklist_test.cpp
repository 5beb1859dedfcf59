// The IP blocklist: the line format, range queries, and loads from a file and loopback HTTP.
#include "vezadivo/blocklist.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "http_test_server.hpp"
#include "vezadivo_core/capturing_sink.hpp"
#include "vezadivo_core/log.hpp"

namespace vezadivo {
namespace {

namespace asio = boost::asio;
using core::http_testing::LoopbackHttp;

// make_address throws on bad text, so a typing error in a table stops the test and cannot pass as
// a missing entry.
asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

// Compresses in a single deflate call. An empty result means that zlib could not be set up.
std::string gzip(std::string_view plain) {
  z_stream z{};
  // 15 is the largest window; adding 16 asks zlib for a gzip header and trailer in place of its
  // own format.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound gives the largest size the output can reach, so the one call with Z_FINISH has
  // room to complete.
  std::string out(deflateBound(&z, static_cast<uLong>(plain.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts off the unused room; otherwise zero bytes would follow the gzip stream.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Blocks the test thread while the coroutine runs on the loop's io_context. File sources go
// through here as well and use the loop only for that context.
Result<IpBlocklist> load(LoopbackHttp& loop, std::string source) {
  auto future = asio::co_spawn(asio::make_strand(loop.io()), load_blocklist(std::move(source)), asio::use_future);
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    return fail("test: no outcome in time");
  }
  return future.get();
}

TEST(BlocklistLine, parses_as_the_format_says) {
  struct Case {
    std::string line;
    // No value covers both lines that are skipped on purpose, such as blanks and comments, and
    // lines that are malformed.
    std::optional<BlocklistEntry> want;
  };
  // Spaces and a trailing carriage return around the parts are dropped. A line without a
  // description is refused even if its range is good, and so is an address with a leading zero.
  const std::vector<Case> cases = {
      {"Some range:1.2.3.0-1.2.3.255", BlocklistEntry{ip("1.2.3.0"), ip("1.2.3.255")}},
      {"  Some range : 1.2.3.0 - 1.2.3.255  \r", BlocklistEntry{ip("1.2.3.0"), ip("1.2.3.255")}},
      // Six dots: the last ":" ends the description, which may itself hold ":".
      {"a:b:c:1.2.3.4-1.2.3.5", BlocklistEntry{ip("1.2.3.4"), ip("1.2.3.5")}},
      // No dots: the first ":" ends the description.
      {"Docs:2001:db8::1-2001:db8::9", BlocklistEntry{ip("2001:db8::1"), ip("2001:db8::9")}},
      {"Top:255.255.255.0-255.255.255.255", BlocklistEntry{ip("255.255.255.0"), ip("255.255.255.255")}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"# Comment:1.2.3.0-1.2.3.255", std::nullopt},
      {"No dash:1.2.3.0 1.2.3.255", std::nullopt},
      {"Bad end:1.2.3.0-1.2.3.x", std::nullopt},
      {"1.2.3.0-1.2.3.255", std::nullopt},
      {"Leading zero:01.2.3.0-1.2.3.255", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_blocklist_line(c.line), c.want);
  }
}

TEST(BlocklistLine, an_address_that_does_not_parse_logs_the_description_and_a_missing_dash_logs_nothing) {
  auto sink = std::make_shared<core::CapturingSink>();
  // Trace lets everything through, so the single event counted below proves that the line without
  // a dash logged nothing.
  core::set_log_sink(sink, core::Level::Trace);
  EXPECT_FALSE(parse_blocklist_line("Bad end:1.2.3.0-1.2.3.x"));
  EXPECT_FALSE(parse_blocklist_line("No dash:1.2.3.0"));
  core::set_log_sink(nullptr);
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, core::Level::Debug);
  EXPECT_EQ(events[0].target, "vezadivo::blocklist");
  EXPECT_EQ(events[0].message, "Could not be parsed");
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].name, "rulen_name");
  // The logged description still has its closing colon.
  EXPECT_EQ(events[0].fields[0].value, "Bad end:");
}

TEST(BlocklistQuery, bounds_are_included_families_are_ordered_and_mapped_addresses_match_ipv4) {
  // Entries are taken without checks or merging: a range inside another one is harmless, and one
  // whose start lies after its end matches nothing, not even 9.9.9.5.
  const IpBlocklist list({
      {ip("1.2.3.0"), ip("1.2.3.255")},
      {ip("1.2.3.10"), ip("1.2.3.20")},  // overlapping, kept as given
      {ip("255.255.255.0"), ip("255.255.255.255")},
      {ip("2001:db8::1"), ip("2001:db8::9")},
      {ip("9.9.9.9"), ip("9.9.9.1")},  // start after end: contains nothing
      {ip("10.0.0.5"), ip("10.0.0.5")},
  });
  struct Case {
    const char* address;
    bool want;
  };
  const std::vector<Case> cases = {
      {"1.2.3.0", true},          {"1.2.3.255", true},        {"1.2.3.15", true},
      {"1.2.2.255", false},       {"1.2.4.0", false},         {"255.255.255.255", true},
      {"2001:db8::1", true},      {"2001:db8::9", true},      {"2001:db8::a", false},
      {"2001:db8::", false},      {"9.9.9.5", false},         {"10.0.0.5", true},
      {"10.0.0.4", false},        {"10.0.0.6", false},        {"::ffff:1.2.3.4", true},
      {"::ffff:1.2.4.0", false},  {"::1.2.3.4", false},       {"0.0.0.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(blocklist_contains(list, ip(c.address)), c.want);
  }
  EXPECT_FALSE(blocklist_contains(IpBlocklist{}, ip("1.2.3.4")));
}

TEST(BlocklistQuery, a_range_across_families_covers_the_end_of_ipv4_and_the_start_of_ipv6) {
  const IpBlocklist list({{ip("255.0.0.0"), ip("::ff")}});
  EXPECT_TRUE(list.contains(ip("255.255.255.255")));
  EXPECT_TRUE(list.contains(ip("::1")));
  EXPECT_FALSE(list.contains(ip("::100")));
  EXPECT_FALSE(list.contains(ip("254.255.255.255")));
}

// Seven lines, four of them valid: the comment, the blank line and the "Bad" line drop out. Both
// line endings occur, and the last line has none, so a reader that needs a final newline would
// find only three entries.
const std::string kList =
    "# a comment\r\n"
    "Some range:1.2.3.0-1.2.3.255\r\n"
    "\n"
    "weird:name:here:5.6.7.8-5.6.7.9\n"
    "Docs:2001:db8::1-2001:db8::9\n"
    "Bad:1.2.3.x-1.2.3.4\n"
    "Last:9.9.9.9-9.9.9.9";

TEST(BlocklistBytes, gzip_gives_the_entries_of_its_plain_form_and_short_content_fails) {
  const auto plain = read_blocklist_bytes(kList);
  ASSERT_TRUE(plain) << plain.error().chain_text();
  EXPECT_EQ(plain->size(), 4u);
  const auto zipped = read_blocklist_bytes(gzip(kList));
  ASSERT_TRUE(zipped) << zipped.error().chain_text();
  // Compares the whole lists, not just their sizes.
  EXPECT_EQ(*zipped, *plain);

  struct Case {
    std::string bytes;
    std::string error;
  };
  const std::string zipped_text = gzip(kList);
  // Fewer than two bytes cannot show whether the content is gzip, so even an empty list is an
  // error. Bytes that are not UTF-8 fail the whole load, although the line before them is good,
  // whereas a bad address costs only its own line.
  const std::vector<Case> cases = {
      {"", "Content too short: not enough data to determine compression"},
      {"x", "Content too short: not enough data to determine compression"},
      {"ok:1.2.3.4-1.2.3.5\n\xff\xfe:1.2.3.4-1.2.3.5\n", "stream did not contain valid UTF-8"},
      {zipped_text.substr(0, zipped_text.size() / 2), "unexpected end of gzip stream"},
      {std::string("\x1f\x8bgarbage", 9), "corrupt deflate stream: "},
  };
  for (const auto& c : cases) {
    // Traces the expected error, since some of the inputs are binary.
    SCOPED_TRACE(c.error);
    const auto got = read_blocklist_bytes(c.bytes);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message().substr(0, c.error.size()), c.error);
  }
}

TEST(BlocklistBytes, a_gzip_bomb_stops_at_the_text_cap) {
  const std::string big(4u * 1024 * 1024, 'a');
  // The cap, 1024 * 1024 = 1048576 bytes, applies to the unpacked text. The compressed input is
  // far smaller than that, so checking the input's size would not catch it.
  const auto got = read_blocklist_bytes(gzip(big), 1024 * 1024);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "blocklist text longer than 1048576 bytes");
}

class BlocklistLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the path, so tests of this fixture do not share a folder.
    dir_ = std::filesystem::temp_directory_path() /
           ("blocklist-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Returns the URL of the new file. The temporary stream closes at the end of its statement, so
  // the bytes are on disk before the URL is used, and binary mode keeps gzip data unchanged.
  std::string write(const std::string& name, const std::string& bytes) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return "file://" + path.string();
  }

  std::filesystem::path dir_;
  LoopbackHttp loop_;
};

TEST_F(BlocklistLoad, a_file_loads_plain_or_gzip_and_reports_the_entry_count) {
  auto sink = std::make_shared<core::CapturingSink>();
  core::set_log_sink(sink, core::Level::Info);
  for (const auto& [name, bytes] : {std::pair{"plain.txt", kList}, std::pair{"list.gz", gzip(kList)}}) {
    SCOPED_TRACE(name);
    const auto got = load(loop_, write(name, bytes));
    ASSERT_TRUE(got) << got.error().chain_text();
    // The "Bad" line is dropped without failing the load.
    EXPECT_EQ(got->size(), 4u);
    EXPECT_TRUE(got->contains(ip("1.2.3.255")));
    EXPECT_TRUE(got->contains(ip("::ffff:5.6.7.9")));
    EXPECT_TRUE(got->contains(ip("2001:db8::5")));
    EXPECT_FALSE(got->contains(ip("1.2.4.0")));
  }
  core::set_log_sink(nullptr);
  const auto events = sink->events();
  // One event for each of the two loads; the count it carries is that of the accepted entries.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "Finished loading blocklist");
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].name, "ip_entry_count");
  EXPECT_EQ(events[0].fields[0].value, "4");
}

TEST_F(BlocklistLoad, failures_carry_the_texts_of_the_format) {
  loop_.server().put_reply("/missing.txt", 404, "gone");
  loop_.server().put_file("/short.txt", "1");
  struct Case {
    std::string source;
    std::string error;
  };
  // write() creates its files while the table is built. A file URL that names a host is refused,
  // and for the 404 the status is reported and not the short body. The last row expects that
  // nothing listens on port 1.
  const std::vector<Case> cases = {
      {"not a url", "Failed to parse URL"},
      {write("one.txt", "1"), "Content too short: not enough data to determine compression"},
      {write("empty.txt", ""), "Content too short: not enough data to determine compression"},
      {"file://" + (dir_ / "absent.txt").string(), "No such file or directory"},
      {"file://elsewhere/x.txt", "failed to convert file URL to path"},
      {loop_.server().url("/missing.txt"), "Failed to fetch blocklist: HTTP 404 Not Found"},
      {loop_.server().url("/short.txt"), "Content too short: not enough data to determine compression"},
      {"http://127.0.0.1:1/x", "Failed to send request for blocklist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const auto got = load(loop_, c.source);
    ASSERT_FALSE(got);
    // Compares the outermost message exactly; any causes beneath it are not checked.
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST_F(BlocklistLoad, an_http_url_loads_plain_or_gzip) {
  loop_.server().put_file("/list.txt", kList);
  loop_.server().put_file("/list.gz", gzip(kList));
  // The names differ only for the reader: read_blocklist_bytes is given no name and tells gzip
  // from plain text by the content.
  for (const char* path : {"/list.txt", "/list.gz"}) {
    SCOPED_TRACE(path);
    const auto got = load(loop_, loop_.server().url(path));
    ASSERT_TRUE(got) << got.error().chain_text();
    EXPECT_EQ(got->size(), 4u);
    EXPECT_TRUE(got->contains(ip("1.2.3.0")));
    // This is the last line of the list, the one without a newline, so finding it shows that the
    // body was read to its end.
    EXPECT_TRUE(got->contains(ip("9.9.9.9")));
  }
}

}  // namespace
}  // namespace vezadivo
