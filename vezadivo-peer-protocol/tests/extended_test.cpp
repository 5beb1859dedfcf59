// Extension messages: decoding errors, exact encodings, the peer's ids and peer exchange lists.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "vezadivo_peer_protocol/extended/extension_message.hpp"

namespace vezadivo::peer_protocol::extended {
namespace {

using namespace std::string_view_literals;
namespace ip = boost::asio::ip;

// Returns the literal "decoded" on success, so a payload that unexpectedly parses fails the
// comparison with its expected error text instead of reading error() from a successful result.
std::string decode_error(std::string_view payload) {
  auto decoded = extension_message_deserialize(payload);
  if (decoded) return "decoded";
  return decoded.error().message();
}

// The serializer must append to what the caller already holds, so the output starts with six
// characters that are cut off again on success. On failure the whole buffer is put into the
// result: an ending of " / prefix" proves that nothing was left behind by the failed call.
std::string encode(const ExtensionMessage& message, const PeerExtensionIds& ids = {}) {
  std::string out = "prefix";
  auto done = extension_message_serialize(message, ids, out);
  if (!done) return "error: " + done.error().message() + " / " + out;
  return out.substr(6);
}

// The first byte picks the decoder: 0 the handshake, 1 ut_pex, 3 ut_metadata, and another id such
// as 2 a plain bencode value. Bytes after the value are an error that gives their count: after
// "d1:mde" and its closing "e", the rest "1:x" gives 3.
TEST(ExtensionMessage, decoding_errors) {
  const struct {
    // The sv suffix keeps zero bytes, so "\x00"sv has length 1. Literals are split after the id
    // because a hex escape takes in every hex digit that follows, and the "d" opening a dict is
    // one.
    std::string_view payload;
    std::string error;
  } cases[] = {
      {""sv, "cannot deserialize extended message: can't read first byte"},
      {"\x00"sv, "expected bencode dict"},
      {"\x01"sv, "expected bencode dict"},
      {"\x03"sv, "expected bencode dict"},
      {"\x02"sv, "empty input"},
      {"\x02i1ee"sv, "deserialized successfully, but 1 bytes remaining"},
      {"\x00" "de"sv, "missing field `m`"},
      {"\x00" "d1:mdee1:x"sv, "deserialized successfully, but 3 bytes remaining"},
      {"\x00" "d1:mdeei1e"sv, "deserialized successfully, but 3 bytes remaining"},
      {"\x00" "d1:md6:ut_pexi256eee"sv, "\"m\": invalid value: integer `256`, expected u8"},
      {"\x00" "d1:md6:ut_pexi-1eee"sv, "\"m\": invalid value: integer `-1`, expected u8"},
      {"\x00" "d1:mde1:mdee"sv, "\"m\": duplicate field `m`"},
      {"\x00" "d1:mde1:pi4294967296ee"sv, "\"p\": invalid value: integer `4294967296`, expected u32"},
      {"\x00" "d12:complete_agoi2147483648e1:mdee"sv,
       "\"complete_ago\": invalid value: integer `2147483648`, expected i32"},
      {"\x00" "d1:mde6:yourip3:abce"sv, "\"yourip\": expecting 4 or 16 bytes of ipv4 or ipv6"},
      {"\x00" "d4:ipv45:abcde1:mdee"sv, "\"ipv4\": expecting 4 bytes of ipv4"},
      {"\x00" "d4:ipv64:abcd1:mdee"sv, "\"ipv6\": expecting 16 bytes of ipv6"},
      {"\x01" "d5:added0:5:added0:e"sv, "\"added\": duplicate field `added`"},
      {"\x01" "dei1e"sv, "deserialized successfully, but 3 bytes remaining"},
      {"\x03" "de"sv, "missing field `msg_type`"},
      {"\x03" "d8:msg_typei0ee"sv, "missing field `piece`"},
      {"\x03" "d8:msg_typei0e5:piecei0eex"sv, "trailing bytes when decoding UtMetadata"},
      {"\x03" "d8:msg_typei2e5:piecei0eex"sv, "trailing bytes when decoding UtMetadata"},
      {"\x03" "d8:msg_typei1e5:piecei0ee"sv,
       "expected key total_size to be present in UtMetadata \"data\" message"},
      {"\x03" "d8:msg_typei7e5:piecei0ee"sv, "unrecognized ut_metadata message type 7"},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.payload), c.error) << testing::PrintToString(c.payload);
}

TEST(ExtensionMessage, decodes_handshake_fields_as_views) {
  // Holds an unknown key with a nested list, which has to be skipped, and names ut_pex twice
  // inside `m`. The string must outlive `decoded`, which points into it.
  const std::string payload(
      "\x00"
      "d5:extrald1:xi1eee1:md11:ut_metadatai3e6:ut_pexi255e6:ut_pexi9ee"
      "12:complete_agoi-5e4:ipv44:\x0a\x00\x00\x01"
      "13:metadata_sizei1234e1:pi6881e4:reqqi250e11:upload_onlyi1e1:v3:abc6:yourip4:\x7f\x00\x00\x01"
      "e"sv);
  auto decoded = extension_message_deserialize(payload);
  ASSERT_TRUE(decoded) << decoded.error().message();
  const auto& h = std::get<ExtendedHandshake>(decoded->value);
  // Three pairs but two names: a repeated name inside `m` is no error, unlike a repeated top-level
  // field, and the later id replaces the earlier one, so ut_pex is 9 and not 255.
  EXPECT_EQ(h.m.size(), 2U);
  EXPECT_EQ(peer_extension_ids(h), (PeerExtensionIds{3, 9}));
  EXPECT_EQ(h.p, 6881U);
  EXPECT_EQ(h.reqq, 250U);
  EXPECT_EQ(h.metadata_size, 1234U);
  EXPECT_EQ(h.complete_ago, -5);
  EXPECT_EQ(h.upload_only, 1U);
  EXPECT_EQ(h.ipv4, ip::make_address_v4("10.0.0.1"));
  EXPECT_EQ(h.yourip, ip::make_address("127.0.0.1"));
  ASSERT_TRUE(h.v);
  EXPECT_FALSE(h.v->is_owned());
  // Comparing addresses, not text, proves that `v` was not copied out of the payload.
  EXPECT_EQ(h.v->view().data(), payload.data() + payload.find("abc"));
}

TEST(ExtensionMessage, handshake_round_trip_and_our_exact_bytes) {
  EXPECT_EQ(encode({local_extension_ids()}), "\x00" "d1:md11:ut_metadatai3e6:ut_pexi1eee"sv);
  // `m` is written even when it is empty, because the decoder refuses a handshake without it;
  // unset optional fields leave no key at all.
  EXPECT_EQ(encode({ExtendedHandshake{}}), "\x00" "d1:mdee"sv);

  const auto v4 = our_extended_handshake(ip::make_address("10.0.0.1"), 31235);
  EXPECT_EQ(encode({v4}),
            "\x00" "d1:md11:ut_metadatai3e6:ut_pexi1ee13:metadata_sizei31235e1:v11:tovik 8.1.1"
            "6:yourip4:\x0a\x00\x00\x01" "e"sv);
  const auto v6 = our_extended_handshake(ip::make_address("::1"), std::nullopt);
  EXPECT_EQ(v6.metadata_size, std::nullopt);
  // The IPv6 address ::1 takes 16 bytes, 15 zeros and a one. "\x01" and "e" stay separate
  // literals, or the escape would read as \x01e.
  EXPECT_EQ(encode({v6}), std::string("\x00" "d1:md11:ut_metadatai3e6:ut_pexi1ee1:v11:tovik 8.1.16:yourip16:"sv) +
                              std::string(15, '\0') + "\x01" "e");
  // A size of 0 is left out, and so is 4294967296, which is one more than 32 bits can hold and
  // would become 0 if it were cut down.
  EXPECT_EQ(our_extended_handshake(ip::make_address("::1"), 0).metadata_size, std::nullopt);
  EXPECT_EQ(our_extended_handshake(ip::make_address("::1"), 4294967296ULL).metadata_size, std::nullopt);

  // Sets every field, the numbers and addresses all different, so that two fields swapped in
  // either direction would show up in the comparison.
  ExtendedHandshake full = local_extension_ids();
  full.p = 1;
  full.v = ByteString::owned("x");
  full.yourip = ip::make_address("::2");
  full.ipv6 = ip::make_address_v6("::3");
  full.ipv4 = ip::make_address_v4("1.2.3.4");
  full.reqq = 2;
  full.metadata_size = 3;
  full.complete_ago = -4;
  full.upload_only = 5;
  for (const auto& h : {full, local_extension_ids(), v4, v6}) {
    // Must live as long as `decoded`, whose text points into it; encoding inside the call below
    // would leave that text dangling.
    const std::string bytes = encode({h});
    auto decoded = extension_message_deserialize(bytes);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, ExtensionMessage{h});
  }
}

TEST(ExtensionMessage, peer_ids_and_id_zero_means_disabled) {
  // Returns the ids and not the handshake, because `payload` ends with the call and the
  // handshake's strings point into it.
  const auto ids_of = [](std::string_view m) {
    const std::string payload = std::string("\x00" "d1:m"sv) + std::string(m) + "e";
    auto decoded = extension_message_deserialize(payload);
    // ASSERT_TRUE cannot be used here: it returns without a value, and this lambda returns one.
    EXPECT_TRUE(decoded) << decoded.error().message();
    return peer_extension_ids(std::get<ExtendedHandshake>(decoded->value));
  };
  EXPECT_EQ(ids_of("de"), (PeerExtensionIds{}));
  EXPECT_EQ(ids_of("d6:ut_pexi255ee"), (PeerExtensionIds{std::nullopt, 255}));
  // Id 0 gives the same result as a name that is absent.
  EXPECT_EQ(ids_of("d11:ut_metadatai0e6:ut_pexi0ee"), (PeerExtensionIds{}));
  // Names one character too short and one too long: a name has to match as a whole.
  EXPECT_EQ(ids_of("d10:ut_metadati2e7:ut_pex2i1ee"), (PeerExtensionIds{}));

  const ExtensionMessage pex{UtPex{}};
  const ExtensionMessage request{UtMetadata{UtMetadata::Request{0}}};
  const std::string no_pex = "error: need peer's handshake to serialize ut_pex, or peer does't support ut_pex / prefix";
  const std::string no_metadata = "error: need peer's handshake to serialize ut_metadata / prefix";
  EXPECT_EQ(encode(pex, {}), no_pex);
  // The ids are looked up separately: ut_metadata's 5 does not help ut_pex, and ut_pex's own 0
  // counts as unsupported.
  EXPECT_EQ(encode(pex, {5, 0}), no_pex);
  EXPECT_EQ(encode(request, {}), no_metadata);
  EXPECT_EQ(encode(request, {0, 5}), no_metadata);
  // Id 0 would be read back as a handshake, so the encoder refuses it.
  EXPECT_EQ(encode({Dyn{0, bencode::BencodeNode::integer(1)}}),
            "error: extension id 0 is reserved for the extended handshake / prefix");
  // The leading byte is the id the peer chose, 7, and not 1, the id we announce for ut_pex.
  EXPECT_EQ(encode(pex, {std::nullopt, 7}), "\x07" "de"sv);
}

TEST(ExtensionMessage, dyn_round_trip) {
  // 2 and 4 are the neighbours of ut_metadata's 3, and 255 is the largest id one byte can hold.
  for (std::uint8_t id : {2, 4, 255}) {
    const std::string payload = std::string(1, static_cast<char>(id)) + "d1:ali1e1:bee";
    auto decoded = extension_message_deserialize(payload);
    ASSERT_TRUE(decoded) << decoded.error().message();
    ASSERT_EQ(std::get<Dyn>(decoded->value).id, id);
    // No peer ids are passed: a Dyn carries its own id.
    EXPECT_EQ(encode(*decoded), payload);
  }
}

TEST(UtMetadataCodec, encodings_and_decodings) {
  // Block bytes follow the closing "e" of a data message's dict. Their length is not compared with
  // total_size: a size of 5 with an empty block survives the round trip.
  const struct {
    UtMetadata message;
    std::string_view bytes;
  } cases[] = {
      {{UtMetadata::Request{2}}, "d8:msg_typei0e5:piecei2ee"},
      {{UtMetadata::Data{1, 16500, ByteString::owned("xyz")}}, "d8:msg_typei1e5:piecei1e10:total_sizei16500eexyz"},
      {{UtMetadata::Data{0, 5, ByteString::owned("")}}, "d8:msg_typei1e5:piecei0e10:total_sizei5ee"},
      {{UtMetadata::Reject{4294967295U}}, "d8:msg_typei2e5:piecei4294967295ee"},
  };
  for (const auto& c : cases) {
    std::string out;
    ut_metadata_serialize(c.message, out);
    EXPECT_EQ(out, c.bytes);
    auto decoded = ut_metadata_deserialize(c.bytes);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, c.message);
    // The codec's own functions work without the id byte; the extension message puts the peer's
    // id, here 3, in front.
    EXPECT_EQ(encode({c.message}, {3, std::nullopt}), "\x03" + std::string(c.bytes));
  }
  // A total_size in a request is accepted and dropped.
  auto with_size = ut_metadata_deserialize("d8:msg_typei0e5:piecei1e10:total_sizei9ee");
  ASSERT_TRUE(with_size);
  EXPECT_EQ(*with_size, (UtMetadata{UtMetadata::Request{1}}));
  EXPECT_EQ(to_debug_string(UtMetadata{UtMetadata::Request{1}}), "Request(1)");
}

TEST(UtPexCodec, walks_lists_with_flags) {
  // `added` has 13 bytes: two peers of 6 bytes, a 4-byte address and a big-endian port (0x1ae1 is
  // 6881), and a stray "Z". `added.f` has one byte, so only the first peer has flags.
  const std::string payload(
      "\x01" "d5:added13:\x0a\x00\x00\x01\x1a\xe1\x0a\x00\x00\x02\x00\x50Z7:added.f1:\x02"
      "6:added618:\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x01"
      "7:dropped6:\x01\x02\x03\x04\x00\x05" "e"sv);
  auto decoded = extension_message_deserialize(payload);
  ASSERT_TRUE(decoded) << decoded.error().message();
  const auto& pex = std::get<UtPex>(decoded->value);
  std::vector<std::string> added;
  for (const PexPeerEntry e : added_peers(pex)) added.push_back(to_string(e));
  // The incomplete "Z" entry is passed over, the second peer prints without flags, and IPv6 peers
  // come after the IPv4 ones.
  EXPECT_EQ(added, (std::vector<std::string>{"10.0.0.1:6881;flags=2", "10.0.0.2:80", "[::1]:1"}));
  std::vector<std::string> dropped;
  for (const PexPeerEntry e : dropped_peers(pex)) dropped.push_back(to_string(e));
  EXPECT_EQ(dropped, (std::vector<std::string>{"1.2.3.4:5"}));
  // Even the stray "Z" comes back, so decoding keeps the raw strings and splits them into peers
  // only during iteration.
  EXPECT_EQ(encode(*decoded, {std::nullopt, 1}), payload);
  EXPECT_EQ(added_peers(UtPex{}).begin(), added_peers(UtPex{}).end());
}

TEST(UtPexCodec, packs_peer_lists) {
  // Without peers the result is nullopt, not an empty string.
  EXPECT_EQ(encode_pex_peer_list({}).v4, std::nullopt);
  EXPECT_EQ(encode_pex_peer_list({}).v6, std::nullopt);

  const ip::tcp::endpoint one[] = {{ip::make_address("10.0.0.1"), 6881}};
  const auto v4_only = encode_pex_peer_list(one);
  EXPECT_EQ(v4_only.v4, ByteString("\x0a\x00\x00\x01\x1a\xe1"sv));
  EXPECT_EQ(v4_only.v6, std::nullopt);

  // The IPv4-mapped address stays an IPv6 entry of 18 bytes and is not turned into a 6-byte one.
  // Port 0x0102 has two different bytes, so a swapped byte order would be noticed.
  const ip::tcp::endpoint mixed[] = {{ip::make_address("::ffff:10.0.0.1"), 1},
                                     {ip::make_address("1.2.3.4"), 0x0102},
                                     {ip::make_address("::2"), 0xffff}};
  const auto both = encode_pex_peer_list(mixed);
  EXPECT_EQ(both.v4, ByteString("\x01\x02\x03\x04\x01\x02"sv));
  EXPECT_EQ(both.v6, ByteString(std::string(10, '\0') + std::string("\xff\xff\x0a\x00\x00\x01\x00\x01"sv) +
                                std::string(15, '\0') + "\x02\xff\xff"));
}

TEST(ExtensionMessage, debug_text) {
  ExtendedHandshake h;
  h.m.emplace(ByteString("ut_pex"sv), 1);
  h.p = 6881;
  h.v = ByteString("tovik"sv);
  EXPECT_EQ(to_debug_string(ExtensionMessage{h}),
            "Handshake(ExtendedHandshake { m: {\"ut_pex\": 1}, p: Some(6881), v: Some(\"tovik\"), yourip: None, "
            "ipv6: None, ipv4: None, reqq: None, metadata_size: None, complete_ago: None, upload_only: None })");
  EXPECT_EQ(to_debug_string(ExtensionMessage{UtMetadata{UtMetadata::Reject{4}}}), "UtMetadata(Reject(4))");
  EXPECT_EQ(to_debug_string(ExtensionMessage{Dyn{9, bencode::BencodeNode::integer(1)}}), "Dyn(9, 1)");
  const ip::tcp::endpoint one[] = {{ip::make_address("10.0.0.1"), 6881}};
  // Only the first member, `added`, is set. The text shows peers taken from the packed bytes, not
  // the bytes themselves.
  EXPECT_EQ(to_debug_string(ExtensionMessage{UtPex{encode_pex_peer_list(one).v4, {}, {}, {}, {}, {}}}),
            "UtPex(UtPex { added: [10.0.0.1:6881], dropped: [] })");
}

}  // namespace
}  // namespace vezadivo::peer_protocol::extended
