// Torrent metainfo: decoding, the info hash, owned copies and the file walk.
#include "vezadivo_core/torrent_metainfo.hpp"
#include "vezadivo_core/capturing_sink.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vezadivo_core/lengths.hpp"

namespace vezadivo::core {
namespace {

using namespace std::string_view_literals;
using Views = std::vector<std::string_view>;

// Keys out of byte order, an unknown key and a non-canonical integer: all part of the hash.
constexpr std::string_view kInfo =
    "d6:pieces20:AAAAAAAAAAAAAAAAAAAA4:name3:a.b12:piece lengthi16e6:lengthi005e5:zzzzzi0ee";
// SHA-1 of kInfo as written.
constexpr std::string_view kInfoHash = "d93ccb04bffce43966169d25c621c00ab08f11e1";

// The info must be one complete bencoded value. It sits between two other keys, so a decoder that
// took its start or end from the edges of the input would hash the wrong bytes.
std::string torrent_with(std::string_view info) {
  return "d8:announce5:http:4:info" + std::string(info) + "7:comment2:hie";
}

// Tells a view from a copy by address, not by content. Both ends are inclusive, so an empty view
// at the very end of the buffer still counts as inside.
bool points_into(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// Every member of the top level, with its nested lists and a multi-file info.
const std::string kFull =
    "d8:announce3:a:1"
    "13:announce-listll3:t:1e"
    "l3:t:23:t:3ee"
    "7:comment1:c"
    "10:created by2:me"
    "13:creation datei1700000000e"
    "8:encoding5:UTF-8"
    "4:infod"
    "5:filesld6:lengthi3e4:pathl1:d1:fe4:attr1:x4:sha12:s1"
    "12:symlink pathl1:l1:mee"
    "d6:lengthi0e4:pathl1:eeee"
    "6:md5sum2:m5"
    "4:name2:nm"
    "12:piece lengthi32e"
    "6:pieces0:"
    "7:privatei1e"
    "e"
    "9:publisher2:pb"
    "13:publisher-url2:pu"
    "3:zzzli1ed1:ai2eee"
    "e";

// The record that kFull must decode to, written by hand. The info hash is left for the caller to
// fill in, and the unknown key "zzz" has no counterpart here. A member added to kFull must be
// added here too, or the comparisons in the decoding and ownership tests fail.
TorrentMetaV1 expected_full() {
  TorrentMetaV1 m;
  m.announce = "a:1";
  m.announce_list = {{"t:1"}, {"t:2", "t:3"}};
  m.comment = "c";
  m.created_by = "me";
  m.creation_date = 1700000000;
  m.encoding = "UTF-8";
  m.publisher = "pb";
  m.publisher_url = "pu";
  m.info.name = "nm";
  m.info.pieces = "";
  m.info.piece_length = 32;
  m.info.md5sum = "m5";
  m.info.is_private = true;
  // The second file sets no attributes, hash or symlink path, so the comparison also covers absent
  // members within a file entry.
  m.info.files = std::vector<TorrentMetaV1File>{
      {.length = 3, .path = {"d", "f"}, .attr = "x", .sha1 = "s1", .symlink_path = Views{"l", "m"}},
      {.length = 0, .path = {"e"}},
  };
  return m;
}

TEST(TorrentDecoding, reads_every_member_as_views_into_the_input) {
  auto decoded = decode_torrent_metainfo(kFull);
  ASSERT_TRUE(decoded) << decoded.error().chain_text();
  TorrentMetaV1 expected = expected_full();
  // Taken from the result itself, so the comparison below proves nothing about the hash; the test
  // with kInfoHash does that.
  expected.info_hash = decoded->meta.info_hash;
  EXPECT_EQ(decoded->meta, expected);
  // Equal text would also pass for a copy, so the addresses are checked, once at the top level and
  // once deep inside a file's path.
  EXPECT_TRUE(points_into(*decoded->meta.announce, kFull));
  EXPECT_TRUE(points_into((*decoded->meta.info.files)[0].path[1], kFull));

  // Absent optional members stay empty; the announce list is then an empty list.
  auto minimal = decode_torrent_metainfo("d4:infod6:lengthi1e12:piece lengthi1e6:pieces0:ee"sv);
  ASSERT_TRUE(minimal) << minimal.error().chain_text();
  EXPECT_TRUE(minimal->meta.announce_list.empty());
  EXPECT_FALSE(minimal->meta.creation_date);
  EXPECT_FALSE(minimal->meta.info.name);
  EXPECT_FALSE(minimal->meta.info.is_private);
}

TEST(TorrentDecoding, hashes_the_info_value_exactly_as_written_and_ignores_trailing_bytes) {
  // The extra text follows the closing "e" of the outer dictionary, where the torrent decoder
  // stops reading.
  const std::string input = torrent_with(kInfo) + "trailing garbage";
  auto decoded = decode_torrent_metainfo(input);
  ASSERT_TRUE(decoded) << decoded.error().chain_text();
  EXPECT_EQ(hash_id_hex(decoded->meta.info_hash), kInfoHash);
  EXPECT_EQ(decoded->info_bytes, kInfo);
  // The info bytes must be the same place in the input, not an equal copy; the hash relies on the
  // bytes being untouched.
  EXPECT_EQ(decoded->info_bytes.data(), input.data() + input.find(kInfo));
  // The length is written "i005e" and reads as 5, while the hash above still covers the leading
  // zeros. Encoding the decoded info again would lose them and change the hash.
  EXPECT_EQ(decoded->meta.info.length, 5u);
}

TEST(InfoBytesDecoding, reads_the_info_alone_and_refuses_trailing_bytes) {
  auto info = info_dict_from_bytes(kInfo);
  ASSERT_TRUE(info) << info.error().chain_text();
  EXPECT_EQ(info->name, "a.b");
  EXPECT_EQ(info->piece_length, 16u);

  // Unlike the torrent decoder, this one must use up its whole input. "trailing garbage" is 8 + 1
  // + 7 = 16 bytes, the count given in the error.
  std::string trailing(kInfo);
  trailing += "trailing garbage";
  auto refused = info_dict_from_bytes(trailing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(), "deserialized successfully, but 16 bytes remaining");
}

TEST(TorrentDecoding, reports_faults_with_their_key_path) {
  const std::string_view pieces = "6:pieces0:";
  // Builds a torrent whose info already holds an empty "pieces", so a case adds just the keys it
  // is about. A case that adds "pieces" again therefore tests the duplicate check.
  const auto info = [&](std::string_view rest) {
    return torrent_with("d" + std::string(pieces) + std::string(rest) + "e");
  };
  // The expected texts show how the path is built: quoted keys from the outside in, with no index
  // for a list position, so a bad length in a file reads "info" -> "files" -> "length". A missing
  // field is reported at the dictionary that lacks it. 4294967296 is 2^32, one more than a u32 can
  // hold. Some inputs lack their final "e", which does not matter because the fault is met before
  // the end.
  const struct {
    std::string input;
    std::string_view error;
  } cases[] = {
      {"d8:announce1:ae", "missing field `info`"},
      {"d4:infod6:lengthi1e12:piece lengthi1eee", R"("info": missing field `pieces`)"},
      {info("6:lengthi1e"), R"("info": missing field `piece length`)"},
      {info("12:piece lengthi4294967296e"),
       R"("info" -> "piece length": invalid value: integer `4294967296`, expected u32)"},
      {info("12:piece lengthi1e6:lengthi-1e"), R"("info" -> "length": invalid value: integer `-1`, expected u64)"},
      {info("12:piece lengthi1e5:filesld6:lengthi-1e4:pathleee"),
       R"("info" -> "files" -> "length": invalid value: integer `-1`, expected u64)"},
      {info("12:piece lengthi1e5:filesld4:pathleee"), R"("info" -> "files": missing field `length`)"},
      {info("12:piece lengthi1e7:privatei2e"), R"("info" -> "private": expected 0 or 1 for boolean, but got 2)"},
      {info("12:piece lengthi1e7:privatei-1e"), R"("info" -> "private": expected 0 or 1 for boolean, but got -1)"},
      {info("12:piece lengthi1e7:private1:1"), R"("info" -> "private": expected bencode int to represent bool)"},
      {info("12:piece length1:1"), R"("info" -> "piece length": expected bencode int)"},
      {info("12:piece lengthi1e5:filesd1:ai1ee"), R"("info" -> "files": expected bencode list, but got d)"},
      {info("12:piece lengthi1e6:pieces0:"), R"("info" -> "pieces": duplicate field `pieces`)"},
      {"d4:infoli1ee", R"("info": expected bencode dict)"},
      {"d13:creation datei-1e", R"("creation date": invalid value: integer `-1`, expected u64)"},
      // Input that ends where a list should begin.
      {"d13:announce-list", R"("announce-list": expected bencode list, got EOF)"},
      {"d4:infod5:files", R"("info" -> "files": expected bencode list, got EOF)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto decoded = decode_torrent_metainfo(c.input);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().chain_text(), c.error);
  }
}

TEST(TorrentDecoding, reads_private_as_zero_or_one) {
  // Only the accepted values are here; 2, -1 and a string are among the fault cases above.
  for (auto [value, expected] : {std::pair{"i0e"sv, false}, std::pair{"i1e"sv, true}}) {
    SCOPED_TRACE(value);
    const std::string input = "d12:piece lengthi1e6:pieces0:7:private" + std::string(value) + "e";
    auto info = info_dict_from_bytes(input);
    ASSERT_TRUE(info) << info.error().chain_text();
    EXPECT_EQ(info->is_private, expected);
  }
}

TEST(OwnedTorrent, outlives_its_input_and_equals_the_borrowed_record) {
  // The buffer is shared so that the owned record can hold a reference to it; the copy of kFull
  // gives it a lifetime that the test can end.
  auto input = std::make_shared<const std::string>(kFull);
  TorrentMetaV1 borrowed;
  std::optional<TorrentMetaV1Owned> owned;
  {
    auto decoded = decode_torrent_metainfo(*input);
    ASSERT_TRUE(decoded) << decoded.error().chain_text();
    borrowed = decoded->meta;
    // Receives the borrowed record together with the buffer its views point into, which is what
    // lets it keep those views instead of copying.
    owned = torrent_meta_to_owned(decoded->meta, input);
  }
  EXPECT_EQ(owned->get(), borrowed);
  // Views into the shared buffer, not copies.
  EXPECT_EQ(owned->get().info.pieces.data(), borrowed.info.pieces.data());
  EXPECT_EQ((*(*owned)->info.files)[0].path[0].data(), (*borrowed.info.files)[0].path[0].data());

  // The owned form keeps the buffer alive on its own, also through copies and the info alone.
  input.reset();
  // The order matters: the test's own reference is already gone, the info and the copy are taken
  // from the owned record, and then that record is destroyed. From there on only these two can be
  // keeping the bytes alive.
  const TorrentMetaV1InfoOwned info = owned->info();
  TorrentMetaV1Owned copy = *owned;
  owned.reset();
  // Compares with a record built from literals, so the expected side does not depend on the buffer
  // whose lifetime is being tested.
  TorrentMetaV1 expected = expected_full();
  expected.info_hash = copy->info_hash;
  EXPECT_EQ(*copy, expected);
  EXPECT_EQ(*info, expected.info);
}

TEST(OwnedTorrent, copies_bytes_that_lie_outside_the_buffer) {
  // A buffer that holds none of the info's bytes, so converting with it forces every non-empty
  // view to be copied.
  auto unrelated = std::make_shared<const std::string>("unrelated");
  auto input = std::make_shared<const std::string>(torrent_with(kInfo));
  std::optional<TorrentMetaV1Owned> owned;
  std::optional<TorrentMetaV1InfoOwned> owned_info;
  {
    auto decoded = decode_torrent_metainfo(*input);
    ASSERT_TRUE(decoded) << decoded.error().chain_text();
    TorrentMetaV1 meta = decoded->meta;
    // Lives just as long as this block, so the comment has to be copied to survive it.
    std::string elsewhere = "from elsewhere";
    meta.comment = elsewhere;
    // One record now mixes both kinds: the announce lies in the input and stays a view, while the
    // comment lies outside and is copied.
    owned = torrent_meta_to_owned(meta, input);
    owned_info = info_to_owned(meta.info, unrelated);
    EXPECT_TRUE(points_into(*(*owned)->announce, *input));
    EXPECT_FALSE(points_into(*(*owned)->comment, elsewhere));
    EXPECT_FALSE(points_into((*owned_info)->pieces, *input));
    // Overwrites the source in place, so a view left on it would show "x" characters here instead
    // of passing by luck.
    elsewhere.assign(elsewhere.size(), 'x');
  }
  input.reset();
  // The copied comment must stay readable after a move and after the source object is destroyed,
  // so no view may be left pointing into the old object.
  TorrentMetaV1Owned moved = std::move(*owned);
  owned.reset();
  EXPECT_EQ(moved->comment, "from elsewhere");
  EXPECT_EQ(moved->announce, "http:");
  // The same demand for a copy: its views must reach bytes that it keeps alive itself, as the
  // source is destroyed on the next line.
  const TorrentMetaV1InfoOwned info = *owned_info;
  owned_info.reset();
  EXPECT_EQ(info->name, "a.b");
  EXPECT_EQ(info->pieces, std::string(20, 'A'));
  EXPECT_EQ(info->length, 5u);
}

// Leaves the name, attributes and piece hashes unset. Passing neither or both of the arguments
// builds the contradictory layouts that the walk has to refuse. The piece length of 64 keeps piece
// boundaries easy to work out by hand.
TorrentMetaV1Info info_with(std::optional<std::uint64_t> length, std::optional<std::vector<TorrentMetaV1File>> files) {
  TorrentMetaV1Info info;
  info.piece_length = 64;
  info.length = length;
  info.files = std::move(files);
  return info;
}

TEST(FileWalk, chooses_the_layout_from_length_and_files) {
  const std::string both = "torrent can't be both in single and multi-file mode";
  // An empty count means that the walk must fail with the given error. Having neither a length nor
  // files gives the same message as having both, while a file list that is present but empty has a
  // message of its own.
  const struct {
    std::string_view name;
    TorrentMetaV1Info info;
    std::optional<std::size_t> count;
    std::string error = {};
  } cases[] = {
      {"single", info_with(7, std::nullopt), 1},
      {"multi", info_with(std::nullopt, std::vector<TorrentMetaV1File>(3)), 3},
      {"both", info_with(7, std::vector<TorrentMetaV1File>(1)), {}, both},
      {"neither", info_with(std::nullopt, std::nullopt), {}, both},
      {"empty files",
       info_with(std::nullopt, std::vector<TorrentMetaV1File>{}),
       {},
       "expected multi-file torrent to have at least one file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto walk = iter_torrent_files(c.info);
    if (c.count) {
      ASSERT_TRUE(walk) << walk.error().chain_text();
      EXPECT_EQ(walk->size(), *c.count);
    } else {
      ASSERT_FALSE(walk);
      EXPECT_EQ(walk.error().chain_text(), c.error);
    }
  }
}

TEST(FilePaths, joins_safe_components_and_refuses_any_that_could_leave_the_folder) {
  // An absent path and an empty one differ: without a path the name is used, or "torrent-content"
  // if that is absent too, while an empty path is an error even when a name is given. The messages
  // quote the component in escaped form, so one backslash appears as two. The component with the
  // byte 0xFF also holds a separator, yet the UTF-8 fault is the one reported, so that check has
  // to come first.
  const struct {
    std::optional<Views> path;  // absent: single-file, named after the torrent
    std::optional<std::string_view> name;
    std::string_view text;  // the relative path, or the error
    bool ok = true;
  } cases[] = {
      {Views{"a", "b"}, "ignored", "a/b"},
      {Views{"caf\xc3\xa9", "x y.txt"}, {}, "caf\xc3\xa9/x y.txt"},
      {Views{}, "n", "empty path in file entry", false},
      {std::nullopt, "n", "n"},
      {std::nullopt, std::nullopt, "torrent-content"},
      {Views{"a", ".."}, {}, R"(path traversal detected, ".." in filename bit "..")", false},
      {std::nullopt, "..", R"(path traversal detected, ".." in filename bit "..")", false},
      {Views{"a/b"}, {}, R"(suspicios separator in filename bit "a/b")", false},
      {Views{"a\\b"}, {}, R"(suspicios separator in filename bit "a\\b")", false},
      {Views{"/etc"}, {}, R"(suspicios separator in filename bit "/etc")", false},
      {Views{"q\"/\n\x01"}, {}, R"(suspicios separator in filename bit "q\"/\n\u{1}")", false},
      {Views{"..\xff/"},
       {},
       "cannot decode filename bit as UTF-8: invalid utf-8 sequence of 1 bytes from index 2",
       false},
      {Views{"a\0b"sv}, {}, R"(NUL byte in filename bit "a\0b")", false},
      {Views{""}, {}, "empty filename bit", false},
      {std::nullopt, "", "empty filename bit", false},
      {Views{"."}, {}, R"(filename bit "." names the folder itself)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    FileWalkEntry file{.name = c.name};
    // The entry borrows the components from the case table, which outlives it.
    if (c.path) file.path = std::span<const std::string_view>(*c.path);
    auto path = file_relative_path(file);
    // The path, the text and the display form must agree on each case, so a name that is refused
    // for the disk is not passed off as valid elsewhere.
    auto text = relative_filename_text(file);
    if (c.ok) {
      ASSERT_TRUE(path) << path.error().chain_text();
      EXPECT_EQ(path->native(), c.text);
      EXPECT_FALSE(path->is_absolute());
      EXPECT_EQ(text, std::string(c.text));
      EXPECT_EQ(relative_filename_display(file), c.text);
    } else {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error().chain_text(), c.text);
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().chain_text(), c.text);
      // The display form has no way to fail, so it puts the error text in angle brackets where the
      // name would be.
      EXPECT_EQ(relative_filename_display(file), "<" + std::string(c.text) + ">");
    }
  }
}

TEST(FileAttributes, set_a_flag_per_known_letter_and_skip_the_rest) {
  // Letters are case-sensitive, so "LPHX" sets nothing, and an unknown letter such as "q" does not
  // undo the flags set before it.
  const struct {
    std::optional<std::string_view> attr;
    FileAttributeFlags flags;
  } cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"xhq", {.hidden = true, .executable = true}},
      {"lp", {.symlink = true, .padding = true}},
      {"LPHX\xff", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.attr));
    EXPECT_EQ(parse_file_attributes(c.attr), c.flags);
  }
}

TEST(FileAttributes, log_each_unknown_letter_at_debug) {
  auto sink = std::make_shared<CapturingSink>();
  set_log_sink(sink);
  EXPECT_EQ(parse_file_attributes("xhq"), (FileAttributeFlags{.hidden = true, .executable = true}));
  // Removes the sink before the checks below, because a failing ASSERT returns at once and would
  // leave it in place for later tests.
  set_log_sink(nullptr);
  const auto events = sink->events();
  // "x" and "h" are known and log nothing, so "q" accounts for the single event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::Debug);
  EXPECT_EQ(events[0].target, "vezadivo_core::torrent_metainfo");
  EXPECT_EQ(events[0].message, "unknown file attribute");
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].name, "attr");
  // The letter is logged as its byte value: "q" is 113.
  EXPECT_EQ(events[0].fields[0].value, "113");
}

TEST(FileWalk, places_each_file_after_the_ones_before_it) {
  const TorrentMetaV1Info info = info_with(std::nullopt, std::vector<TorrentMetaV1File>{
                                                             {.length = 100, .path = {"d", "a"}},
                                                             {.length = 0, .path = {"empty"}, .attr = "h"},
                                                             {.length = 50, .path = {"b"}, .attr = "px"},
                                                         });
  auto walk = iter_torrent_files(info);
  ASSERT_TRUE(walk) << walk.error().chain_text();
  // The total has to equal the sum of the files, 100 + 0 + 50. With pieces of 64 bytes that makes
  // three pieces, starting at 0, 64 and 128.
  auto lengths = torrent_lengths_new(150, 64);
  ASSERT_TRUE(lengths) << lengths.error().chain_text();
  auto files = next_file_details(*walk, *lengths);
  ASSERT_TRUE(files) << files.error().chain_text();
  // Piece ranges exclude their end. "d/a" covers bytes 0 to 99, so pieces 0 and 1, or {0, 2}. "b"
  // covers bytes 100 to 149, so pieces 1 and 2, or {1, 3}, and shares piece 1 with "d/a". The
  // empty file sits at offset 100 in piece 1 but covers nothing, hence {1, 1}. Padding takes up
  // its offsets like other files.
  const std::vector<FileDetails> expected = {
      {"d/a", 100, 0, {0, 2}, {}},
      {"empty", 0, 100, {1, 1}, {.hidden = true}},
      {"b", 50, 100, {1, 3}, {.padding = true, .executable = true}},
  };
  EXPECT_EQ(*files, expected);
  EXPECT_TRUE((*files)[1].piece_range.empty());
  auto names = next_file_name(*walk);
  ASSERT_TRUE(names) << names.error().chain_text();
  ASSERT_EQ(names->size(), 3u);
  EXPECT_EQ((*names)[0].native(), "d/a");
  EXPECT_EQ((*names)[1].native(), "empty");
  EXPECT_EQ((*names)[2].native(), "b");

  // A single file takes the info's own length and attributes.
  TorrentMetaV1Info single = info_with(150, std::nullopt);
  single.attr = "x";
  auto single_walk = iter_torrent_files(single);
  ASSERT_TRUE(single_walk);
  auto single_files = next_file_details(*single_walk, *lengths);
  ASSERT_TRUE(single_files) << single_files.error().chain_text();
  // With no name in the info, the file gets the fallback name. Its 150 bytes span all three
  // pieces.
  EXPECT_EQ(*single_files, std::vector<FileDetails>({{"torrent-content", 150, 0, {0, 3}, {.executable = true}}}));
}

TEST(FileWalk, fails_as_a_whole_at_the_first_refused_component) {
  // The second and third files are both refused for different reasons, so the error shows which
  // one was met first. The valid first file must not come back as a partial result.
  const TorrentMetaV1Info info = info_with(std::nullopt, std::vector<TorrentMetaV1File>{
                                                             {.length = 1, .path = {"ok"}},
                                                             {.length = 1, .path = {"..", "etc"}},
                                                             {.length = 1, .path = {"a/b"}},
                                                         });
  auto walk = iter_torrent_files(info);
  ASSERT_TRUE(walk);
  auto lengths = torrent_lengths_new(3, 64);
  ASSERT_TRUE(lengths);
  const std::string traversal = R"(path traversal detected, ".." in filename bit "..")";
  auto files = next_file_details(*walk, *lengths);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().chain_text(), traversal);
  // The names are checked without any lengths, so this function has to refuse the component by
  // itself.
  auto names = next_file_name(*walk);
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().chain_text(), traversal);
}

constexpr std::uint64_t kMaxInt = 9223372036854775807;  // the largest integer a .torrent can carry

TEST(FileWalk, refuses_two_files_on_one_place_on_disk) {
  using F = TorrentMetaV1File;
  // Collisions are found whatever the order and depth of the files: "a/b/c" is listed before
  // "a/b", with another file between them. Paths compare case-sensitively, so "A/b" and "a/b" are
  // accepted together. In the last case a padding file and a real one both use "x", which is
  // allowed since only one of them is written.
  const struct {
    std::vector<F> files;
    std::string error;  // empty: accepted
  } cases[] = {
      {{{1, {"a", "b"}}, {1, {"a", "b"}}}, R"(two files of the torrent have the same path "a/b")"},
      {{{1, {"a"}}, {1, {"a", "b"}}}, R"(the torrent's file "a" is also the folder of its file "a/b")"},
      {{{1, {"a", "b", "c"}}, {1, {"x"}}, {1, {"a", "b"}}},
       R"(the torrent's file "a/b" is also the folder of its file "a/b/c")"},
      // "a-x" lies between "a" and "a/b" as text, not as a path.
      {{{1, {"a", "b"}}, {1, {"a-x"}}, {1, {"a"}}}, R"(the torrent's file "a" is also the folder of its file "a/b")"},
      {{{1, {"a", "b"}}, {1, {"a", "c"}}, {1, {"ab"}}, {1, {"A", "b"}}, {1, {"a-x"}}}, ""},
      // Padding never reaches the disk, so its paths collide with nothing.
      {{{1, {".pad", "1"}, "p"}, {1, {".pad", "1"}, "p"}, {1, {"x"}, "p"}, {1, {"x"}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const TorrentMetaV1Info info = info_with(std::nullopt, c.files);
    auto walk = iter_torrent_files(info);
    ASSERT_TRUE(walk);
    // Every file in the table is one byte long, so the number of files is also the total length. A
    // case with another size would fail on the sum instead of on the paths.
    auto lengths = torrent_lengths_new(c.files.size(), 64);
    ASSERT_TRUE(lengths);
    auto files = next_file_details(*walk, *lengths);
    // Both functions must report the same collision, so a caller that wants just the names is
    // protected as well.
    auto names = next_file_name(*walk);
    if (c.error.empty()) {
      EXPECT_TRUE(files) << files.error().chain_text();
      EXPECT_TRUE(names) << names.error().chain_text();
    } else {
      ASSERT_FALSE(files);
      EXPECT_EQ(files.error().chain_text(), c.error);
      ASSERT_FALSE(names);
      EXPECT_EQ(names.error().chain_text(), c.error);
    }
  }
}

TEST(FileWalk, refuses_lengths_the_files_do_not_add_up_to) {
  // In the first case twice kMaxInt is 2^64 - 2, and adding 40002 gives 2^64 + 40000, which wraps
  // to 40000. Comparing the wrapped sum with the total would accept it, so the overflow has to be
  // noticed during the addition. The other two cases miss the total by 10 in either direction.
  const struct {
    std::vector<std::uint64_t> files;
    std::uint64_t total;
    std::string error;
  } cases[] = {
      // The sum wraps to the total exactly.
      {{kMaxInt, kMaxInt, 40002}, 40000, "the torrent's file lengths add up to more than 18446744073709551615 bytes"},
      {{100, 50}, 160, "the torrent's file lengths add up to 150 bytes, not to its length of 160"},
      {{100, 50}, 140, "the torrent's file lengths add up to 150 bytes, not to its length of 140"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<TorrentMetaV1File> files;
    const std::string_view names[] = {"a", "b", "c"};
    // There are three names, so a case can have at most three files; they differ so that no path
    // collision hides the length error.
    for (std::size_t i = 0; i < c.files.size(); ++i) files.push_back({c.files[i], {names[i]}});
    const TorrentMetaV1Info info = info_with(std::nullopt, files);
    auto walk = iter_torrent_files(info);
    ASSERT_TRUE(walk);
    auto lengths = torrent_lengths_new(c.total, 32768);
    ASSERT_TRUE(lengths);
    auto details = next_file_details(*walk, *lengths);
    ASSERT_FALSE(details);
    EXPECT_EQ(details.error().chain_text(), c.error);
  }
}

TEST(TorrentLayout, refuses_lengths_that_wrap_and_hashes_that_do_not_match_the_pieces) {
  using F = TorrentMetaV1File;
  // Room for three hashes of 20 bytes. The infos built below hold views into this string, so it
  // has to outlive the case table.
  const std::string hashes(60, 'h');
  // The hash bytes are cut to a chosen size independently of the files, which lets a case disagree
  // with its own piece count.
  const auto info = [&](std::vector<F> files, std::uint32_t piece_length, std::size_t hash_bytes) {
    TorrentMetaV1Info i = info_with(std::nullopt, std::move(files));
    i.piece_length = piece_length;
    i.pieces = std::string_view(hashes).substr(0, hash_bytes);
    return i;
  };
  const std::vector<F> two_pieces = {{30000, {"a"}}, {10000, {"b"}}};  // 40000 bytes in pieces of 32768
  // 40000 bytes in pieces of 32768 need two hashes, or 40 bytes; 39, 0, 20 and 60 each break that.
  // "files at 64 bits" adds up to exactly 2^64 - 1, so the sum still fits, but divided by 2^15 and
  // rounded up it gives 2^49 pieces, too many to count in 32 bits. In "same path twice" the sizes
  // and hashes agree, which leaves the path as the sole fault.
  const struct {
    const char* name;
    TorrentMetaV1Info info;
    std::string error;  // empty: accepted
  } cases[] = {
      {"two hashes for two pieces", info(two_pieces, 32768, 40), ""},
      {"files past 64 bits", info({{kMaxInt, {"a"}}, {kMaxInt, {"b"}}, {40002, {"c"}}}, 32768, 40),
       "the torrent's file lengths add up to more than 18446744073709551615 bytes"},
      {"files at 64 bits", info({{kMaxInt, {"a"}}, {kMaxInt, {"b"}}, {1, {"c"}}}, 32768, 40),
       "torrent has too many pieces (562949953421312), at most 4294967295 are supported"},
      {"piece too long", info({{1, {"a"}}}, kMaxPieceLength + 1, 20),
       "torrent piece length 4294950913 is too large, at most 4294950912 is supported"},
      {"same path twice", info({{30000, {"a"}}, {10000, {"a"}}}, 32768, 40),
       R"(two files of the torrent have the same path "a")"},
      {"part of a hash", info(two_pieces, 32768, 39), "the piece hashes take 39 bytes, not a multiple of 20"},
      {"no hashes", info(two_pieces, 32768, 0), "expected 2 piece hashes, one per piece, but found 0"},
      {"one hash short", info(two_pieces, 32768, 20), "expected 2 piece hashes, one per piece, but found 1"},
      {"one hash too many", info(two_pieces, 32768, 60), "expected 2 piece hashes, one per piece, but found 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto layout = torrent_layout(c.info);
    // Accepted cases share the fixed figures below, so a new one has to use the same two files or
    // bring its own expectations.
    if (c.error.empty()) {
      ASSERT_TRUE(layout) << layout.error().chain_text();
      EXPECT_EQ(layout->lengths.total_length(), 40000u);
      EXPECT_EQ(layout->lengths.total_pieces(), 2u);
      ASSERT_EQ(layout->files.size(), 2u);
      // The second file starts where the first ends, at 30000, which is still inside piece 0; the
      // boundary at 32768 falls within it.
      EXPECT_EQ(layout->files[1].offset, 30000u);
    } else {
      ASSERT_FALSE(layout);
      EXPECT_EQ(layout.error().chain_text(), c.error);
    }
  }
}

}  // namespace
}  // namespace vezadivo::core
