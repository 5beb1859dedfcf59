/*
 * Pins the KRPC codec to literal bytes: what krpc_encode writes, what krpc_decode takes or
 * refuses, and how messages and byte strings print as debug text. The small builders at the top
 * make ids, addresses, bencoded strings and Message values, which the tests splice into tables of
 * cases that a loop runs under SCOPED_TRACE. The encoding table is run in both directions, while
 * the lenient and refusal tables are decoded only, as much of their input has a form the encoder
 * would not write. Error texts are compared whole, so some refusals also depend on the debug
 * printing of the raw message.
 */
#include "vezadivo_dht/bprotocol.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vezadivo::dht {
namespace {

namespace ip = boost::asio::ip;

// Takes ints so that zero bytes and values above 0x7F can be listed without casts at the call.
// Each one is narrowed to a single char, so bytes({0x1A, 0xE1}) has size 2, and a zero is appended
// like the rest instead of ending the string.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out += static_cast<char>(v);
  return out;
}

// A bencoded byte string.
std::string bstr(std::string_view s) { return fmt::format("{}:{}", s.size(), s); }

// An id of one repeated byte has a raw form that is easy to write by hand: twenty equal characters
// on the wire and one hex pair twenty times in debug text.
core::HashId20 id_filled(std::uint8_t byte) {
  core::HashId20 id;
  id.bytes.fill(byte);
  return id;
}

// The ids and the raw strings below hold the same twenty bytes in two forms, one for building
// messages and one for building wire strings. Change one of a pair and the other has to follow.
const core::HashId20 kIdA = id_filled('A');
const core::HashId20 kIdB = id_filled('B');
const std::string kRawA(20, 'A');
const std::string kRawB(20, 'B');
// Starts with a zero byte, so code that treats the id as a C string would lose it. The wire
// strings spell its length out as "1:t2:", so it has to stay two bytes long.
const std::string kTid = bytes({0x00, 0x01});

// Parses IPv4 text alone; make_address_v4 throws on anything else, so the one IPv6 case below
// builds its SocketAddr directly.
SocketAddr addr(std::string_view ipv4, std::uint16_t port) { return SocketAddr(ip::make_address_v4(ipv4), port); }

// Leaves version and ip unset, so neither key is expected on the wire; tests that want them assign
// them afterwards.
Message message(MessageKind kind, std::string_view tid = kTid) {
  return Message{std::move(kind), ByteString(tid), {}, {}};
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so do not fit a function
// that returns a string. After a failure the caller gets whatever the buffer holds, and its own
// comparison reports a second mismatch. The error is read only when the check fails, as gtest
// skips the streamed text on success.
std::string encoded(const Message& m) {
  std::string out;
  auto done = krpc_encode(out, m);
  EXPECT_TRUE(done) << done.error().chain_text();
  return out;
}

// Turns both outcomes into one string. Input that should have been refused comes back as "decoded:
// " plus the message, which equals no expected error, so the failing comparison shows what the
// decoder made of it.
std::string decode_error(std::string_view datagram) {
  auto decoded = krpc_decode(datagram);
  if (decoded) return "decoded: " + debug_text(*decoded);
  return decoded.error().chain_text();
}

TEST(KrpcEncode, writes_the_wire_bytes) {
  // One complete entry of the outer dictionary, key a included, but without the outer d. That lets
  // a case place it behind "d" or, in the lenient test, after other keys.
  const std::string ping_args = "1:ad2:id" + bstr(kRawA) + "e";
  // The port goes high byte first: 0x1A * 256 + 0xE1 = 26 * 256 + 225 = 6881.
  const std::string addr_bytes = bytes({10, 0, 0, 1, 0x1A, 0xE1});  // 10.0.0.1:6881
  const std::string token = "tok";

  Message with_extras = message(PingRequest{kIdA});
  with_extras.version = ByteString("VZ01");
  with_extras.ip = addr("10.0.0.1", 6881);
  Message response_with_ip = message(Response{{}, kIdB, {}, {}});
  response_with_ip.ip = addr("10.0.0.1", 6881);
  // The version is set here but empty, which must still be written, as "1:v0:". Only an unset
  // version leaves the key out.
  Message error_with_extras = message(ErrorDescription{201, ByteString("abcde")});
  error_with_extras.ip = addr("10.0.0.1", 6881);
  error_with_extras.version = ByteString("");

  struct Case {
    std::string name;
    Message message;
    std::string wire;
  };
  // Keys stand in ascending byte order, as bencode demands: a, e, ip, q, r, t, v, y outside, and
  // id, implied_port, info_hash, port, token inside an announce. Absent and empty differ: an
  // optional left as {} drops its key, while an empty vector gives "6:valuesle" or "5:nodes0:".
  // One compact node takes 26 bytes: 20 of id, 4 of address and 2 of port. An entry of values has
  // just the last 6.
  const Case cases[] = {
      {"ping", message(PingRequest{kIdA}), "d" + ping_args + "1:q4:ping1:t2:" + kTid + "1:y1:qe"},
      {"find_node", message(FindNodeRequest{kIdA, kIdB}),
       "d1:ad2:id" + bstr(kRawA) + "6:target" + bstr(kRawB) + "e1:q9:find_node1:t2:" + kTid + "1:y1:qe"},
      {"get_peers", message(GetPeersRequest{kIdA, kIdB}),
       "d1:ad2:id" + bstr(kRawA) + "9:info_hash" + bstr(kRawB) + "e1:q9:get_peers1:t2:" + kTid + "1:y1:qe"},
      {"announce_peer", message(AnnouncePeer{kIdA, 0, kIdB, 6881, ByteString(token)}),
       "d1:ad2:id" + bstr(kRawA) + "12:implied_porti0e9:info_hash" + bstr(kRawB) + "4:porti6881e5:token3:tok" +
           "e1:q13:announce_peer1:t2:" + kTid + "1:y1:qe"},
      {"announce_peer highest port", message(AnnouncePeer{kIdA, 1, kIdB, 65535, ByteString()}),
       "d1:ad2:id" + bstr(kRawA) + "12:implied_porti1e9:info_hash" + bstr(kRawB) +
           "4:porti65535e5:token0:" + "e1:q13:announce_peer1:t2:" + kTid + "1:y1:qe"},
      {"response with the id alone", message(Response{{}, kIdB, {}, {}}),
       "d1:rd2:id" + bstr(kRawB) + "e1:t2:" + kTid + "1:y1:re"},
      {"empty values, absent nodes", message(Response{std::vector<SocketAddr>{}, kIdB, {}, {}}),
       "d1:rd2:id" + bstr(kRawB) + "6:valuesle" + "e1:t2:" + kTid + "1:y1:re"},
      {"empty nodes", message(Response{{}, kIdB, std::vector<CompactNodeInfo>{}, {}}),
       "d1:rd2:id" + bstr(kRawB) + "5:nodes0:" + "e1:t2:" + kTid + "1:y1:re"},
      {"values, nodes and token",
       message(Response{std::vector{addr("10.0.0.1", 6881), addr("1.2.3.4", 1)}, kIdB,
                        std::vector{CompactNodeInfo{kIdA, addr("10.0.0.1", 6881)}}, ByteString(token)}),
       "d1:rd2:id" + bstr(kRawB) + "5:nodes26:" + kRawA + addr_bytes + "5:token3:tok6:valuesl6:" + addr_bytes +
           "6:" + bytes({1, 2, 3, 4, 0, 1}) + "ee1:t2:" + kTid + "1:y1:re"},
      {"error", message(ErrorDescription{201, ByteString("abcde")}), "d1:eli201e5:abcdee1:t2:" + kTid + "1:y1:ee"},
      {"negative error code", message(ErrorDescription{-1, ByteString("x")}), "d1:eli-1e1:xe1:t2:" + kTid + "1:y1:ee"},
      {"query with ip and version", with_extras,
       "d" + ping_args + "2:ip6:" + addr_bytes + "1:q4:ping1:t2:" + kTid + "1:v4:VZ011:y1:qe"},
      {"response with ip", response_with_ip,
       "d2:ip6:" + addr_bytes + "1:rd2:id" + bstr(kRawB) + "e1:t2:" + kTid + "1:y1:re"},
      {"error with ip and empty version", error_with_extras,
       "d1:eli201e5:abcdee2:ip6:" + addr_bytes + "1:t2:" + kTid + "1:v0:1:y1:ee"},
      {"empty transaction id", message(PingRequest{kIdA}, ""), "d" + ping_args + "1:q4:ping1:t0:1:y1:qe"},
  };
  // Each row is checked both ways, so a mistake made alike in encoder and decoder still shows
  // against the literal bytes. The encoding check is an EXPECT and lets decoding run as well; the
  // ASSERT guards the dereference after it and, when it fails, ends the test with the later rows
  // unchecked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encoded(c.message), c.wire);
    auto decoded = krpc_decode(c.wire);
    ASSERT_TRUE(decoded) << decoded.error().chain_text();
    EXPECT_EQ(*decoded, c.message) << debug_text(*decoded);
  }
  // Counted by hand for ping: 1 for d, 32 for the a entry, 9 for "1:q4:ping", 7 for the
  // transaction id entry, 6 for "1:y1:q" and 1 for the closing e make 56.
  EXPECT_EQ(encoded(cases[0].message).size(), 56U);
}

TEST(KrpcEncode, appends_to_the_buffer_and_leaves_it_alone_on_failure) {
  std::string out = "prefix";
  // The buffer is not cleared first: the datagram has to land behind "prefix", which stays as it
  // was.
  ASSERT_TRUE(krpc_encode(out, message(PingRequest{kIdA})));
  EXPECT_EQ(out, "prefix" + encoded(message(PingRequest{kIdA})));

  // Only IPv4 goes on the wire; a half-written datagram must not stay behind.
  out = "prefix";
  // The id comes before values in key order, so an encoder writing straight into the buffer has
  // output there by the time it meets ::1. That makes this input a real test of the rollback,
  // which a failure on the first byte would not be.
  Message v6 = message(Response{std::vector{SocketAddr(ip::make_address("::1"), 1)}, kIdB, {}, {}});
  auto failed = krpc_encode(out, v6);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain_text(), "cannot encode [::1]:1: KRPC carries IPv4 addresses only");
  EXPECT_EQ(out, "prefix");
}

// Every kind with every optional field, through the wire and back.
TEST(KrpcDecode, round_trips_every_kind) {
  // Values sit at the edges of their fields: the lowest i32, ports 0 and 65535, implied_port 255,
  // a token of forty zero bytes and a description that is no valid text. The lowest i32 is written
  // as a subtraction because 2147483648 does not fit an int before the minus applies.
  const MessageKind kinds[] = {
      ErrorDescription{-2147483647 - 1, ByteString(bytes({0xFF, 0x00}))},
      GetPeersRequest{kIdA, kIdB},
      FindNodeRequest{kIdB, kIdA},
      Response{std::vector{addr("255.255.255.255", 65535)}, kIdA,
               std::vector{CompactNodeInfo{kIdB, addr("0.0.0.0", 0)}, CompactNodeInfo{kIdA, addr("9.8.7.6", 5)}},
               ByteString(std::string(40, '\0'))},
      PingRequest{kIdA},
      AnnouncePeer{kIdA, 255, kIdB, 65535, ByteString("t")},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(debug_text(kind));
    // Nineteen bytes instead of the usual two: the codec puts no fixed length on a transaction id.
    // The two-byte rule belongs to the matching of answers to queries, not to decoding.
    Message m = message(kind, "long transaction id");
    // A lone 0xC3 opens a two-byte UTF-8 sequence that never ends, so the version survives only if
    // it is carried as raw bytes.
    m.version = ByteString(bytes({0xC3}));
    // Port 40000 is 0x9C40, whose high byte has its top bit set; a decoder that widened a signed
    // char would return another number.
    m.ip = addr("192.0.2.7", 40000);
    // The encoded string is a temporary that dies with this statement. The comparison below
    // therefore needs a decoded message that does not point into its input.
    auto decoded = krpc_decode(encoded(m));
    ASSERT_TRUE(decoded) << decoded.error().chain_text();
    EXPECT_EQ(*decoded, m);
  }
}

TEST(KrpcDecode, accepts_lenient_input) {
  const std::string ping_args = "1:ad2:id" + bstr(kRawA) + "e";
  const std::string addr_bytes = bytes({10, 0, 0, 1, 0x1A, 0xE1});
  // Everything after the r entry of a response, including the e that closes the outer dictionary.
  // The rows add the e that closes r themselves.
  const std::string tail = "1:t2:" + kTid + "1:y1:re";
  Message with_extras = message(PingRequest{kIdA});
  with_extras.version = ByteString("x");
  with_extras.ip = addr("10.0.0.1", 6881);

  struct Case {
    std::string name;
    std::string wire;
    Message expected;
  };
  // Leniency has exact bounds. "6:nodes6" must be skipped as an unknown key although it begins
  // like nodes; its 38 bytes would be refused there, not being a multiple of 26. An unknown key
  // may repeat, and a stray q does not disturb a response or an error. The skipped dictionary
  // reads as four pairs, with the keys i1e, li2ee, de and 1:b: an integer, a list, a dictionary
  // and a byte string. Such keys pass only inside a skipped value, as the outer dictionary refuses
  // an integer key.
  const Case cases[] = {
      {"keys in any order, extra integer key", "d1:y1:q1:t2:" + kTid + "1:zi5e1:q4:ping" + ping_args + "e",
       message(PingRequest{kIdA})},
      {"extra keys inside a",
       "d1:ad2:id" + bstr(kRawA) + "5:extral3:one3:twoe9:info_hash" + bstr(kRawB) + "4:morei-3ee" +
           "1:q9:get_peers1:t2:" + kTid + "1:y1:qe",
       message(GetPeersRequest{kIdA, kIdB})},
      {"unlisted key in r", "d1:rd2:id" + bstr(kRawB) + "6:nodes6" + bstr(std::string(38, 'x')) + "e" + tail,
       message(Response{{}, kIdB, {}, {}})},
      {"empty nodes and values", "d1:rd2:id" + bstr(kRawB) + "5:nodes0:6:valueslee" + tail,
       message(Response{std::vector<SocketAddr>{}, kIdB, std::vector<CompactNodeInfo>{}, {}})},
      {"one node", "d1:rd2:id" + bstr(kRawB) + "5:nodes26:" + kRawA + addr_bytes + "e" + tail,
       message(Response{{}, kIdB, std::vector{CompactNodeInfo{kIdA, addr("10.0.0.1", 6881)}}, {}})},
      {"implied_port 1 and port 0",
       "d1:ad2:id" + bstr(kRawA) + "12:implied_porti1e9:info_hash" + bstr(kRawB) + "4:porti0e5:token0:e" +
           "1:q13:announce_peer1:t2:" + kTid + "1:y1:qe",
       message(AnnouncePeer{kIdA, 1, kIdB, 0, ByteString()})},
      {"error", "d1:eli201e12:Server Errore1:t2:" + kTid + "1:y1:ee",
       message(ErrorDescription{201, ByteString("Server Error")})},
      {"error carrying q", "d1:eli201e0:e1:q4:ping1:t2:" + kTid + "1:y1:ee", message(ErrorDescription{201, {}})},
      {"response carrying q", "d1:q4:ping1:rd2:id" + bstr(kRawB) + "e" + tail, message(Response{{}, kIdB, {}, {}})},
      {"unknown key twice", "d1:rd2:id" + bstr(kRawB) + "e1:t2:" + kTid + "1:xi1e1:xi2e1:y1:re",
       message(Response{{}, kIdB, {}, {}})},
      {"skipped dictionary with keys of every type",
       "d1:rd2:id" + bstr(kRawB) + "e1:t2:" + kTid + "1:xdi1e1:ali2eei3edei4e1:b1:ce1:y1:re",
       message(Response{{}, kIdB, {}, {}})},
      {"version and ip", "d" + ping_args + "2:ip6:" + addr_bytes + "1:q4:ping1:t2:" + kTid + "1:v1:x1:y1:qe",
       with_extras},
      {"empty transaction id", "d" + ping_args + "1:q4:ping1:t0:1:y1:qe", message(PingRequest{kIdA}, "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = krpc_decode(c.wire);
    ASSERT_TRUE(decoded) << decoded.error().chain_text();
    // Compared as a message and not re-encoded: the encoder sorts keys and drops unknown ones, so
    // its bytes would differ from many of these inputs.
    EXPECT_EQ(*decoded, c.expected) << debug_text(*decoded);
  }
}

TEST(KrpcDecode, refuses_with_the_exact_text) {
  const std::string id = "2:id" + bstr(kRawA);
  // Both tails close the outer dictionary. The transaction id is the printable "aa", so that it
  // shows up as quoted text in the errors that print the whole raw message.
  const std::string tq = "1:t2:aa1:y1:qe";
  const std::string tr = "1:t2:aa1:y1:re";
  // A complete and valid r entry, for rows whose fault lies elsewhere in the datagram.
  const std::string r_ok = "1:rd" + id + "e";
  // Puts the given bytes behind a valid id inside r, so the error can only come from what the row
  // adds. The result is a whole datagram, closed by the tail.
  const auto with_r = [&](std::string_view inside) { return "d1:rd" + id + std::string(inside) + "e" + tr; };
  // Does the same for the arguments of an announce_peer query; rows leave out or spoil one
  // argument at a time.
  const auto announce = [&](std::string_view args) {
    return "d1:ad" + id + std::string(args) + "e1:q13:announce_peer" + tq;
  };
  const std::string ih = "9:info_hash" + bstr(kRawB);
  // Well-formed, with as many closings as openings, so nothing but its depth can be the reason for
  // refusal. At 5000 levels, a parser that recursed without a limit would use up stack for each
  // one.
  const std::string deep_list = std::string(5000, 'l') + std::string(5000, 'e');
  // The same list as the key of a dictionary whose value is i1e. Keys of a skipped value are
  // parsed by their own step, so the depth limit has to hold there too.
  const std::string deep_dict_key = "d" + std::string(5000, 'l') + std::string(5000, 'e') + "i1ee";

  struct Case {
    std::string name;
    std::string wire;
    std::string error;
  };
  // Some texts need counting along the input. The list i201e, 1:a, i3e, 1:b has four elements but
  // reports length 3, since the third is already one too many. "got 6" and "got i" quote the first
  // byte of the value found where a list belongs. The literal ending in \x01 stops before "1:y"
  // because a hex escape would swallow the digit after it. A malformed e is reported ahead of the
  // check that fits the keys to y, even in a query, which may not carry e at all.
  const Case cases[] = {
      {"empty datagram", "", "expected bencode dict"},
      {"not a dictionary", "le", "expected bencode dict"},
      {"d alone", "d", "expected bencode bytes, got EOF"},
      {"integer key", "di1ei2ee", "expected bencode bytes"},
      {"one byte after the message", "d" + r_ok + tr + "x", "deserialized successfully, but 1 bytes remaining"},
      {"missing y", "d" + r_ok + "1:t2:aae", "missing field `y`"},
      {"missing t", "d" + r_ok + "1:y1:re", "missing field `t`"},
      {"y is x", "d" + r_ok + "1:t2:aa1:y1:xe",
       R"("y": invalid value: byte array, expected "q", "e" or "r" bencode string)"},
      {"y is qq", "d" + r_ok + "1:t2:aa1:y2:qqe",
       R"("y": invalid value: byte array, expected "q", "e" or "r" bencode string)"},
      {"y is an integer", "d" + r_ok + "1:t2:aa1:yi1ee", R"("y": expected bencode bytes)"},
      {"t twice", "d" + r_ok + "1:t2:aa1:t2:bb1:y1:re", R"("t": duplicate field `t`)"},
      {"t an integer", "d1:ti1ee", R"("t": expected bencode bytes)"},
      {"a twice", "d1:ade1:ade1:q4:ping" + tq, R"("a": duplicate field `a`)"},
      // Failures inside a skipped value carry the keys down to them.
      {"input ends inside a skipped a", "d1:ad" + id.substr(0, 4), R"("a" -> "id": empty input)"},
      {"input ends where e should start", "d1:e", R"("e": expected bencode list, got EOF)"},
      // "r": every rule.
      {"nodes of 27 bytes", with_r("5:nodes" + bstr(std::string(27, 'n'))),
       R"("r" -> "nodes": invalid length 27, expected compact node info with length multiple of 26)"},
      {"values entry of 18 bytes", with_r("6:valuesl6:abcdef18:" + std::string(18, 'v') + "e"),
       R"("r" -> "values": invalid length 18, expected 6 bytes of peer info)"},
      {"values entry of 5 bytes", with_r("6:valuesl5:abcdee"),
       R"("r" -> "values": invalid length 5, expected 6 bytes of peer info)"},
      {"values entry no byte string", with_r("6:valuesli1ee"), R"("r" -> "values": expected bencode bytes)"},
      {"values no list", with_r("6:values6:abcdef"), R"("r" -> "values": expected bencode list, but got 6)"},
      {"r no dictionary", "d1:ri1e" + tr, R"("r": expected bencode dict)"},
      {"r without id", "d1:rd5:token1:xe" + tr, R"("r": missing field `id`)"},
      {"token no byte string", with_r("5:tokeni1e"), R"("r" -> "token": expected bencode bytes)"},
      {"ip of 18 bytes", "d2:ip" + bstr(std::string(18, 'i')) + r_ok + tr,
       R"("ip": invalid length 18, expected 6 bytes of peer info)"},
      // Ids.
      {"id of 19 bytes", "d1:rd2:id" + bstr(std::string(19, 'x')) + "e" + tr,
       R"("r" -> "id": invalid length 19, expected a byte array of length 20)"},
      {"id an integer", "d1:rd2:idi-7ee" + tr,
       R"("r" -> "id": invalid type: integer `-7`, expected a byte array of length 20)"},
      {"id a dictionary", "d1:rd2:iddee" + tr, R"("r" -> "id": invalid type: map, expected a byte array of length 20)"},
      {"id a list", "d1:rd2:idlee" + tr, R"("r" -> "id": invalid type: sequence, expected a byte array of length 20)"},
      {"target missing", "d1:ad" + id + "e1:q9:find_node" + tq, R"("a": missing field `target`)"},
      {"info_hash missing", "d1:ad" + id + "e1:q9:get_peers" + tq, R"("a": missing field `info_hash`)"},
      // announce_peer.
      {"implied_port 256", announce("12:implied_porti256e" + ih + "4:porti1e5:token0:"),
       R"("a" -> "implied_port": invalid value: integer `256`, expected u8)"},
      {"implied_port missing", announce(ih + "4:porti1e5:token0:"), R"("a": missing field `implied_port`)"},
      {"token missing", announce("12:implied_porti0e" + ih + "4:porti1e"), R"("a": missing field `token`)"},
      {"port 70000", announce("12:implied_porti0e" + ih + "4:porti70000e5:token0:"),
       R"("a" -> "port": invalid value: integer `70000`, expected u16)"},
      {"port -1", announce("12:implied_porti0e" + ih + "4:porti-1e5:token0:"),
       R"("a" -> "port": invalid value: integer `-1`, expected u16)"},
      {"port as text", announce("12:implied_porti0e" + ih + "4:port4:6881"), R"("a" -> "port": expected bencode int)"},
      // "e".
      {"e with the code alone", "d1:eli201ee1:t2:aa1:y1:ee", R"("e": invalid length 1, expected a list [i32, string])"},
      {"e empty", "d1:elee1:t2:aa1:y1:ee", R"("e": invalid length 0, expected a list [i32, string])"},
      {"e of four elements", "d1:eli201e1:ai3e1:be1:t2:aa1:y1:ee",
       R"("e": invalid length 3, expected a list [i32, string])"},
      {"e code past i32", "d1:eli2147483648e1:ae1:t2:aa1:y1:ee",
       R"("e": invalid value: integer `2147483648`, expected i32)"},
      {"e code not an integer", "d1:el1:a1:be1:t2:aa1:y1:ee", R"("e": expected bencode int)"},
      {"e description not bytes", "d1:eli1ei2ee1:t2:aa1:y1:ee", R"("e": expected bencode bytes)"},
      {"e ends after the code", "d1:eli1e", R"("e": expected bencode bytes, got EOF)"},
      {"e no list", "d1:ei1e1:t2:aa1:y1:ee", R"("e": expected bencode list, but got i)"},
      {"bad e fails whatever y says", "d1:ai0e1:eli1ee1:q4:ping" + tq,
       R"("e": invalid length 1, expected a list [i32, string])"},
      // Kind check and method dispatch.
      {"query with a and r", "d1:ad" + id + "e1:q4:ping" + r_ok + tq,
       R"(cannot deserialize message as request, expected exactly "a" and "q" to be set. Message: RawMessage { message_type: Request, transaction_id: "aa", error: None, response: Some(..), method_name: Some("ping"), arguments: Some(..), version: None, ip: None })"},
      {"query without q", "d1:ad" + id + "e" + tq,
       R"(cannot deserialize message as request, expected exactly "a" and "q" to be set. Message: RawMessage { message_type: Request, transaction_id: "aa", error: None, response: None, method_name: None, arguments: Some(..), version: None, ip: None })"},
      {"response carrying e",
       "d1:eli1e1:xe2:ip6:" + bytes({1, 2, 3, 4, 0, 80}) + r_ok + "1:t0:1:v2:\xff\x01" + "1:y1:re",
       R"(cannot deserialize message as response, expected exactly "r" to be set. Message: RawMessage { message_type: Response, transaction_id: , error: Some(ErrorDescription { code: 1, description: "x" }), response: Some(..), method_name: None, arguments: None, version: Some(<2 bytes, 0xff01>), ip: Some(1.2.3.4:80) })"},
      {"error without e", "d1:t2:aa1:y1:ee",
       R"(cannot deserialize message as error, expected exactly "e" to be set. Message: RawMessage { message_type: Error, transaction_id: "aa", error: None, response: None, method_name: None, arguments: None, version: None, ip: None })"},
      {"method Ping", "d1:ad" + id + "e1:q4:Ping" + tq, R"(unsupported method "Ping")"},
      {"empty method", "d1:ad" + id + "e1:q0:" + tq, "unsupported method "},
      // Deep nesting ends in an error, in a skipped value and in a skipped dictionary's key alike.
      {"deep nesting", "d1:x" + deep_list + r_ok + tr, R"("x": bencode nesting too deep (limit 100))"},
      {"deep nesting in a key", "d1:x" + deep_dict_key + r_ok + tr, R"("x": bencode nesting too deep (limit 100))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_error(c.wire), c.error);
  }
}

TEST(KrpcDebugText, prints_messages_as_logs_show_them) {
  // Ids print as 40 lowercase hex digits without quotes, here "ab" twenty times, while the
  // transaction id is quoted because its bytes are readable text.
  Message ping = message(PingRequest{id_filled(0xAB)}, "aa");
  ping.ip = addr("10.0.0.1", 6881);
  EXPECT_EQ(debug_text(ping),
            "Message { kind: PingRequest { id: abababababababababababababababababababab }, transaction_id: \"aa\", "
            "version: None, ip: Some(10.0.0.1:6881) }");
  EXPECT_EQ(debug_text(MessageKind(FindNodeRequest{id_filled(0), id_filled(1)})),
            "FindNodeRequest { id: 0000000000000000000000000000000000000000, target: "
            "0101010101010101010101010101010101010101 }");
  EXPECT_EQ(debug_text(MessageKind(GetPeersRequest{id_filled(0), id_filled(1)})),
            "GetPeersRequest { id: 0000000000000000000000000000000000000000, info_hash: "
            "0101010101010101010101010101010101010101 }");
  EXPECT_EQ(debug_text(MessageKind(AnnouncePeer{id_filled(0), 0, id_filled(1), 6881, ByteString(bytes({0, 0}))})),
            "AnnouncePeer { id: 0000000000000000000000000000000000000000, implied_port: 0, info_hash: "
            "0101010101010101010101010101010101010101, port: 6881, token: <2 bytes, all zeroes> }");
  // A node prints as address=id, the reverse of its wire order, where the id comes first.
  EXPECT_EQ(debug_text(Response{std::vector{addr("1.2.3.4", 5), addr("6.7.8.9", 10)}, id_filled(0xFF),
                                std::vector{CompactNodeInfo{id_filled(0x10), addr("10.0.0.1", 6881)}},
                                ByteString(bytes({0xff, 0xad}))}),
            "Response { values: Some([1.2.3.4:5, 6.7.8.9:10]), id: ffffffffffffffffffffffffffffffffffffffff, nodes: "
            "Some([10.0.0.1:6881=1010101010101010101010101010101010101010]), token: Some(<2 bytes, 0xffad>) }");
  // An empty list prints as Some([]) and an absent one as None, the same distinction the wire
  // format keeps.
  EXPECT_EQ(debug_text(Response{std::vector<SocketAddr>{}, id_filled(0), {}, {}}),
            "Response { values: Some([]), id: 0000000000000000000000000000000000000000, nodes: None, token: None }");
  // The expected text is a raw string literal, so its backslashes are real characters: quotes and
  // newlines are escaped in the output, which keeps a message on one log line.
  EXPECT_EQ(debug_text(MessageKind(ErrorDescription{-1, ByteString("bad \"token\"\n")})),
            R"(ErrorDescription { code: -1, description: "bad \"token\"\n" })");
}

TEST(KrpcDebugText, prints_byte_strings_by_their_content) {
  // The rows fix the order of the rules. Zero bytes alone become a summary, although 0x00 0x01
  // shows that a zero could also be printed as an escape. Readable text is quoted with escapes.
  // Other bytes are written in hex up to 20 of them, the length of an id, and from 21 on only the
  // length is given. An empty string prints as nothing, which is why an error above ends in
  // "method " with no name.
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {std::string(3, '\0'), "<3 bytes, all zeroes>"},
      {"get_peers", "\"get_peers\""},
      {"a\\b\t", R"("a\\b\t")"},
      {bytes({0x00, 0x01}), R"("\0\u{1}")"},
      {bytes({0xff, 0x00, 0x10}), "<3 bytes, 0xff0010>"},
      {std::string(20, '\xff'), "<20 bytes, 0x" + std::string(40, 'f') + ">"},
      {std::string(21, '\xff'), "<21 bytes>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(byte_string_debug_text(c.bytes), c.text);
  }
}

}  // namespace
}  // namespace vezadivo::dht
