#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vezadivo_tracker/tracker_comms_http.hpp"

namespace vezadivo::tracker {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out += static_cast<char>(v);
  return out;
}

// A bencoded byte string.
std::string bstr(std::string_view s) { return fmt::format("{}:{}", s.size(), s); }

core::HashId20 id_of(std::string_view raw) {
  core::HashId20 id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(raw[i]);
  return id;
}

// The fields a reply needs besides "peers".
const std::string kCounts = "8:completei5e10:incompletei3e8:intervali1800e";
const std::string kCompactPeer = bytes({10, 0, 0, 1, 26, 225});

std::string reply_with_peers(std::string_view peers_value) {
  return "d" + kCounts + "5:peers" + std::string(peers_value) + "e";
}

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& peer) {
  const auto address = peer.address();
  return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), peer.port())
                         : fmt::format("{}:{}", address.to_string(), peer.port());
}

std::string opt_text(const auto& value) {
  if (!value) return "-";
  return fmt::format("{}", *value);
}

std::string outcome(const Result<HttpAnnounceReply>& reply) {
  if (!reply) return "error: " + reply.error().chain_text();
  std::string peers;
  for (const auto& peer : reply->peers) peers += (peers.empty() ? "" : " ") + endpoint_text(peer);
  return fmt::format("complete {} incomplete {} interval {} min {} peers [{}] tracker_id {} warning {}",
                     reply->complete, reply->incomplete, reply->interval, opt_text(reply->min_interval), peers,
                     opt_text(reply->tracker_id), opt_text(reply->warning_message));
}

std::string outcome(const Result<HttpTrackerFailure>& failure) {
  return failure ? "reason: " + failure->failure_reason : "error: " + failure.error().chain_text();
}

std::string outcome(const Result<std::string>& url) { return url ? *url : "error: " + url.error().chain_text(); }

TEST(HttpAnnounce, query_lists_the_keys_in_order_with_the_optional_ones_only_when_set) {
  const auto info_hash = id_of(bytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc,
                                      0xdd, 0xee, 0xff, 0x7e, 0x2d, 0x2e, 0x5f}));
  const auto peer_id = id_of("-Tv8110-abcdefghijkl");
  const std::string ids = "info_hash=%00%11%223DUfw%88%99%AA%BB%CC%DD%EE%FF~-._&peer_id=-Tv8110-abcdefghijkl";
  struct Case {
    std::string_view name;
    HttpAnnounceQuery query;
    std::string expected;
  };
  const auto query = [&](auto&& edit) {
    HttpAnnounceQuery q;
    q.info_hash = info_hash;
    q.peer_id = peer_id;
    edit(q);
    return q;
  };
  const Case cases[] = {
      {"first announce", query([](HttpAnnounceQuery& q) {
         q.event = AnnounceEventKind::Started;
         q.left = 1000;
       }),
       ids + "&event=started&port=0&uploaded=0&downloaded=0&left=1000&compact=1&no_peer_id=0"},
      {"later announce", query([](HttpAnnounceQuery& q) {
         q.port = 6881;
         q.uploaded = kMaxU64;
         q.downloaded = 7;
       }),
       ids + "&port=6881&uploaded=18446744073709551615&downloaded=7&left=0&compact=1&no_peer_id=0"},
      {"every optional key", query([](HttpAnnounceQuery& q) {
         q.event = AnnounceEventKind::Stopped;
         q.port = 65535;
         q.compact = false;
         q.no_peer_id = true;
         q.ip = boost::asio::ip::make_address("2001:db8::1");
         q.numwant = 50;
         q.key = "k3y";
         q.trackerid = "tid";
       }),
       ids + "&event=stopped&port=65535&uploaded=0&downloaded=0&left=0&compact=0&no_peer_id=1&ip=2001:db8::1"
             "&numwant=50&key=k3y&trackerid=tid"},
      {"IPv4 address and completed", query([](HttpAnnounceQuery& q) {
         q.event = AnnounceEventKind::Completed;
         q.ip = boost::asio::ip::make_address("192.0.2.7");
       }),
       ids + "&event=completed&port=0&uploaded=0&downloaded=0&left=0&compact=1&no_peer_id=0&ip=192.0.2.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_announce_query(c.query), c.expected);
  }
}

TEST(HttpAnnounce, replies_decode_compact_and_dictionary_peers_in_order) {
  const std::string counts = "complete 5 incomplete 3 interval 1800 min -";
  // peer_id with any bytes is dropped; keys may come in any order.
  const std::string dict_peers = "ld2:ip9:127.0.0.14:porti80eed2:ip3:::14:porti80e7:peer_id" +
                                 bstr(bytes({0, 1, 2, 255})) + "ed4:porti0e2:ip15:255.255.255.255ee";
  struct Case {
    std::string_view name;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"one compact peer", reply_with_peers(bstr(kCompactPeer)),
       counts + " peers [10.0.0.1:6881] tracker_id - warning -"},
      {"a partial entry is ignored", reply_with_peers(bstr(kCompactPeer + bytes({1, 2}))),
       counts + " peers [10.0.0.1:6881] tracker_id - warning -"},
      {"compact peers in string order", reply_with_peers(bstr(bytes({192, 0, 2, 1, 0, 80, 10, 0, 0, 1, 255, 255, 9}))),
       counts + " peers [192.0.2.1:80 10.0.0.1:65535] tracker_id - warning -"},
      {"shorter than one entry", reply_with_peers(bstr(bytes({1, 2, 3, 4, 5}))),
       counts + " peers [] tracker_id - warning -"},
      {"dictionary peers, IPv4 and IPv6", reply_with_peers(dict_peers),
       counts + " peers [127.0.0.1:80 [::1]:80 255.255.255.255:0] tracker_id - warning -"},
      {"empty peer list", reply_with_peers("le"), counts + " peers [] tracker_id - warning -"},
      {"optional keys read, unknown ones skipped",
       "d8:completei0e10:incompletei0e8:intervali30e12:min intervali120e5:peers0:6:peers6" +
           bstr(std::string(18, '\1')) + "7:unknownd1:xli1eee10:tracker_id3:t-115:warning message4:slowe",
       "complete 0 incomplete 0 interval 30 min 120 peers [] tracker_id t-1 warning slow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(decode_announce_reply(c.body)), c.expected);
  }
}

TEST(HttpAnnounce, bad_replies_fail_with_the_keys_under_which_they_went_wrong) {
  const std::string peers = "5:peers" + bstr(kCompactPeer);
  const std::string in_list = "\"peers\" -> ";
  struct Case {
    std::string_view name;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"empty body", "", "expected bencode dict"},
      {"not a dictionary", "li1ee", "expected bencode dict"},
      {"no complete", "d10:incompletei3e8:intervali1800e" + peers + "e", "missing field `complete`"},
      {"nothing", "de", "missing field `complete`"},
      {"no interval", "d8:completei5e10:incompletei3e" + peers + "e", "missing field `interval`"},
      {"no incomplete", "d8:completei5e8:intervali1800e" + peers + "e", "missing field `incomplete`"},
      {"no peers", "d" + kCounts + "e", "missing field `peers`"},
      {"a failure is no reply", "d14:failure reason6:bannede", "missing field `complete`"},
      {"duplicate", "d" + kCounts + "8:intervali60e" + peers + "e", "\"interval\": duplicate field `interval`"},
      {"negative interval", "d8:completei5e10:incompletei3e8:intervali-1e" + peers + "e",
       "\"interval\": invalid value: integer `-1`, expected u64"},
      {"count as text", "d8:complete1:5e", "\"complete\": expected bencode int"},
      {"peers as integer", reply_with_peers("i7e"),
       "\"peers\": invalid type: integer `7`, expected a list of peers in dict or binary format"},
      {"peers as dictionary", reply_with_peers("de"),
       "\"peers\": invalid type: map, expected a list of peers in dict or binary format"},
      {"body ends where peers starts", "d" + kCounts + "5:peers", "\"peers\": empty input"},
      {"body ends in an unknown value", "d" + kCounts + "6:peers6", "\"peers6\": empty input"},
      {"peer no dictionary", reply_with_peers("li1ee"), "\"peers\": expected bencode dict"},
      {"host name", reply_with_peers("ld2:ip11:example.com4:porti80eee"),
       in_list + "\"ip\": cannot parse ip: invalid IP address syntax"},
      {"IPv6 scope", reply_with_peers("ld2:ip9:fe80::1%14:porti80eee"),
       in_list + "\"ip\": cannot parse ip: invalid IP address syntax"},
      {"NUL after an address", reply_with_peers("ld2:ip" + bstr(std::string("1.2.3.4\0x", 9)) + "4:porti80eee"),
       in_list + "\"ip\": cannot parse ip: invalid IP address syntax"},
      {"ip no string", reply_with_peers("ld2:ipi1e4:porti80eee"), in_list + "\"ip\": expected bencode string"},
      {"ip at the end", "d" + kCounts + "5:peersld2:ip", in_list + "\"ip\": expected bencode string, got EOF"},
      {"port too large", reply_with_peers("ld2:ip7:1.2.3.44:porti70000eee"),
       in_list + "\"port\": invalid value: integer `70000`, expected u16"},
      {"port negative", reply_with_peers("ld2:ip7:1.2.3.44:porti-1eee"),
       in_list + "\"port\": invalid value: integer `-1`, expected u16"},
      {"peer without port", reply_with_peers("ld7:peer_id0:2:ip7:1.2.3.4ee"), "\"peers\": missing field `port`"},
      {"peer without ip", reply_with_peers("ld4:porti1eee"), "\"peers\": missing field `ip`"},
      {"trailing newline", reply_with_peers(bstr(kCompactPeer)) + "\n",
       "deserialized successfully, but 1 bytes remaining"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(decode_announce_reply(c.body)), "error: " + c.error);
  }
}

TEST(HttpAnnounce, failure_replies_carry_their_reason) {
  struct Case {
    std::string_view name;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"reason alone", "d14:failure reason11:not allowede", "reason: not allowed"},
      {"other keys skipped", "d14:failure reason4:gone8:intervali5e5:peerslee", "reason: gone"},
      {"any bytes", "d14:failure reason" + bstr(bytes({0, 255})) + "e", "reason: " + bytes({0, 255})},
      {"a peer list is no failure", reply_with_peers(bstr(kCompactPeer)), "error: missing field `failure reason`"},
      {"empty body", "", "error: expected bencode dict"},
      {"reason no string", "d14:failure reasoni1ee", "error: \"failure reason\": expected bencode bytes"},
      {"duplicate", "d14:failure reason1:a14:failure reason1:be",
       "error: \"failure reason\": duplicate field `failure reason`"},
      {"trailing bytes", "d14:failure reason1:ae\r\n", "error: deserialized successfully, but 2 bytes remaining"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(decode_tracker_failure(c.body)), c.expected);
  }
}

constexpr std::string_view kQuery = "info_hash=%00&port=0";

TEST(HttpAnnounce, announce_url_appends_the_announce_after_the_trackers_own_query) {
  struct Case {
    std::string_view url;
    std::string expected;
  };
  const Case cases[] = {
      {"http://t.example/announce", "http://t.example/announce?info_hash=%00&port=0"},
      {"http://t.example/announce?passkey=abc", "http://t.example/announce?passkey=abc&info_hash=%00&port=0"},
      {"http://t.example/announce?passkey=abc&", "http://t.example/announce?passkey=abc&info_hash=%00&port=0"},
      {"http://t.example/announce?", "http://t.example/announce?info_hash=%00&port=0"},
      {"http://t.example/a?x=1#frag", "http://t.example/a?x=1&info_hash=%00&port=0#frag"},
      {"http://t.example/announce#", "http://t.example/announce?info_hash=%00&port=0#"},
      {"https://u:p@t.example:8443", "https://u:p@t.example:8443?info_hash=%00&port=0"},
      {"not a URL", "error: invalid tracker URL: mismatch"},
      {"", "error: invalid tracker URL: mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(outcome(announce_url(c.url, kQuery)), c.expected);
  }
}

TEST(HttpAnnounce, loggable_url_hides_credentials_and_own_query_values_but_not_the_announce) {
  struct Case {
    std::string_view url;
    std::string loggable;
    std::string logged_call;  // the announce URL built on the loggable form
  };
  const Case cases[] = {
      {"http://t.example/announce", "http://t.example/announce", "http://t.example/announce?info_hash=%00&port=0"},
      {"http://user:secret@t.example:80/announce", "http://t.example:80/announce",
       "http://t.example:80/announce?info_hash=%00&port=0"},
      {"http://t.example/a?passkey=abc&uid=7", "http://t.example/a?passkey=REDACTED&uid=REDACTED",
       "http://t.example/a?passkey=REDACTED&uid=REDACTED&info_hash=%00&port=0"},
      {"http://t.example/a?flag&k=&&x=a=b&", "http://t.example/a?flag&k=REDACTED&&x=REDACTED&",
       "http://t.example/a?flag&k=REDACTED&&x=REDACTED&info_hash=%00&port=0"},
      {"https://me@t.example/a?k=%41#frag", "https://t.example/a?k=REDACTED#frag",
       "https://t.example/a?k=REDACTED&info_hash=%00&port=0#frag"},
      {"http://t.example/a?", "http://t.example/a?", "http://t.example/a?info_hash=%00&port=0"},
      {"no URL at all", "<unparsable URL>", "error: invalid tracker URL: mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string loggable = loggable_tracker_url(c.url);
    EXPECT_EQ(loggable, c.loggable);
    EXPECT_EQ(outcome(announce_url(loggable, kQuery)), c.logged_call);
  }
}

TEST(HttpAnnounce, interval_is_kept_between_a_minute_or_the_trackers_minimum_and_a_day) {
  struct Case {
    std::uint64_t interval;
    std::optional<std::uint64_t> min_interval;
    std::int64_t seconds;
  };
  const Case cases[] = {
      {0, std::nullopt, 60},          {1800, std::nullopt, 1800}, {30, 120, 120},     {90, 10, 90},
      {kMaxU64, std::nullopt, 86400}, {30, kMaxU64, 86400},       {86401, 0, 86400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("interval {} min {}", c.interval, opt_text(c.min_interval)));
    HttpAnnounceReply reply;
    reply.interval = c.interval;
    reply.min_interval = c.min_interval;
    EXPECT_EQ(bounded_announce_interval(reply), std::chrono::seconds(c.seconds));
  }
}

}  // namespace
}  // namespace vezadivo::tracker

