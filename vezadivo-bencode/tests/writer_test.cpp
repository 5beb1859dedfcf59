// Writer behaviour: encodings, sorted dictionary keys, refused values, round trips through nodes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "vezadivo_bencode/reader.hpp"
#include "vezadivo_bencode/writer.hpp"

namespace vezadivo::bencode {
namespace {

using namespace std::string_view_literals;

// The encoding of one value, or the writer's error message.
template <class T>
std::string encode(const T& value) {
  std::string out;
  // The writer appends to the caller's string, so the result is read from out. After a refusal
  // whatever was already written there is ignored and the message is returned.
  BencodeWriter writer(out);
  if (auto written = writer.write(value); !written) return "error: " + written.error().kind;
  return out;
}

TEST(BencodeWriterValues, encode_integers_of_every_width_bytes_and_lists) {
  EXPECT_EQ(encode(0), "i0e");
  EXPECT_EQ(encode(std::int8_t{-128}), "i-128e");
  EXPECT_EQ(encode(std::uint8_t{255}), "i255e");
  EXPECT_EQ(encode(INT64_MIN), "i-9223372036854775808e");
  EXPECT_EQ(encode(UINT64_MAX), "i18446744073709551615e");
  EXPECT_EQ(encode(""sv), "0:");
  EXPECT_EQ(encode(std::string("a\0c", 3)), "3:a\0c"sv);
  // A vector of 8-bit unsigned integers is encoded as one byte string, not as a list of integers.
  // Other vectors become lists, as the next line shows: the outer list holds l1:ae and le.
  EXPECT_EQ(encode(std::vector<std::uint8_t>{0, 255}), "2:\0\xff"sv);
  EXPECT_EQ(encode(std::vector<std::vector<std::string>>{{"a"}, {}}), "ll1:aelee");
}

TEST(BencodeWriterValues, refuse_absent_optionals_and_the_unit_value) {
  EXPECT_EQ(encode(std::optional<int>(3)), "i3e");
  EXPECT_EQ(encode(std::optional<int>()), "error: bencode doesn't support None");
  EXPECT_EQ(encode(std::monostate{}), "error: bencode doesn't support the unit value");
  // A refused value inside a record refuses the record.
  std::string out;
  BencodeWriter writer(out);
  auto dict = writer.dict_begin();
  // The absent value is refused at the field call itself. Callers must check each call's result,
  // not just that of end.
  auto field = dict.struct_field("x", std::optional<std::string_view>());
  ASSERT_FALSE(field);
  EXPECT_EQ(field.error().kind, "bencode doesn't support None");
}

TEST(BencodeWriterDicts, write_map_keys_in_ascending_byte_order_whatever_the_given_order) {
  std::string out;
  BencodeWriter writer(out);
  auto dict = writer.dict_begin();
  // A key and its value are two calls in fixed order; ending with a key still waiting for its
  // value is an error. The entries are held back until end writes them out, which is what lets
  // them be given unsorted. A key sorts before longer keys that begin with it, so "a" precedes
  // "ab".
  ASSERT_TRUE(dict.map_key("b"sv) && dict.map_value(1));
  ASSERT_TRUE(dict.map_key("ab"sv) && dict.map_value(2));
  ASSERT_TRUE(dict.map_key("a"sv) && dict.map_value(3));
  ASSERT_TRUE(dict.end());
  EXPECT_EQ(out, "d1:ai3e2:abi2e1:bi1ee");
}

TEST(BencodeWriterDicts, compare_keys_as_unsigned_bytes_and_keep_the_later_of_a_repeated_key) {
  std::string out;
  BencodeWriter writer(out);
  auto dict = writer.dict_begin();
  // Compared as signed characters, \xff would be -1 and come before "a"; as an unsigned byte it is
  // 255 and goes last. The second "a" replaces the value 2 with 4 rather than adding an entry.
  ASSERT_TRUE(dict.struct_field("\xff", 1));
  ASSERT_TRUE(dict.struct_field("a", 2));
  ASSERT_TRUE(dict.struct_field("", 3));
  ASSERT_TRUE(dict.struct_field("a", 4));
  ASSERT_TRUE(dict.end());
  EXPECT_EQ(out, "d0:i3e1:ai4e1:\xffi1ee");
}

// A record written as later callers write them: fields in any order, a nested record, a raw value.
TEST(BencodeWriterDicts, write_records_with_nested_records_and_raw_values) {
  struct File {
    std::int64_t length;
    std::vector<std::string> path;
  };
  const std::vector<File> files = {{5, {"a", "b"}}, {0, {"c"}}};
  // Gives path before length although the output has length first. Each failure is returned at
  // once, so it reaches the caller through write_list.
  const auto write_file = [](BencodeWriter& w, const File& file) -> SResult {
    auto dict = w.dict_begin();
    if (auto r = dict.struct_field("path", file.path); !r) return r;
    if (auto r = dict.struct_field("length", file.length); !r) return r;
    return dict.end();
  };

  std::string out;
  BencodeWriter writer(out);
  auto dict = writer.dict_begin();
  ASSERT_TRUE(dict.struct_field("name", "x"sv));
  // A callable can stand in for a field's value: it gets a writer and writes the value itself,
  // which is how nested lists and records are built.
  ASSERT_TRUE(dict.struct_field("files", [&](BencodeWriter& w) { return w.write_list(files, write_file); }));
  ASSERT_TRUE(dict.struct_field("info", [](BencodeWriter& w) {
    w.write_raw("d1:zi1e1:ai2ee");  // kept byte for byte, unsorted as it came
    return SResult();
  }));
  ASSERT_TRUE(dict.end());
  // The outer keys come out as files, info, name, although name was given first. Inside info the
  // order z, a is kept, since raw bytes are not parsed.
  EXPECT_EQ(out,
            "d5:filesld6:lengthi5e4:pathl1:a1:beed6:lengthi0e4:pathl1:ceee"
            "4:infod1:zi1e1:ai2ee4:name1:xe");
}

TEST(BencodeWriterNodes, write_dict_keys_sorted_and_both_byte_forms_alike) {
  const BencodeNode node = BencodeNode::dict({
      {NodeBytes::owned("z"), BencodeNode::list({BencodeNode::bytes("v"), BencodeNode::owned_bytes("v")})},
      {NodeBytes("a"), BencodeNode::integer(-1)},
  });
  std::string out;
  // The temporary writer can go at once because the bytes are already in out. Both list elements
  // must come out as 1:v, whether their bytes are owned or viewed.
  BencodeWriter(out).write_node(node);
  EXPECT_EQ(out, "d1:ai-1e1:zl1:v1:vee");
}

TEST(BencodeWriterNodes, reproduce_input_with_sorted_unique_keys) {
  // A round trip is exact only for input already in the form the writer produces. A number such as
  // i007e would come back as i7e, and a repeated key would be reduced to one entry. The sv suffix
  // keeps embedded zero bytes from cutting the literal short.
  const std::string_view inputs[] = {
      "i-7e",
      "0:",
      "le",
      "de",
      "d1:ai1e2:abl0:i0ee1:bd1:\x00i2e1:\xffleee"sv,
      "l3:\xff\x00\x01li1ei2eed0:0:ee"sv,
  };
  for (std::string_view input : inputs) {
    SCOPED_TRACE(testing::PrintToString(input));
    auto node = bencode_node_from_bytes(input);
    ASSERT_TRUE(node) << node.error().message();
    std::string out;
    BencodeWriter(out).write_node(*node);
    EXPECT_EQ(out, input);
  }
}

}  // namespace
}  // namespace vezadivo::bencode
