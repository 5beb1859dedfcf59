// The peer wire codec: decode table, encode/decode round trips, handshake, piece header, length bound.
#include "vezadivo_peer_protocol/peer_message.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vezadivo::peer_protocol {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using Err = PeerMessageDecodeError;

// Big-endian, as on the wire: be32(16393) is 00 00 40 09. The braces build the string from four
// characters, so zero bytes are kept.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// If `message` is set, the row expects success and `error` is ignored; otherwise only `error` is
// compared.
struct DecodeCase {
  std::string name;
  std::string input;
  // Either a message with its byte count or an error text.
  std::optional<PeerMessage> message;
  // Counts the four prefix bytes too, so a choke with prefix 1 uses 5.
  std::size_t used = 0;
  std::string error;
};

TEST(PeerMessage, decodes_by_the_decision_table) {
  // The prefix promises 9 header bytes and a block of 16384, so 16397 bytes with the prefix
  // itself. Here there are 4 + 1 + 95 = 100, which leaves 16297 missing.
  const std::string piece_16k_partial = be32(16393) + "\x07"s + std::string(95, 'x');
  // The s suffix keeps the zero bytes that would otherwise end the literals early. The rows show
  // that a wrong length prefix is reported before missing data: the extended message with prefix 6
  // is refused for its prefix.
  const std::vector<DecodeCase> cases = {
      {"three bytes", "\0\0\0"s, {}, 0, "not enough data to deserialize message: expected at least 4 more bytes"},
      {"keep-alive", "\0\0\0\0"s, PeerMessage{KeepAlive{}}, 4, ""},
      {"keep-alive followed by more", "\0\0\0\0\0"s, PeerMessage{KeepAlive{}}, 4, ""},
      {"prefix without id", "\0\0\0\x01"s, {}, 0, "not enough data to deserialize message: expected at least 1 more bytes"},
      {"choke", "\0\0\0\x01\x00"s, PeerMessage{Choke{}}, 5, ""},
      {"unchoke", "\0\0\0\x01\x01"s, PeerMessage{Unchoke{}}, 5, ""},
      {"interested", "\0\0\0\x01\x02"s, PeerMessage{Interested{}}, 5, ""},
      {"not interested", "\0\0\0\x01\x03"s, PeerMessage{NotInterested{}}, 5, ""},
      {"choke with prefix 2", "\0\0\0\x02\x00\x00"s, {}, 0, "incorrect len prefix for message id 0, expected 1, received 2"},
      {"id 9", "\0\0\0\x01\x09"s, {}, 0, "unsupported message id 9"},
      {"id 19", "\0\0\0\x01\x13"s, {}, 0, "unsupported message id 19"},
      {"id 21", "\0\0\0\x01\x15"s, {}, 0, "unsupported message id 21"},
      {"have", be32(5) + "\x04"s + be32(7), PeerMessage{Have{7}}, 9, ""},
      {"have with prefix 6", be32(6) + "\x04"s + be32(7) + "z", PeerMessage{Have{7}}, 9, ""},
      {"short have", be32(5) + "\x04\0"s, {}, 0, "not enough data to deserialize have: expected at least 3 more bytes"},
      {"bitfield", be32(3) + "\x05\xf0\x80"s, PeerMessage{Bitfield{ByteString("\xf0\x80"sv)}}, 7, ""},
      {"bitfield with prefix 1", be32(1) + "\x05"s, {}, 0, "incorrect len prefix for message id 5, expected 2, received 1"},
      {"short bitfield", be32(3) + "\x05\xf0"s, {}, 0,
       "not enough data to deserialize bitfield: expected at least 1 more bytes"},
      {"request", be32(13) + "\x06"s + be32(1) + be32(16384) + be32(16384), PeerMessage{Request{1, 16384, 16384}}, 17, ""},
      {"short request", be32(13) + "\x06"s + be32(1), {}, 0,
       "not enough data to deserialize request: expected at least 8 more bytes"},
      {"cancel", be32(13) + "\x08"s + be32(1) + be32(2) + be32(3), PeerMessage{Cancel{{1, 2, 3}}}, 17, ""},
      {"short cancel", be32(13) + "\x08"s, {}, 0, "not enough data to deserialize cancel: expected at least 12 more bytes"},
      {"piece with prefix 9", be32(9) + "\x07"s + be32(1) + be32(0), {}, 0,
       "incorrect len prefix for message id 7, expected 10, received 9"},
      {"one-byte piece", be32(10) + "\x07"s + be32(1) + be32(2) + "b", PeerMessage{Piece{1, 2, ByteString("b"sv)}}, 14, ""},
      {"piece of a chunk, 100 bytes in", piece_16k_partial, {}, 0,
       "not enough data to deserialize piece: expected at least 16297 more bytes"},
      {"extended with prefix 6", be32(6) + "\x14"s + "\x02i123"s, {}, 0,
       "incorrect len prefix for message id 20, expected 7, received 6"},
      {"short extended", be32(7) + "\x14\x02i1"s, {}, 0,
       "not enough data to deserialize extended: expected at least 3 more bytes"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to each failure below, since the loop runs all rows through the same
    // lines.
    SCOPED_TRACE(c.name);
    auto decoded = peer_message_deserialize(c.input);
    if (c.message) {
      // ASSERT, because reading the value of a failed result below would not be valid.
      ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
      EXPECT_EQ(decoded->first, *c.message) << to_debug_string(decoded->first);
      EXPECT_EQ(decoded->second, c.used);
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().display(), c.error);
    }
  }
}

// The table compares only texts; here the values inside the errors are checked, which code
// reacting to an error would read.
TEST(PeerMessage, reports_the_fields_of_each_error) {
  auto short_input = peer_message_deserialize("\0\0\0"s);
  // The count is 4, the size of the whole prefix, although three bytes are present.
  EXPECT_EQ(std::get<Err::NotEnoughData>(short_input.error().value), (Err::NotEnoughData{4, "message"}));
  auto choke = peer_message_deserialize("\0\0\0\x02\x00\x00"s);
  // The order is received, expected, message id, while the text names the expected length first.
  EXPECT_EQ(std::get<Err::IncorrectLenPrefix>(choke.error().value), (Err::IncorrectLenPrefix{2, 1, 0}));
  auto unsupported = peer_message_deserialize("\0\0\0\x01\x15"s);
  EXPECT_EQ(std::get<Err::UnsupportedMessageId>(unsupported.error().value), (Err::UnsupportedMessageId{21}));
}

TEST(PeerMessage, hands_the_extended_payload_to_the_extension_decoder) {
  // Prefix 7: the extension id 2 and a five-byte bencode value.
  const std::string input = be32(7) + "\x14\x02i123e"s;
  auto decoded = peer_message_deserialize(input);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  EXPECT_TRUE(std::holds_alternative<Extended>(decoded->first.value));
  // Four prefix bytes plus the 7 they announce.
  EXPECT_EQ(decoded->second, 11u);

  // Same length, but the integer ends in "x" instead of "e". The frame is complete, so the failure
  // comes from the extension decoder and arrives as Other, not as NotEnoughData.
  auto broken = peer_message_deserialize(be32(7) + "\x14\x02i123x"s);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(std::holds_alternative<Err::Other>(broken.error().value));
}

TEST(PeerMessage, refuses_a_length_prefix_beyond_the_largest_message) {
  // The limit itself is allowed: this input fails only because the body is absent. A check with >=
  // would turn the error into Other.
  const std::string at_limit = be32(kMaxMessageLength) + "\x05"s;
  auto bitfield = peer_message_deserialize(at_limit);
  ASSERT_FALSE(bitfield.has_value());
  EXPECT_TRUE(std::holds_alternative<Err::NotEnoughData>(bitfield.error().value));

  // The smallest refused length and the largest a prefix can carry. Adding the four prefix bytes
  // to 0xffffffff in 32 bits would wrap round to 3.
  for (std::uint32_t len : {kMaxMessageLength + 1, 0xffffffffu}) {
    SCOPED_TRACE(len);
    // The bare prefix must be refused as well. If the limit were checked only after the message
    // id, this input would ask for more data instead of failing at once.
    for (const std::string& input : {be32(len), be32(len) + "\x07"s}) {
      auto decoded = peer_message_deserialize(input);
      ASSERT_FALSE(decoded.has_value());
      ASSERT_TRUE(std::holds_alternative<Err::Other>(decoded.error().value));
      EXPECT_EQ(decoded.error().display(), fmt::format("message length {} is larger than the largest accepted message "
                                                       "of 1048576 bytes",
                                                       len));
    }
  }
  // A Piece of one full chunk fits well within the bound.
  EXPECT_GE(kMaxMessageLength, core::kChunkSize + 9);
}

TEST(PeerMessage, encodes_every_variant_and_decodes_it_back) {
  extended::PeerExtensionIds peer_ids;
  // Needed by the Extended row alone, whose second id byte is this 3.
  peer_ids.ut_metadata = 3;
  // Each prefix counts what follows it. For the Extended row that is the message id, the extension
  // id and a dict of 25 bytes, so 27.
  const std::vector<std::pair<PeerMessage, std::string>> cases = {
      {PeerMessage{KeepAlive{}}, "\0\0\0\0"s},
      {PeerMessage{Choke{}}, "\0\0\0\x01\x00"s},
      {PeerMessage{Unchoke{}}, "\0\0\0\x01\x01"s},
      {PeerMessage{Interested{}}, "\0\0\0\x01\x02"s},
      {PeerMessage{NotInterested{}}, "\0\0\0\x01\x03"s},
      {PeerMessage{Have{0x01020304}}, be32(5) + "\x04\x01\x02\x03\x04"s},
      {PeerMessage{Bitfield{ByteString::owned("\xff\x80"s)}}, be32(3) + "\x05\xff\x80"s},
      {PeerMessage{Request{1, 16384, 16384}}, be32(13) + "\x06"s + be32(1) + be32(16384) + be32(16384)},
      {PeerMessage{Cancel{{4, 5, 6}}}, be32(13) + "\x08"s + be32(4) + be32(5) + be32(6)},
      {PeerMessage{Piece{3, 32768, ByteString::owned("block")}}, be32(14) + "\x07"s + be32(3) + be32(32768) + "block"},
      {PeerMessage{Extended{{extended::UtMetadata{extended::UtMetadata::Request{2}}}}},
       be32(27) + "\x14\x03"s + "d8:msg_typei0e5:piecei2ee"},
  };
  std::string buffer(100, 'q');  // a longer earlier message must not survive
  for (const auto& [message, wire] : cases) {
    SCOPED_TRACE(to_debug_string(message));
    auto length = peer_message_serialize(message, buffer, peer_ids);
    ASSERT_TRUE(length.has_value()) << length.error().message();
    // Only the first `*length` bytes belong to the message; the returned length, not the buffer's
    // size, says how much to send.
    EXPECT_EQ(buffer.substr(0, *length), wire);
    // The buffer is resized, but not below 5 bytes: a keep-alive is 4 bytes long and still leaves
    // a size of 5.
    EXPECT_EQ(buffer.size(), std::max<std::size_t>(*length, 5));
    // Cuts a view, not a string. The decoded message may point into its input, and a temporary
    // from buffer.substr would be gone before the comparison. For the same reason it is compared
    // before the next round overwrites the buffer.
    auto decoded = peer_message_deserialize(std::string_view(buffer).substr(0, *length));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    EXPECT_EQ(decoded->first, message);
    EXPECT_EQ(decoded->second, *length);
  }
}

// With no peer ids there is no id byte to write, so serializing returns the extension encoder's
// error text unchanged and no length.
TEST(PeerMessage, fails_to_encode_an_extension_the_peer_did_not_name) {
  std::string buffer;
  auto length = peer_message_serialize(
      PeerMessage{Extended{{extended::UtMetadata{extended::UtMetadata::Request{2}}}}}, buffer, {});
  ASSERT_FALSE(length.has_value());
  EXPECT_EQ(length.error().message(), "need peer's handshake to serialize ut_metadata");
}

TEST(PeerMessage, prints_debug_forms) {
  // The forms of byte strings are the point here: readable text is quoted and escaped, two
  // unreadable bytes appear in hex, 21 of them only as a count, and zeros as a count with a note.
  // This keeps a full block from flooding a log.
  const std::vector<std::pair<PeerMessage, std::string>> cases = {
      {PeerMessage{KeepAlive{}}, "KeepAlive"},
      {PeerMessage{NotInterested{}}, "NotInterested"},
      {PeerMessage{Have{7}}, "Have(7)"},
      {PeerMessage{Request{1, 16384, 16384}}, "Request(Request { index: 1, begin: 16384, length: 16384 })"},
      {PeerMessage{Cancel{{1, 0, 5}}}, "Cancel(Request { index: 1, begin: 0, length: 5 })"},
      {PeerMessage{Piece{1, 0, ByteString(std::string_view("\xff\x01"))}},
       "Piece(Piece { index: 1, begin: 0, block: <2 bytes, 0xff01> })"},
      {PeerMessage{Piece{1, 0, ByteString::owned(std::string(21, '\xff'))}},
       "Piece(Piece { index: 1, begin: 0, block: <21 bytes> })"},
      {PeerMessage{Bitfield{ByteString::owned(std::string(3, '\0'))}}, "Bitfield(<3 bytes, all zeroes>)"},
      {PeerMessage{Bitfield{ByteString::owned("a\"b")}}, R"(Bitfield("a\"b"))"},
      {PeerMessage{Bitfield{}}, "Bitfield()"},
  };
  for (const auto& [message, text] : cases) EXPECT_EQ(to_debug_string(message), text);
}

TEST(Handshake, encodes_ours_in_68_bytes) {
  core::HashId20 info_hash;
  core::HashId20 peer_id;
  // Gives the hashes the values 0 to 19 and 100 to 119, so that swapping them on the wire would be
  // noticed.
  for (std::uint8_t i = 0; i < 20; ++i) {
    info_hash.bytes[i] = i;
    peer_id.bytes[i] = static_cast<std::uint8_t>(100 + i);
  }
  const Handshake ours = handshake_new(info_hash, peer_id);
  EXPECT_TRUE(supports_extension_protocol(ours));
  // Starts non-empty to show that handshake_serialize appends, unlike peer_message_serialize,
  // which overwrites: 1 + 68 = 69.
  std::string wire = "x";
  handshake_serialize(ours, wire);
  ASSERT_EQ(wire.size(), 69u);
  const std::string_view bytes = std::string_view(wire).substr(1);
  // One length byte, 19 characters and 8 reserved bytes make 28. The info hash follows at 28 and
  // the peer id at 48.
  EXPECT_EQ(bytes.substr(0, 28), "\x13" "BitTorrent protocol" "\0\0\0\0\0\x10\0\0"sv);
  EXPECT_EQ(bytes.substr(28, 20), std::string_view(reinterpret_cast<const char*>(info_hash.bytes.data()), 20));
  EXPECT_EQ(bytes.substr(48, 20), std::string_view(reinterpret_cast<const char*>(peer_id.bytes.data()), 20));

  const std::string followed = std::string(bytes) + "more";  // the decoded pstr views this
  auto decoded = handshake_deserialize(followed);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  EXPECT_EQ(decoded->first, ours);
  // The four bytes of "more" are not counted, so a caller can go on reading messages at offset 68.
  EXPECT_EQ(decoded->second, 68u);

  std::string without_bit(bytes);
  // Offset 25 is 1 + 19 + 5, the reserved byte holding 0x10, the bit that announces the extension
  // protocol. Without it the handshake still decodes.
  without_bit[25] = '\0';
  auto plain = handshake_deserialize(without_bit);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(supports_extension_protocol(plain->first));
}

TEST(Handshake, refuses_faulty_input) {
  std::string good;
  handshake_serialize(handshake_new({}, {}), good);
  std::string wrong_letter = good;
  wrong_letter[1] = 'b';
  std::string wrong_len = good;
  wrong_len[0] = 18;
  // The length byte is checked as soon as it is there: three bytes starting with 18 already give
  // the pstr error and do not ask for more. With a correct length byte, 1 or 67 bytes both ask for
  // the full 68.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "not enough data to deserialize handshake: expected at least 1 more bytes"},
      {good.substr(0, 67), "not enough data to deserialize handshake: expected at least 68 more bytes"},
      {good.substr(0, 1), "not enough data to deserialize handshake: expected at least 68 more bytes"},
      {wrong_len, "pstr should be 19 bytes long, but received 18"},
      {wrong_len.substr(0, 3), "pstr should be 19 bytes long, but received 18"},
      {wrong_letter, "pstr doesn't match bittorrent V1"},
  };
  for (const auto& [input, text] : cases) {
    SCOPED_TRACE(text);
    auto decoded = handshake_deserialize(input);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().display(), text);
  }
}

TEST(PieceHeader, writes_prefix_id_index_and_begin) {
  core::ChunkInfo chunk;
  chunk.piece_index = 3;
  chunk.chunk_index = 2;
  chunk.size = 16384;
  // Byte offset in the piece: chunk 2 of 16384 bytes each starts at 32768. This value, not
  // chunk_index, is written as begin.
  chunk.offset = 32768;
  // Sized beforehand for 13 header bytes and a block of 16384: the header is written in place, not
  // appended.
  std::string out(16397, 'z');
  EXPECT_EQ(write_piece_header(chunk, out), 13u);
  // The prefix 0x4009 is 16393: the block plus id, index and begin (1 + 4 + 4), without the prefix
  // itself. 0x8000 is the offset 32768.
  EXPECT_EQ(out.substr(0, 13), "\x00\x00\x40\x09\x07\x00\x00\x00\x03\x00\x00\x80\x00"s);
  // The first block byte is untouched; the call writes the header alone.
  EXPECT_EQ(out[13], 'z');
}

}  // namespace
}  // namespace vezadivo::peer_protocol
