/*
 * Checks the bytes of UDP tracker requests and the reading of replies, with no socket or hub
 * involved. Expected datagrams are put together by hand from small byte helpers, then compared
 * with what write_udp_request wrote or fed to parse_udp_response. A reply with a whole header
 * parses even when its body is bad: it becomes Unknown and the reason goes to the log, so those
 * cases capture the log and compare it as well. Only a datagram too short for the header is an
 * error. The debug form is tested last, and it also prints replies when a comparison fails.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "vezadivo_core/capturing_sink.hpp"
#include "vezadivo_tracker/tracker_comms_udp.hpp"

namespace vezadivo::tracker {

// Failures print the reply as the logs do; found by argument lookup, hence outside the unnamed namespace.
static void PrintTo(const UdpTrackerReply& reply, std::ostream* os) { *os << udp_reply_debug(reply); }

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace ip = boost::asio::ip;

// Fills from the back, dropping bits above `width`: be(6881, 2) stores E1, then 1A in front of it.
// The test `i-- > 0` compares before it decrements, so the unsigned index ends correctly at 0 and
// a width of 0 gives no bytes.
Bytes be(std::uint64_t value, std::size_t width) {
  Bytes out(width);
  for (std::size_t i = width; i-- > 0; value >>= 8) out[i] = static_cast<std::uint8_t>(value & 0xFF);
  return out;
}

// Joins the parts in the order given; an empty part adds nothing, so an error reply without text
// is just its 8-byte header.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Keeps zeros inside the view. A bare literal would end at its first zero, so cases that contain
// one pass an explicit length.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Consecutive bytes make a shifted or swapped id visible: 0x20 gives 20 to 33 and 0x40 gives 40 to
// 53, with no byte in common.
core::HashId20 id_from(std::uint8_t first) {
  core::HashId20 id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(first + i);
  return id;
}

// 1800, 3 and 12 must stay equal to the numbers in full_announce and in the expected text of
// debug_forms.
UdpTrackerReply announce_reply(std::vector<ip::tcp::endpoint> addrs) {
  return UdpTrackerReply{UdpTrackerReply::Announce{AnnounceResponse{1800, 3, 12, std::move(addrs)}}};
}

const ip::tcp::endpoint kPeer1(ip::make_address_v4("10.0.0.1"), 6881);
const ip::tcp::endpoint kPeer2(ip::make_address_v4("10.0.0.2"), 51413);

// Installs a fresh sink for one case and takes it out again.
class ScopedSink {
 public:
  // sink_ is built by its member initializer before this body runs. Trace level lets the parser's
  // DEBUG lines through.
  ScopedSink() { core::set_log_sink(sink_, core::Level::Trace); }
  ~ScopedSink() { core::set_log_sink(nullptr); }
  // A copy's destructor would remove the global sink while the original still relied on it.
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

  // Leaves out events of other targets and puts the level in front, so a comparison checks the
  // severity along with the text.
  [[nodiscard]] std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : sink_->events()) {
      if (e.target == kTrackerCommsUdpTarget) out.push_back(fmt::format("{} {}", core::level_name(e.level), e.message));
    }
    return out;
  }

 private:
  std::shared_ptr<core::CapturingSink> sink_ = std::make_shared<core::CapturingSink>();
};

TEST(UdpWire, connect_request_is_the_protocol_id_action_zero_and_the_transaction_id) {
  // The buffer is larger than the request and filled with 0xAA, so the size has to come from the
  // returned count and unwritten bytes stand out.
  Bytes buffer(64, 0xAA);
  const auto written = write_udp_request(UdpConnectRequest{}, 0x01020304, buffer);
  ASSERT_TRUE(written) << written.error().chain_text();
  ASSERT_EQ(*written, kUdpConnectRequestSize);
  buffer.resize(*written);
  EXPECT_EQ(buffer, (Bytes{0x00, 0x00, 0x04, 0x17, 0x27, 0x10, 0x19, 0x80, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04}));
}

TEST(UdpWire, announce_request_puts_every_field_at_its_offset) {
  // Every field gets its own byte pattern, so two fields swapped or written in the wrong byte
  // order cannot match by accident.
  UdpAnnounceRequest request;
  request.connection_id = 0x1112131415161718;
  request.params.info_hash = id_from(0x20);
  request.params.peer_id = id_from(0x40);
  request.params.downloaded = 0x2122232425262728;
  request.params.left = 0x3132333435363738;
  request.params.uploaded = 0x4142434445464748;
  request.params.event = kUdpEventStopped;
  request.params.key = 0x51525354;
  request.params.port = 0x6162;

  Bytes buffer(128, 0xAA);
  const auto written = write_udp_request(request, 0x8BADF00D, buffer);
  ASSERT_TRUE(written) << written.error().chain_text();
  ASSERT_EQ(*written, kUdpAnnounceRequestSize);
  const auto& p = request.params;
  // The sizes add up to 98: 16 for the header, 40 for the ids, 24 for the counters, 16 for four
  // 4-byte fields and 2 for the port. The event is spelled as 3 to pin the value of
  // kUdpEventStopped; the 0 and the 0xFFFFFFFF come from the writer, not from the values set
  // above.
  const Bytes expected = cat({be(request.connection_id, 8), be(1, 4), be(0x8BADF00D, 4),
                              Bytes(p.info_hash.bytes.begin(), p.info_hash.bytes.end()),
                              Bytes(p.peer_id.bytes.begin(), p.peer_id.bytes.end()), be(p.downloaded, 8),
                              be(p.left, 8), be(p.uploaded, 8), be(3, 4), be(0, 4), be(p.key, 4),
                              be(0xFFFFFFFF, 4), be(p.port, 2)});
  ASSERT_EQ(expected.size(), 98u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 98), expected);
  // The writer must leave the rest of a larger buffer alone.
  EXPECT_TRUE(std::all_of(buffer.begin() + 98, buffer.end(), [](std::uint8_t b) { return b == 0xAA; }));
}

TEST(UdpWire, a_short_buffer_fails_and_keeps_the_fields_that_fitted) {
  struct Case {
    std::string_view name;
    UdpTrackerRequest request;
    std::size_t buffer_size;
    // A field is written whole or not at all. A connect into 15 bytes fits 8 + 4 = 12, and the
    // transaction id would need 16; an announce into 97 fits 96, and the 2-byte port would need
    // 98.
    std::size_t fitted;  // bytes of whole fields before the one that did not fit
  };
  const Case cases[] = {
      {"connect, 15 bytes", UdpConnectRequest{}, 15, 12},
      {"connect, no bytes", UdpConnectRequest{}, 0, 0},
      {"announce, 97 bytes", UdpAnnounceRequest{}, 97, 96},
      {"announce, 20 bytes", UdpAnnounceRequest{}, 20, 16},
      {"announce, no bytes", UdpAnnounceRequest{}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes full(128);
    // The same request written with room to spare gives the reference for the bytes that did fit.
    const std::size_t size = write_udp_request(c.request, 7, full).value();
    Bytes buffer(c.buffer_size, 0xAA);
    const auto written = write_udp_request(c.request, 7, buffer);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().chain_text(), "not enough space in buffer");
    ASSERT_LT(c.fitted, size);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(c.fitted)),
              Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(c.fitted)));
    // Still 0xAA from the first field that did not fit, so no part of it was written.
    EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(c.fitted), buffer.end(),
                            [](std::uint8_t b) { return b == 0xAA; }));
  }
}

TEST(UdpWire, parses_each_reply_and_turns_a_bad_body_into_unknown) {
  constexpr std::uint32_t kTid = 0x8BADF00D;
  // interval 1800, leechers 3, seeders 12, then 10.0.0.1:6881 and 10.0.0.2:51413.
  const Bytes full_announce = cat({be(1800, 4), be(3, 4), be(12, 4), be(0x0A000001, 4), be(6881, 2),
                                   be(0x0A000002, 4), be(51413, 2)});
  // The body of an announce datagram of the given size.
  const auto announce_body = [&](std::ptrdiff_t datagram_size) {
    // Sizes count the 8-byte header, which the loop below adds: 26 leaves 18 bytes, the 12 fixed
    // ones and one 6-byte peer. The full body has 24 bytes, so 32 is the largest size allowed.
    return Bytes(full_announce.begin(), full_announce.begin() + (datagram_size - 8));
  };
  const UdpTrackerReply unknown{UdpTrackerReply::Unknown{}};
  const auto error = [](std::string t) { return UdpTrackerReply{UdpTrackerReply::Error{std::move(t)}}; };
  struct Case {
    std::string_view name;
    std::uint32_t action;
    Bytes body;
    UdpTrackerReply reply;
    // Empty means that the parser must log nothing.
    std::optional<std::string> logged;
  };
  // A cut peer fails on the part that is short: 3 spare bytes miss the 4-byte address, while 4 or
  // 5 hold the address but not the 2-byte port. In an error text a final zero is dropped only if
  // it is the sole zero, so 'a', 0, 0 keeps all three bytes. One invalid UTF-8 byte replaces the
  // whole text.
  const Case cases[] = {
      {"connect", 0, be(42, 8), UdpTrackerReply{UdpTrackerReply::Connect{42}}, std::nullopt},
      {"connect with a byte too many", 0, cat({be(42, 8), Bytes{0}}), unknown,
       "error parsing: parsed Connect(42) so far, but got 1 remaining bytes"},
      {"connect cut short", 0, be(42, 4), unknown, "error parsing: can't parse connection id: expected 8 bytes"},
      {"announce, no peers", 1, announce_body(20), announce_reply({}), std::nullopt},
      {"announce, one peer", 1, announce_body(26), announce_reply({kPeer1}), std::nullopt},
      {"announce, two peers", 1, announce_body(32), announce_reply({kPeer1, kPeer2}), std::nullopt},
      {"announce, 3 bytes of a peer", 1, announce_body(23), unknown, "error parsing: expected 4 bytes"},
      {"announce, 4 bytes of a peer", 1, announce_body(24), unknown, "error parsing: expected 2 bytes"},
      {"announce, 5 bytes of a peer", 1, announce_body(25), unknown, "error parsing: expected 2 bytes"},
      {"announce, no interval", 1, announce_body(8), unknown, "error parsing: can't parse interval: expected 4 bytes"},
      {"announce, no leechers", 1, announce_body(12), unknown, "error parsing: can't parse leechers: expected 4 bytes"},
      {"announce, no seeders", 1, announce_body(16), unknown,
       "error parsing: can't parse seeders: expected 4 bytes"},
      {"scrape", 2, be(0, 12), unknown, "error parsing: unsupported action 2"},
      {"action above 2^31", 0xFFFFFFFF, {}, unknown, "error parsing: unsupported action 4294967295"},
      {"error, C string", 3, text(std::string_view("tracker down\0", 13)), error("tracker down"), std::nullopt},
      {"error, no zero", 3, text("caf\xC3\xA9"), error("caf\xC3\xA9"), std::nullopt},
      {"error, zero inside", 3, text(std::string_view("a\0b", 3)), error(std::string("a\0b", 3)), std::nullopt},
      {"error, two zeros at the end", 3, Bytes{'a', 0, 0}, error(std::string("a\0\0", 3)), std::nullopt},
      {"error, 0xFF", 3, Bytes{'a', 0xFF, 'b'}, error("<invalid UTF-8>"), std::nullopt},
      {"error, 0xFF before one zero", 3, Bytes{0xFF, 0}, error("<invalid UTF-8>"), std::nullopt},
      {"error, empty", 3, {}, error(""), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew inside the loop, so the messages compared below belong to this case alone.
    const ScopedSink sink;
    const Bytes datagram = cat({be(c.action, 4), be(kTid, 4), c.body});
    const auto parsed = parse_udp_response(datagram);
    ASSERT_TRUE(parsed) << parsed.error().chain_text();
    // The id comes back even with an Unknown reply, which is what lets the hub route a bad body to
    // the exchange waiting for it.
    EXPECT_EQ(parsed->first, kTid);
    EXPECT_EQ(parsed->second, c.reply);
    const auto expected_log = c.logged ? std::vector<std::string>{"DEBUG " + *c.logged} : std::vector<std::string>{};
    EXPECT_EQ(sink.messages(), expected_log);
  }
}

TEST(UdpWire, a_datagram_without_a_whole_header_fails) {
  // Sizes 3 and 7 are one byte short of a field. At 4 the action is whole, so the complaint moves
  // on to the transaction id.
  const std::pair<std::size_t, std::string_view> cases[] = {
      {0, "can't parse action: expected 4 bytes"},
      {3, "can't parse action: expected 4 bytes"},
      {4, "can't parse transaction id: expected 4 bytes"},
      {7, "can't parse transaction id: expected 4 bytes"},
  };
  for (const auto& [size, message] : cases) {
    SCOPED_TRACE(size);
    const auto parsed = parse_udp_response(Bytes(size, 0));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().chain_text(), message);
  }
}

// The hub matches replies by comparing the number it chose with the number parsed.
TEST(UdpWire, the_transaction_id_of_a_request_reads_back_from_a_reply_that_echoes_it) {
  // The first value has four different bytes and would expose a swapped order, the second has its
  // top bit set, and the last two are the ends of the range.
  for (const std::uint32_t tid : {0x01020304u, 0x8BADF00Du, 0u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(tid);
    Bytes request(kUdpConnectRequestSize);
    ASSERT_TRUE(write_udp_request(UdpConnectRequest{}, tid, request));
    // Copies the id as raw bytes 12 to 15 of the request, as a tracker does, so the test fails if
    // writer and parser disagree on byte order.
    const Bytes reply = cat({be(0, 4), Bytes(request.begin() + 12, request.end()), be(99, 8)});
    const auto parsed = parse_udp_response(reply);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->first, tid);
  }
}

TEST(UdpWire, debug_forms) {
  const std::pair<UdpTrackerReply, std::string_view> cases[] = {
      {UdpTrackerReply{UdpTrackerReply::Connect{42}}, "Connect(42)"},
      {UdpTrackerReply{UdpTrackerReply::Connect{0xFFFFFFFFFFFFFFFF}}, "Connect(18446744073709551615)"},
      {announce_reply({kPeer1, kPeer2}),
       "Announce(AnnounceResponse { interval: 1800, leechers: 3, seeders: 12, addrs: [10.0.0.1:6881, "
       "10.0.0.2:51413] })"},
      {announce_reply({}), "Announce(AnnounceResponse { interval: 1800, leechers: 3, seeders: 12, addrs: [] })"},
      {UdpTrackerReply{UdpTrackerReply::Error{"say \"no\"\nto C:\\ \x01"}}, R"(Error("say \"no\"\nto C:\\ \u{1}"))"},
      {UdpTrackerReply{UdpTrackerReply::Error{""}}, R"(Error(""))"},
      {UdpTrackerReply{UdpTrackerReply::Unknown{}}, "Unknown"},
  };
  for (const auto& [reply, form] : cases) {
    SCOPED_TRACE(form);
    EXPECT_EQ(udp_reply_debug(reply), form);
  }
}

}  // namespace
}  // namespace vezadivo::tracker
