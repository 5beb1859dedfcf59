// Reader behaviour: accepted forms, error texts with their keys, torrent-mode capture, nesting limit.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "vezadivo_bencode/reader.hpp"
#include "vezadivo_bencode/utf8.hpp"

namespace vezadivo::bencode {
namespace {

using namespace std::string_view_literals;

// One read: the value it gives, or the display of its error.
template <class T>
struct Case {
  std::string_view input;
  // Decides which half of the case is checked. An engaged value means the read must succeed and
  // equal it; an empty one means the read must fail with the display text in error.
  std::optional<T> value;
  std::string error = {};
};

// A read's outcome without its value.
template <class T>
BResult<void> drop_value(BResult<T>&& result) {
  // Moves the error across unchanged, keys included, so readers of different value types can share
  // one BResult<void> signature in the path tables below.
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

// Returns void because the ASSERT macros leave the function with a bare return. A failed assertion
// therefore ends just this call, and the calling loop goes on to its next case.
template <class T>
void expect_case(const BResult<T>& result, const Case<T>& c) {
  if (c.value) {
    // Has to be an assertion, not an expectation: the next line dereferences the result, which
    // must hold a value by then.
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(*result, *c.value);
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), c.error);
  }
}

// Leading zeros, a minus before zero and a plus sign are accepted, so a value may have several
// encodings: i007e and i7e both read as 7. A sign without digits, a second sign or an inner space
// is refused as an invalid digit. The byte index in the UTF-8 errors counts from after the 'i', so
// the stray byte in i\xff1e is at index 0.
TEST(BencodeIntegers, reads_lenient_forms_and_reports_each_fault) {
  // The rows around the 64-bit limits come in pairs: 9223372036854775807 is read and the same
  // number plus one is too large, while -9223372036854775808 is read and one less is too small. An
  // empty or wrong first byte gives the same message, since in both cases no integer starts there.
  const Case<std::int64_t> cases[] = {
      {"i0e", 0},
      {"i-0e", 0},
      {"i007e", 7},
      {"i+5e", 5},
      {"i-42e", -42},
      {"i9223372036854775807e", INT64_MAX},
      {"i-9223372036854775808e", INT64_MIN},
      {"ie", {}, "cannot parse integer from empty string"},
      {"i5", {}, "cannot parse integer, unexpected EOF"},
      {"i9223372036854775808e", {}, "number too large to fit in target type"},
      {"i-9223372036854775809e", {}, "number too small to fit in target type"},
      {"i-e", {}, "invalid digit found in string"},
      {"i+-1e", {}, "invalid digit found in string"},
      {"i1 2e", {}, "invalid digit found in string"},
      {"i\xff"
       "1e",
       {},
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"i1\xe2\x82"
       "e",
       {},
       "incomplete utf-8 byte sequence from index 1"},
      {"", {}, "expected bencode int"},
      {"1:a", {}, "expected bencode int"},
  };
  for (const auto& c : cases) {
    // Adds the input to each failure message in the loop, since the line number alone would not
    // tell which row failed.
    SCOPED_TRACE(c.input);
    BencodeReader reader(c.input);
    expect_case(reader.read_integer(), c);
  }
}

TEST(BencodeIntegers, moves_the_cursor_just_past_the_value) {
  // The first value takes the four bytes i12e, so the cursor must stop at the second 'i' without
  // touching the next value.
  BencodeReader reader("i12ei3e"sv);
  ASSERT_EQ(reader.read_integer(), 12);
  EXPECT_EQ(reader.remaining(), "i3e");
}

// Each accepted row sits on a limit of its type, and the refused ones lie just outside: 4294967295
// fits 32 unsigned bits, 256 is one past the top of 8 bits, and 2147483648 is one past the signed
// 32-bit maximum. The error quotes the number as it was read.
TEST(BencodeIntegers, narrows_into_the_field_type_or_names_the_value_and_the_type) {
  EXPECT_EQ(BencodeReader("i4294967295e"sv).read_unsigned<std::uint32_t>(), 4294967295u);
  EXPECT_EQ(BencodeReader("i-2147483648e"sv).read_signed<std::int32_t>(), INT32_MIN);
  EXPECT_EQ(BencodeReader("i-1e"sv).read_unsigned<std::uint32_t>().error().display(),
            "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(BencodeReader("i256e"sv).read_unsigned<std::uint8_t>().error().display(),
            "invalid value: integer `256`, expected u8");
  // A plain conversion would turn -1 into the largest 64-bit unsigned value, so the sign has to be
  // checked before the value is converted.
  EXPECT_EQ(BencodeReader("i-1e"sv).read_unsigned<std::uint64_t>().error().display(),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(BencodeReader("i2147483648e"sv).read_signed<std::int32_t>().error().display(),
            "invalid value: integer `2147483648`, expected i32");
}

// The digits are parsed as a number before the comparison, which is why i01e is true. Any other
// integer is quoted in the error, while input that holds no integer gets a message naming bool in
// place of the plain integer one.
TEST(BencodeBooleans, read_zero_and_one_only) {
  const Case<bool> cases[] = {
      {"i0e", false},
      {"i1e", true},
      {"i01e", true},
      {"i2e", {}, "expected 0 or 1 for boolean, but got 2"},
      {"i-1e", {}, "expected 0 or 1 for boolean, but got -1"},
      {"1:1", {}, "expected bencode int to represent bool"},
      {"", {}, "expected bencode int to represent bool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    BencodeReader reader(c.input);
    expect_case(reader.read_bool(), c);
  }
}

TEST(BencodeByteStrings, reads_views_and_reports_each_fault) {
  // The range in an error is counted in the whole buffer. For 4:abc the content starts at index 2,
  // after the digit and the colon, and would end at 2 + 4 = 6, but the buffer has 5 bytes. In the
  // last row 20 digits and a colon put the start at 21, and 21 + 18446744073709551615 gives the
  // end shown. The dump lists bytes in decimal, so 52 is the character '4'.
  const Case<std::string_view> cases[] = {
      {"03:abc", "abc"},
      {"0:", ""},
      {"3:a\0c"sv, "a\0c"sv},
      {"4:abc", {}, "could not get byte range 2..6, data in the buffer: [52, 58, 97, 98, 99]"},
      {"3abc", {}, "cannot parse bytes, unexpected EOF"},
      {"-1:a", {}, "expected bencode bytes"},
      {"", {}, "expected bencode bytes, got EOF"},
      {"1x:a", {}, "invalid digit found in string"},
      {"1\xff:a", {}, "invalid utf-8 sequence of 1 bytes from index 1"},
      {"18446744073709551616:a", {}, "number too large to fit in target type"},
      // The end position passes 2^64: still the range error, not a wrapped-around success.
      {"18446744073709551615:a", {},
       "could not get byte range 21..18446744073709551636, data in the buffer: "
       "[49, 56, 52, 52, 54, 55, 52, 52, 48, 55, 51, 55, 48, 57, 53, 53, 49, 54, 49, 53, 58, 97]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    BencodeReader reader(c.input);
    expect_case(reader.expect_byte_string(), c);
  }
}

TEST(BencodeByteStrings, are_views_into_the_input_and_move_the_cursor) {
  const std::string input = "3:abci1e";
  BencodeReader reader(input);
  auto bytes = reader.expect_byte_string();
  ASSERT_TRUE(bytes);
  // Comparing addresses proves that nothing was copied: the content begins two bytes in, after
  // "3:". Such a view is valid only as long as the input buffer is.
  EXPECT_EQ(bytes->data(), input.data() + 2);
  EXPECT_EQ(reader.remaining(), "i1e");
}

// The index in a UTF-8 error counts from the start of the string's content, not of the buffer: in
// 2:a\xc3 the lone lead byte is at buffer index 3 but is reported at index 1.
TEST(BencodeText, requires_utf8) {
  const Case<std::string_view> cases[] = {
      {"2:\xc3\xa9", "\xc3\xa9"},
      {"2:\xc3(", {}, "error reading utf-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"2:a\xc3", {}, "error reading utf-8: incomplete utf-8 byte sequence from index 1"},
      {"", {}, "expected bencode string, got EOF"},
      {"i1e", {}, "expected bencode string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    BencodeReader reader(c.input);
    expect_case(reader.read_text(), c);
  }
}

TEST(BencodeUtf8Check, finds_the_first_fault_and_its_length) {
  struct Row {
    std::string_view bytes;
    // Holds the index of the first faulty byte and the length of the bad sequence. The length is
    // empty when the input ends inside a sequence that was valid so far, as in the last row: two
    // good bytes, then three of a four-byte character.
    std::optional<Utf8Error> fault;
  };
  // The length covers the bytes that still formed a valid start. After \xe2\x82 an 'x' cannot
  // follow, so two bytes are at fault, whereas \xe0\x80 already fails at its second byte and
  // counts one.
  const Row rows[] = {
      {"plain", {}},
      {"\xe2\x82\xac \xf0\x9f\x98\x80", {}},
      {"a\x80", Utf8Error{1, 1}},
      {"\xc0\xaf", Utf8Error{0, 1}},          // overlong
      {"\xe0\x80\x80", Utf8Error{0, 1}},      // overlong
      {"\xed\xa0\x80", Utf8Error{0, 1}},      // surrogate
      {"\xf4\x90\x80\x80", Utf8Error{0, 1}},  // past U+10FFFF
      {"\xe2\x82x", Utf8Error{0, 2}},
      {"\xf0\x9f\x98x", Utf8Error{0, 3}},
      {"ab\xf0\x9f\x98", Utf8Error{2, std::nullopt}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.bytes));
    EXPECT_EQ(check_utf8(row.bytes), row.fault);
  }
}

TEST(BencodeLists, read_elements_with_the_element_reader) {
  const auto ints = [](BencodeReader& r) { return r.read_integer(); };
  EXPECT_EQ(BencodeReader("li1ei2ee"sv).read_list_of(ints), (std::vector<std::int64_t>{1, 2}));
  // An empty list is a success with an empty vector, and the element reader has nothing to read.
  EXPECT_EQ(BencodeReader("le"sv).read_list_of(ints), std::vector<std::int64_t>{});

  const auto bytes = [](BencodeReader& r) { return r.expect_byte_string(); };
  // The wrong first byte is shown as a character: \xe9 becomes U+00E9, which takes the two bytes
  // \xc3\xa9 in UTF-8, so the message itself stays valid text. An unclosed list has no error of
  // its own; after 1:a the element reader is called again and its end-of-input message comes
  // through.
  const std::pair<std::string_view, std::string_view> errors[] = {
      {"", "expected bencode list, got EOF"},
      {"d", "expected bencode list, but got d"},
      {"\xe9", "expected bencode list, but got \xc3\xa9"},
      {"l1:a", "expected bencode bytes, got EOF"},
  };
  for (const auto& [input, error] : errors) {
    SCOPED_TRACE(input);
    BencodeReader reader(input);
    auto result = reader.read_list_of(bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), error);
  }
}

// A record as later callers write them: required, optional, nested record and list fields.
struct Info {
  std::string_view pieces;
  std::int64_t length = 0;
};

// The text fields and tags are views into the parsed buffer, so a Sample must not be used after
// that buffer is gone. The tags need a vector of their own, but its elements are still views.
struct Sample {
  std::string_view name;
  std::optional<std::uint32_t> piece_length;
  Info info;
  std::optional<std::vector<std::string_view>> tags;
};

BResult<std::int64_t> read_length(BencodeReader& r) {
  auto length = r.read_integer();
  // The range check runs only on a successful read. When read_integer fails, its error falls
  // through to the return below untouched.
  if (length && *length < 0) return std::unexpected(Error::other("length must not be negative"));
  return length;
}

// Each entry ties a key to a presence rule and to a function that reads the value into its member.
// These functions add no key to an error themselves, yet the tests below expect the key in front
// of it.
constexpr RecordField<Info> kInfoFields[] = {
    {"pieces", kRequired, [](BencodeReader& r, Info& i) { return store(i.pieces, r.expect_byte_string()); }},
    {"length", kRequired, [](BencodeReader& r, Info& i) { return store(i.length, read_length(r)); }},
};

// The info entry reads its value with the table above, so records nest by one table's function
// calling read_record with another. A fault in pieces is then reported under "info" and "pieces".
constexpr RecordField<Sample> kSampleFields[] = {
    {"name", kRequired, [](BencodeReader& r, Sample& s) { return store(s.name, r.read_text()); }},
    {"piece length", kOptional,
     [](BencodeReader& r, Sample& s) { return store(s.piece_length, r.read_unsigned<std::uint32_t>()); }},
    {"info", kRequired, [](BencodeReader& r, Sample& s) { return store(s.info, r.read_record<Info>(kInfoFields)); }},
    {"tags", kOptional,
     [](BencodeReader& r, Sample& s) {
       return store(s.tags, r.read_list_of([](BencodeReader& e) { return e.read_text(); }));
     }},
};

BResult<Sample> read_sample(std::string_view input) {
  BencodeReader reader(input);
  // The reader is local, but the result may outlive it because its views point into the caller's
  // input.
  return reader.read_record<Sample>(kSampleFields);
}

TEST(BencodeRecords, read_required_optional_nested_and_list_fields) {
  auto sample = read_sample("d4:infod6:lengthi7e6:pieces2:xye4:name3:abc12:piece lengthi16e4:tagsl1:a1:bee");
  ASSERT_TRUE(sample) << sample.error().display();
  EXPECT_EQ(sample->name, "abc");
  EXPECT_EQ(sample->piece_length, 16u);
  EXPECT_EQ(sample->info.pieces, "xy");
  EXPECT_EQ(sample->info.length, 7);
  EXPECT_EQ(sample->tags, (std::vector<std::string_view>{"a", "b"}));
}

// Absent and empty differ: without a tags key the optional stays empty, while tags given as le, as
// in the next test, yields an engaged optional with an empty vector. Here pieces is 0:, so a
// required field may be empty but must be present.
TEST(BencodeRecords, leave_absent_optional_fields_empty) {
  auto sample = read_sample("d4:infod6:lengthi7e6:pieces0:e4:name1:ae");
  ASSERT_TRUE(sample) << sample.error().display();
  EXPECT_FALSE(sample->piece_length);
  EXPECT_FALSE(sample->tags);
}

TEST(BencodeRecords, read_keys_in_any_order_and_skip_unknown_keys_with_nested_values) {
  // Fields arrive in another order than in the tables, with unknown keys in both the outer and the
  // inner record. The unknown values include lists in dictionaries, a dictionary with an integer
  // key and a value under the empty key. Skipping one byte too few or too many would make the next
  // key unreadable.
  auto sample = read_sample(
      "d4:tagsle4:name1:a3:zzzd1:xl1:ad1:bli1eeeee4:infod6:pieces0:5:extrali1ee6:lengthi7ee"
      "1:0di1ei2ee1:!le0:i3ee");
  ASSERT_TRUE(sample) << sample.error().display();
  EXPECT_EQ(sample->name, "a");
  EXPECT_EQ(sample->info.length, 7);
  EXPECT_EQ(sample->tags, std::vector<std::string_view>{});
}

TEST(BencodeRecords, report_errors_with_every_key_down_to_the_failing_entry) {
  // Errors surface in reading order. The negative piece length is reported although name and info
  // are absent too, because missing fields are looked for once the dictionary has closed. A
  // missing field carries the keys of the record that lacks it: info has no prefix, while length
  // appears under "info". A repeated known key is refused here, unlike in an untyped node, where
  // the later value wins.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"d4:infod6:piecesi1eee", R"("info" -> "pieces": expected bencode bytes)"},
      {"d4:name1:a4:name1:be", R"("name": duplicate field `name`)"},
      {"d4:name1:ae", "missing field `info`"},
      {"d4:infod6:pieces0:e4:name1:ae", R"("info": missing field `length`)"},
      {"d4:infod6:lengthi-1e6:pieces0:ee", R"("info" -> "length": length must not be negative)"},
      {"d12:piece lengthi-1ee", R"("piece length": invalid value: integer `-1`, expected u32)"},
      {"d4:tagsl1:ai1eee", R"("tags": expected bencode string)"},
      {"d3:zzzli1e", R"("zzz": empty input)"},
      // A skipped dictionary takes odd keys without losing track of the keys around it.
      {"d4:infod3:zzzdi1ei2ee6:piecesi1eee", R"("info" -> "pieces": expected bencode bytes)"},
      {"di1ei2ee", "expected bencode bytes"},
      {"d4:name1:a", "expected bencode bytes, got EOF"},
      {"l", "expected bencode dict"},
      {"", "expected bencode dict"},
  };
  for (const auto& [input, error] : cases) {
    SCOPED_TRACE(input);
    auto sample = read_sample(input);
    ASSERT_FALSE(sample);
    EXPECT_EQ(sample.error().display(), error);
  }
}

TEST(BencodeNodes, read_every_kind_as_views) {
  const std::string input = "d1:ai1e1:ai2e1:bl3:xyzi-3eee";
  auto node = bencode_node_from_bytes(input);
  ASSERT_TRUE(node) << node.error().message();
  const auto& dict = std::get<BencodeNode::Dict>(node->value);
  ASSERT_EQ(dict.size(), 2u);
  EXPECT_EQ(dict.find("a"sv)->second, BencodeNode::integer(2));  // a repeated key: the later value wins
  const auto& list = std::get<BencodeNode::List>(dict.find("b"sv)->second.value);
  ASSERT_EQ(list.size(), 2u);
  const auto& bytes = std::get<BencodeNode::Bytes>(list[0].value);
  EXPECT_EQ(bytes.view(), "xyz");
  // The address matches the place of xyz in the input, so the nested bytes are a view and the
  // input has to outlive the node.
  EXPECT_EQ(bytes.view().data(), input.data() + input.find("xyz"));
  EXPECT_EQ(list[1], BencodeNode::integer(-3));
}

TEST(BencodeNodes, owned_copies_outlive_the_input_and_equal_the_views) {
  std::string input = "d1:kl1:vee";
  auto view = bencode_node_from_bytes(input);
  ASSERT_TRUE(view);
  const BencodeNode owned = view->to_owned();
  // Equality compares content, not storage, so an owning node equals one made of views.
  EXPECT_EQ(owned, *view);
  // Overwrites the buffer in place with the same length. The earlier node's views now show other
  // bytes, so from here on only the owned copy is compared.
  input.assign(input.size(), 'x');
  EXPECT_EQ(owned, BencodeNode::dict({{NodeBytes::owned("k"), BencodeNode::list({BencodeNode::owned_bytes("v")})}}));
}

TEST(BencodeNodes, report_faults_of_untyped_and_skipped_values) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "empty input"},
      {"l", "empty input"},
      {"li1e", "empty input"},
      {"x", "expected bencode bytes"},
      {"d1:ad1:bxee", R"("a" -> "b": expected bencode bytes)"},
      {"d2:\xff\x01"
       "d1:axee",
       R"("<2 bytes, 0xff01>" -> "a": expected bencode bytes)"},
  };
  for (const auto& [input, error] : cases) {
    SCOPED_TRACE(input);
    // Reading and skipping each get a fresh reader, as a failed call may leave the cursor partway.
    // Both must give the same text for these inputs, keys included.
    BencodeReader node_reader(input);
    auto node = node_reader.read_node();
    ASSERT_FALSE(node);
    EXPECT_EQ(node.error().display(), error);
    BencodeReader skip_reader(input);
    auto skipped = skip_reader.skip_value();
    ASSERT_FALSE(skipped);
    EXPECT_EQ(skipped.error().display(), error);
  }
  // Untyped dictionaries want byte-string keys, also at the end of the input.
  EXPECT_EQ(BencodeReader("di1ei2ee"sv).read_node().error().display(), "expected bencode bytes");
  // A lone 'd' ends where a key is due. read_node asks for a byte string and says so, while
  // skip_value asks for a value of any kind and reports empty input.
  EXPECT_EQ(BencodeReader("d"sv).read_node().error().display(), "expected bencode bytes, got EOF");
  // A skipped dictionary reads a key like any value.
  EXPECT_EQ(BencodeReader("d"sv).skip_value().error().display(), "empty input");
  // Two dictionaries stand back to back, the first with an integer key that read_node would
  // refuse. Each call must consume exactly one of them, which leaves 0: for the final check.
  BencodeReader skipper("di1ei2eed1:ai1ee0:"sv);
  EXPECT_TRUE(skipper.skip_value());
  EXPECT_TRUE(skipper.skip_value());
  EXPECT_EQ(skipper.remaining(), "0:");
}

TEST(BencodeWholeBuffer, requires_the_buffer_to_be_used_up) {
  EXPECT_EQ(bencode_node_from_bytes("i1e"sv), BencodeNode::integer(1));
  // The first value takes three of the six bytes, and the three left over turn a good parse into
  // an error.
  auto trailing = bencode_node_from_bytes("i1ei2e"sv);
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message(), "deserialized successfully, but 3 bytes remaining");
  // Reader errors come out as the engine's error with the display text.
  auto nested = bencode_node_from_bytes("d1:ad1:bxee"sv);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(), R"("a" -> "b": expected bencode bytes)");
}

TEST(BencodeErrors, display_keys_then_kind) {
  Error error = Error::not_supported("f32");
  EXPECT_EQ(error.display(), "f32 is not supported by bencode");
  // The stack runs from the outermost key to the innermost. An empty key still shows as a pair of
  // quotes, so no level disappears from the path.
  error.context.field_stack = {"a", ""};
  EXPECT_EQ(error.display(), R"("a" -> "": f32 is not supported by bencode)");
  EXPECT_EQ(error.to_error().message(), error.display());
}

// The order of the checks matters. Zero bytes are valid UTF-8 but are reported as all zeroes, so
// that test comes before the text one, and the empty key stays empty instead of counting as
// zeroes. Bytes that are not text are shown in hex up to 20 of them; at 21 only the count is left.
TEST(BencodeErrors, render_keys_readably_whatever_their_bytes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"\0\0\0"sv, "<3 bytes, all zeroes>"},
      {"pieces", "pieces"},
      {"h\xc3\xa9", "h\xc3\xa9"},
      {"\xff\x00\x10"sv, "<3 bytes, 0xff0010>"},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff",
       "<20 bytes, 0xffffffffffffffffffffffffffffffffffffffff>"},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", "<21 bytes>"},
  };
  for (const auto& [key, text] : cases) {
    SCOPED_TRACE(testing::PrintToString(key));
    EXPECT_EQ(render_key(key), text);
  }
}

struct Meta {
  std::optional<std::string_view> announce;
  std::optional<BencodeNode> info;
};
// Two tables serve the same struct so that "info" is a known field in one and an unknown, skipped
// key in the other. Capture has to work either way.
constexpr RecordField<Meta> kMetaWithInfo[] = {
    {"info", kOptional, [](BencodeReader& r, Meta& m) { return store(m.info, r.read_node()); }}};
constexpr RecordField<Meta> kMetaWithoutInfo[] = {
    {"announce", kOptional, [](BencodeReader& r, Meta& m) { return store(m.announce, r.read_text()); }}};

// The ways a metainfo's "info" value gets read: as a record field, skipped, untyped.
class BencodeTorrentModeCapture : public testing::Test {
 protected:
  // Holds a second "info" under "other", with the value i1e. It comes after the real one, so a
  // reader that ignored nesting would end up with the wrong bytes.
  static constexpr std::string_view kMetainfo = "d8:announce3:url4:infod6:lengthi5e4:name1:xe5:otherd4:infoi1eee";
  static constexpr std::string_view kInfo = "d6:lengthi5e4:name1:xe";

  // Pairs a label with a way to consume one whole value, so that the tests below run the same
  // checks on each route.
  static std::vector<std::pair<std::string, std::function<BResult<void>(BencodeReader&)>>> paths() {
    return {
        {"record field", [](BencodeReader& r) { return drop_value(r.read_record<Meta>(kMetaWithInfo)); }},
        {"skipped in a record", [](BencodeReader& r) { return drop_value(r.read_record<Meta>(kMetaWithoutInfo)); }},
        {"untyped", [](BencodeReader& r) { return drop_value(r.read_node()); }},
        {"skipped", [](BencodeReader& r) { return r.skip_value(); }},
    };
  }
};

TEST_F(BencodeTorrentModeCapture, captures_exactly_the_top_level_info_value_and_its_sha1) {
  for (const auto& [name, read] : paths()) {
    SCOPED_TRACE(name);
    BencodeReader reader(kMetainfo, /*torrent_mode=*/true);
    ASSERT_TRUE(read(reader));
    ASSERT_TRUE(reader.info_bytes());
    EXPECT_EQ(*reader.info_bytes(), kInfo);
    // The captured bytes are a view at the value's own position, with its opening 'd' and closing
    // 'e' included. The digest is taken over exactly these bytes, not over a re-encoded form.
    EXPECT_EQ(reader.info_bytes()->data(), kMetainfo.data() + kMetainfo.find(kInfo));
    EXPECT_EQ(reader.digest(), sha1::sha1_of(kInfo));
  }
}

TEST_F(BencodeTorrentModeCapture, captures_nothing_nested_or_without_torrent_mode) {
  for (const auto& [name, read] : paths()) {
    SCOPED_TRACE(name);
    BencodeReader plain(kMetainfo);
    ASSERT_TRUE(read(plain));
    EXPECT_FALSE(plain.info_bytes());
    EXPECT_FALSE(plain.digest());
    // Torrent mode is on here, but "info" sits one dictionary down, under "a", so neither bytes
    // nor digest may be set.
    BencodeReader nested("d1:ad4:infod1:xi1eeee"sv, /*torrent_mode=*/true);
    ASSERT_TRUE(read(nested));
    EXPECT_FALSE(nested.info_bytes());
    EXPECT_FALSE(nested.digest());
  }
}

// Input nested `levels` deep, each level opened by `open`, with nothing inside.
std::string nested(std::size_t levels, std::string_view open, std::string_view inner = "le") {
  std::string out;
  // The inner value adds a level of its own: two levels of "l" around "le" give llleee, which is
  // three lists deep. Callers that want n levels pass n - 1.
  for (std::size_t i = 0; i < levels; ++i) out += open;
  out += inner;
  out.append(levels, 'e');
  return out;
}

struct Tree {
  std::vector<Tree> children;
};
BResult<Tree> read_tree(BencodeReader& r) {
  Tree tree;
  // Passes itself as the element reader, so each list in the input is one recursive call. The
  // innermost le ends the recursion with no children.
  auto done = store(tree.children, r.read_list_of(read_tree));
  if (!done) return std::unexpected(std::move(done.error()));
  return tree;
}

struct Chain {
  std::size_t below = 0;
};
// Declared ahead because the table's function calls it, while its definition needs the table.
BResult<Chain> read_chain(BencodeReader& r);
constexpr RecordField<Chain> kChainFields[] = {
    {"a", kOptional, [](BencodeReader& r, Chain& c) {
       auto inner = read_chain(r);
       // The result type is spelled out so that both returns have the same type, which a lambda
       // without a declared return type requires.
       if (!inner) return BResult<void>(std::unexpected(std::move(inner.error())));
       // Counts the dictionaries underneath: de has no "a" and stays at 0, so d1:adee gives 1.
       c.below = inner->below + 1;
       return BResult<void>();
     }}};
BResult<Chain> read_chain(BencodeReader& r) { return r.read_record<Chain>(kChainFields); }

// Each way in which input recurses: untyped, skipped, typed list, typed record, skipped under a record.
class BencodeNesting : public testing::Test {
 protected:
  static constexpr std::size_t kLimit = BencodeReader::kMaxDepth;

  struct Path {
    std::string name;
    std::function<std::string(std::size_t levels)> input;
    std::function<BResult<void>(BencodeReader&)> read;
  };

  static std::vector<Path> paths() {
    // The inner le or de is the last level, hence n - 1. The final path spends one more level on
    // the record around the skipped value, hence n - 2: for 100 that is 1 + 98 + 1.
    const auto lists = [](std::size_t n) { return nested(n - 1, "l"); };
    const auto dicts = [](std::size_t n) { return nested(n - 1, "d1:a", "de"); };
    return {
        {"untyped list", lists, [](BencodeReader& r) { return drop_value(r.read_node()); }},
        {"untyped dict", dicts, [](BencodeReader& r) { return drop_value(r.read_node()); }},
        {"skipped list", lists, [](BencodeReader& r) { return r.skip_value(); }},
        {"skipped dict", dicts, [](BencodeReader& r) { return r.skip_value(); }},
        {"typed list", lists, [](BencodeReader& r) { return drop_value(read_tree(r)); }},
        {"typed record", dicts, [](BencodeReader& r) { return drop_value(read_chain(r)); }},
        {"skipped under a record", [](std::size_t n) { return "d4:name1:x3:zzz" + nested(n - 2, "l") + "e"; },
         [](BencodeReader& r) { return drop_value(r.read_record<Meta>(kMetaWithoutInfo)); }},
    };
  }
};

TEST_F(BencodeNesting, refuses_input_nested_deeper_than_the_limit) {
  for (const auto& path : paths()) {
    SCOPED_TRACE(path.name);
    // The first size is the smallest that must fail and pins the limit exactly. The second shows
    // that the reader gives up at the limit instead of recursing through all the input, which
    // could exhaust the stack.
    for (std::size_t levels : {kLimit + 1, std::size_t{100000}}) {
      const std::string input = path.input(levels);
      BencodeReader reader(input);
      auto result = path.read(reader);
      ASSERT_FALSE(result);
      // Compares the kind alone, because the keys in front of it differ between the list and
      // dictionary paths.
      EXPECT_EQ(result.error().kind.display(), "bencode nesting too deep (limit 100)");
    }
  }
}

TEST_F(BencodeNesting, accepts_input_nested_up_to_the_limit) {
  for (const auto& path : paths()) {
    SCOPED_TRACE(path.name);
    const std::string input = path.input(kLimit);
    BencodeReader reader(input);
    auto result = path.read(reader);
    EXPECT_TRUE(result) << result.error().display();
  }
  // Levels are left again: siblings each as deep as the limit allows are fine.
  const std::string siblings = "l" + nested(kLimit - 2, "l") + nested(kLimit - 2, "l") + "e";
  // Each sibling reaches the limit: the outer list, 98 wrappers and the inner list make 100. If
  // the depth were not lowered on leaving a list, the second sibling would be refused.
  BencodeReader untyped(siblings);
  EXPECT_TRUE(untyped.read_node());
  BencodeReader skipped(siblings);
  EXPECT_TRUE(skipped.skip_value());
  BencodeReader typed(siblings);
  EXPECT_TRUE(read_tree(typed));
}

TEST_F(BencodeNesting, names_the_keys_down_to_where_the_limit_was_hit) {
  const std::string input = nested(100000, "d1:a", "de");
  BencodeReader reader(input);
  auto result = reader.read_node();
  ASSERT_FALSE(result);
  // The first 100 dictionaries are entered and each contributes its key; the 101st, the value
  // under the hundredth "a", is refused. So the path has 100 keys, not 100000.
  EXPECT_EQ(result.error().context.field_stack, std::vector<std::string>(kLimit, "a"));
}

}  // namespace
}  // namespace vezadivo::bencode
