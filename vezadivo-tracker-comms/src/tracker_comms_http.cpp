// The HTTP announce: query text and reply decoding.
#include "vezadivo_tracker/tracker_comms_http.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "vezadivo_bencode/reader.hpp"
#include "vezadivo_core/percent_encoding.hpp"

namespace vezadivo::tracker {
namespace {

using bencode::BencodeReader;
using bencode::BResult;
using bencode::kOptional;
using bencode::kRequired;
using bencode::RecordField;
using bencode::store;
namespace ip = boost::asio::ip;

constexpr std::string_view kPeersExpected = "expected a list of peers in dict or binary format";
constexpr std::size_t kCompactPeerSize = 6;
constexpr std::uint64_t kMinAnnounceSeconds = 60;
constexpr std::uint64_t kMaxAnnounceSeconds = 24 * 60 * 60;

BResult<void> fail_with(std::string message) { return std::unexpected(bencode::Error::other(std::move(message))); }

// Two overloads, so that the field tables use one call for plain and optional destinations alike.
BResult<void> read_u64(BencodeReader& r, std::uint64_t& dest) { return store(dest, r.read_unsigned<std::uint64_t>()); }
BResult<void> read_u64(BencodeReader& r, std::optional<std::uint64_t>& dest) {
  return store(dest, r.read_unsigned<std::uint64_t>());
}

// Only a plain literal: the parser behind make_address would stop at a NUL and accept a scope
// suffix, neither of which is an address a peer can be reached at.
BResult<ip::address> decode_peer_ip(BencodeReader& r) {
  auto text = r.read_text();
  if (!text) return std::unexpected(std::move(text.error()));
  boost::system::error_code ec;
  ip::address address;
  // The length 2 is spelled out because a view built from the bare literal would end at the NUL
  // and leave only the percent sign to search for. Text with either character never reaches
  // make_address and gets the same error as any other bad address.
  if (text->find_first_of(std::string_view("%\0", 2)) == std::string_view::npos) {
    address = ip::make_address(std::string(*text), ec);
  } else {
    ec = boost::asio::error::invalid_argument;
  }
  if (ec) return std::unexpected(bencode::Error::other("cannot parse ip: invalid IP address syntax"));
  return address;
}

// A holding place for the list form: an endpoint needs both address and port, and the dictionary
// delivers them one key at a time.
struct DictPeer {
  ip::address ip;
  std::uint16_t port = 0;
};

constexpr RecordField<DictPeer> kDictPeerFields[] = {
    {"ip", kRequired, [](BencodeReader& r, DictPeer& p) { return store(p.ip, decode_peer_ip(r)); }},
    {"port", kRequired, [](BencodeReader& r, DictPeer& p) { return store(p.port, r.read_unsigned<std::uint16_t>()); }},
    // Read so that its bytes are checked; a peer's id is learnt from its handshake anyway.
    {"peer_id", kOptional,
     [](BencodeReader& r, DictPeer&) -> BResult<void> {
       auto id = r.expect_byte_string();
       if (!id) return std::unexpected(std::move(id.error()));
       return {};
     }},
};

BResult<ip::tcp::endpoint> decode_dict_peer(BencodeReader& r) {
  auto peer = r.read_record<DictPeer>(kDictPeerFields);
  if (!peer) return std::unexpected(std::move(peer.error()));
  return ip::tcp::endpoint(peer->ip, peer->port);
}

std::vector<ip::tcp::endpoint> parse_compact_peers(std::string_view bytes) {
  std::vector<ip::tcp::endpoint> peers;
  peers.reserve(bytes.size() / kCompactPeerSize);
  // The offset advances only past a full group, so it never exceeds the size and the unsigned
  // subtraction cannot wrap.
  for (std::size_t at = 0; bytes.size() - at >= kCompactPeerSize; at += kCompactPeerSize) {
    std::array<unsigned char, 4> address{};
    std::memcpy(address.data(), bytes.data() + at, address.size());
    // Where char is signed, a low byte such as 0xE1 would be negative without the cast, and its
    // sign bits would overwrite the high byte in the OR below.
    const auto hi = static_cast<unsigned char>(bytes[at + 4]);
    const auto lo = static_cast<unsigned char>(bytes[at + 5]);
    peers.emplace_back(ip::address_v4(address), static_cast<std::uint16_t>((hi << 8) | lo));
  }
  return peers;
}

// Picks the form by the first byte, which is only looked at, so that the chosen reader still sees
// the whole value. A list is decoded peer by peer; whatever is not an integer, dictionary or list
// is tried as a byte string, whose own error is passed on.
BResult<void> decode_peers_field(BencodeReader& r, HttpAnnounceReply& reply) {
  if (r.at_end()) return fail_with("empty input");
  switch (r.remaining().front()) {
    case 'i': {
      // Read before it is refused so that the message can quote the value; a malformed integer
      // reports its own error instead.
      auto value = r.read_integer();
      if (!value) return std::unexpected(std::move(value.error()));
      return fail_with(fmt::format("invalid type: integer `{}`, {}", *value, kPeersExpected));
    }
    case 'd':
      return fail_with(fmt::format("invalid type: map, {}", kPeersExpected));
    case 'l':
      return store(reply.peers, r.read_list_of(decode_dict_peer));
    default: {
      auto bytes = r.expect_byte_string();
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      reply.peers = parse_compact_peers(*bytes);
      return {};
    }
  }
}

// Table order is the order in which missing fields are reported.
constexpr RecordField<HttpAnnounceReply> kReplyFields[] = {
    {"complete", kRequired, [](BencodeReader& r, HttpAnnounceReply& a) { return read_u64(r, a.complete); }},
    {"interval", kRequired, [](BencodeReader& r, HttpAnnounceReply& a) { return read_u64(r, a.interval); }},
    {"incomplete", kRequired, [](BencodeReader& r, HttpAnnounceReply& a) { return read_u64(r, a.incomplete); }},
    {"peers", kRequired, decode_peers_field},
    {"min interval", kOptional, [](BencodeReader& r, HttpAnnounceReply& a) { return read_u64(r, a.min_interval); }},
    {"tracker_id", kOptional,
     [](BencodeReader& r, HttpAnnounceReply& a) { return store(a.tracker_id, r.expect_byte_string()); }},
    {"warning message", kOptional,
     [](BencodeReader& r, HttpAnnounceReply& a) { return store(a.warning_message, r.expect_byte_string()); }},
};

constexpr RecordField<HttpTrackerFailure> kFailureFields[] = {
    {"failure reason", kRequired,
     [](BencodeReader& r, HttpTrackerFailure& f) { return store(f.failure_reason, r.expect_byte_string()); }},
};

// The length of "?query" and "#fragment" at the end of a parsed URL's text.
std::size_t query_and_fragment_size(const boost::urls::url_view& url) {
  // The encoded parts come without their "?" and "#", hence the extra 1 for each. "?k=1#f" counts
  // 4 + 2 = 6, and a bare "?" still counts 1.
  std::size_t size = 0;
  if (url.has_query()) size += 1 + url.encoded_query().size();
  if (url.has_fragment()) size += 1 + url.encoded_fragment().size();
  return size;
}

}  // namespace

std::string build_announce_query(const HttpAnnounceQuery& query) {
  std::string out;
  const auto add = [&out](std::string_view key, std::string_view value) {
    if (!out.empty()) out += '&';
    out += key;
    out += '=';
    out += value;
  };
  // Both ids are raw bytes that may hold "&", "=" or a NUL, so they are percent-encoded to keep
  // the query's structure intact.
  add("info_hash", core::percent_encode_bytes(query.info_hash.bytes));
  add("peer_id", core::percent_encode_bytes(query.peer_id.bytes));
  if (query.event) add("event", announce_event_name(*query.event));
  add("port", fmt::format("{}", query.port));
  add("uploaded", fmt::format("{}", query.uploaded));
  add("downloaded", fmt::format("{}", query.downloaded));
  add("left", fmt::format("{}", query.left));
  add("compact", query.compact ? "1" : "0");
  add("no_peer_id", query.no_peer_id ? "1" : "0");
  if (query.ip) add("ip", query.ip->to_string());
  if (query.numwant) add("numwant", fmt::format("{}", *query.numwant));
  if (query.key) add("key", *query.key);
  if (query.trackerid) add("trackerid", *query.trackerid);
  return out;
}

Result<std::string> announce_url(std::string_view tracker_url, std::string_view announce_query) {
  auto parsed = boost::urls::parse_uri(tracker_url);
  if (!parsed) return fail(Error(parsed.error().message()).context("invalid tracker URL"));
  const boost::urls::url_view& url = *parsed;
  // Built from the original text so that the tracker gets its URL exactly as written.
  const std::string_view text = url.buffer();
  std::string out(text.substr(0, text.size() - query_and_fragment_size(url)));
  // The cut above also removed the tracker's own "?", even a bare one, so this is the only one
  // added.
  out += '?';
  const std::string_view own_query = url.encoded_query();
  if (!own_query.empty()) {
    out += own_query;
    // A query that already ends in "&" gets no second one, which would leave an empty parameter
    // between the two.
    if (!own_query.ends_with('&')) out += '&';
  }
  out += announce_query;
  if (url.has_fragment()) {
    out += '#';
    out += url.encoded_fragment();
  }
  return out;
}

std::string loggable_tracker_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  // A fixed text instead of the input: without a parse there is no telling where a key or password
  // sits in it.
  if (!parsed) return "<unparsable URL>";
  boost::urls::url loggable(*parsed);
  loggable.remove_userinfo();
  if (loggable.has_query()) {
    const std::string_view query = parsed->encoded_query();
    std::string hidden;
    std::size_t start = 0;
    while (true) {
      // find gives npos for the last parameter; min turns that into the end of the query, which is
      // also what ends the loop.
      const std::size_t end = std::min(query.find('&', start), query.size());
      const std::string_view param = query.substr(start, end - start);
      const std::size_t equals = param.find('=');
      // Cut at the first "=", so a value that contains "=" itself is replaced whole: "k=a=b&n=2"
      // becomes "k=REDACTED&n=REDACTED".
      hidden += equals == std::string_view::npos ? param : param.substr(0, equals + 1);
      if (equals != std::string_view::npos) hidden += "REDACTED";
      if (end == query.size()) break;
      hidden += '&';
      // After a trailing "&" this equals the query's size; substr still accepts that and yields
      // one last empty parameter.
      start = end + 1;
    }
    // Pieces of an already valid query, so nothing in it needs escaping.
    loggable.set_encoded_query(hidden);
  }
  return std::string(loggable.buffer());
}

Result<HttpTrackerFailure> decode_tracker_failure(std::string_view body) {
  return bencode::bencode_from_bytes(
      body, [](BencodeReader& r) { return r.read_record<HttpTrackerFailure>(kFailureFields); });
}

Result<HttpAnnounceReply> decode_announce_reply(std::string_view body) {
  return bencode::bencode_from_bytes(
      body, [](BencodeReader& r) { return r.read_record<HttpAnnounceReply>(kReplyFields); });
}

// An absent "min interval" counts as 0, so the 60 s floor applies. An interval of 10 with a
// minimum of 300 gives 300, and 1800 without a minimum stays 1800.
core::Duration bounded_announce_interval(const HttpAnnounceReply& reply) {
  const std::uint64_t floor = std::max(kMinAnnounceSeconds, reply.min_interval.value_or(0));
  // The cap is applied last, so it also wins over a huge "min interval": 100000 gives 86400. It
  // also keeps the unsigned value small enough for the signed count in chrono::seconds.
  const std::uint64_t seconds = std::min(std::max(reply.interval, floor), kMaxAnnounceSeconds);
  return std::chrono::seconds(seconds);
}

}  // namespace vezadivo::tracker
