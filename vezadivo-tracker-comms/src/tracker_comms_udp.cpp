// The UDP tracker datagrams: the requests written and the replies read.
#include "vezadivo_tracker/tracker_comms_udp.hpp"

#include <array>
#include <concepts>
#include <cstring>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "vezadivo_bencode/utf8.hpp"
#include "vezadivo_core/overloaded.hpp"
#include "vezadivo_core/quoted.hpp"

namespace vezadivo::tracker {
namespace {

namespace ip = boost::asio::ip;

constexpr std::uint64_t kProtocolId = 0x41727101980;
constexpr std::uint32_t kActionConnect = 0;
constexpr std::uint32_t kActionAnnounce = 1;
constexpr std::uint32_t kActionError = 3;
// The tracker takes the sender's address and picks the number of peers itself.
constexpr std::uint32_t kDefaultIp = 0;
constexpr std::uint32_t kDefaultPeersWanted = 0xFFFFFFFF;

// Appends fields from the buffer's first byte. After the first field that does not fit nothing more
// is written; the fields before it stay.
class FieldWriter {
 public:
  explicit FieldWriter(std::span<std::uint8_t> buffer) : buffer_(buffer) {}

  void put_bytes(std::span<const std::uint8_t> bytes) {
    if (overrun_ || buffer_.size() - size_ < bytes.size()) {
      overrun_ = true;
      return;
    }
    std::memcpy(buffer_.data() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
  }

  template <std::unsigned_integral UInt>
  void put_be(UInt value) {
    std::array<std::uint8_t, sizeof(UInt)> bytes{};
    for (std::size_t i = bytes.size(); i-- > 0;) {
      bytes[i] = static_cast<std::uint8_t>(value & 0xFF);
      value = static_cast<UInt>(value >> 8);
    }
    put_bytes(bytes);
  }

  [[nodiscard]] Result<std::size_t> written() const {
    if (overrun_) return fail("not enough space in buffer");
    return size_;
  }

 private:
  std::span<std::uint8_t> buffer_;
  std::size_t size_ = 0;
  bool overrun_ = false;
};

// Takes one big-endian field off the front of the rest.
template <std::unsigned_integral UInt>
Result<UInt> read_be_field(std::span<const std::uint8_t>& rest) {
  if (rest.size() < sizeof(UInt)) return fail(fmt::format("expected {} bytes", sizeof(UInt)));
  UInt value = 0;
  for (std::size_t i = 0; i < sizeof(UInt); ++i) value = static_cast<UInt>((value << 8) | rest[i]);
  rest = rest.subspan(sizeof(UInt));
  return value;
}

Error unsupported_action_error(std::uint32_t action) { return Error(fmt::format("unsupported action {}", action)); }

Result<UdpTrackerReply> parse_connect(std::span<const std::uint8_t> rest) {
  auto id = read_be_field<std::uint64_t>(rest);
  if (!id) return fail(std::move(id.error()).context("can't parse connection id"));
  UdpTrackerReply reply{UdpTrackerReply::Connect{*id}};
  if (!rest.empty()) {
    return fail(fmt::format("parsed {} so far, but got {} remaining bytes", udp_reply_debug(reply), rest.size()));
  }
  return reply;
}

Result<UdpTrackerReply> parse_announce(std::span<const std::uint8_t> rest) {
  AnnounceResponse response;
  const std::initializer_list<std::pair<std::string_view, std::uint32_t AnnounceResponse::*>> counts = {
      {"can't parse interval", &AnnounceResponse::interval},
      {"can't parse leechers", &AnnounceResponse::leechers},
      {"can't parse seeders", &AnnounceResponse::seeders},
  };
  for (const auto& [what, field] : counts) {
    auto value = read_be_field<std::uint32_t>(rest);
    if (!value) return fail(std::move(value.error()).context(std::string(what)));
    response.*field = *value;
  }
  response.addrs.reserve(rest.size() / 6);
  while (!rest.empty()) {
    auto address = read_be_field<std::uint32_t>(rest);
    if (!address) return fail(std::move(address.error()));
    auto port = read_be_field<std::uint16_t>(rest);
    if (!port) return fail(std::move(port.error()));
    response.addrs.emplace_back(ip::address_v4(*address), *port);
  }
  return UdpTrackerReply{UdpTrackerReply::Announce{std::move(response)}};
}

// Trackers written in C end the text with its terminating zero; others send the text alone.
std::string error_text(std::span<const std::uint8_t> rest) {
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  if (!text.empty() && text.find('\0') == text.size() - 1) {
    const std::string_view before = text.substr(0, text.size() - 1);
    if (!bencode::check_utf8(before)) return std::string(before);
  }
  if (!bencode::check_utf8(text)) return std::string(text);
  return "<invalid UTF-8>";
}

Result<UdpTrackerReply> parse_body(std::uint32_t action, std::span<const std::uint8_t> rest) {
  switch (action) {
    case kActionConnect:
      return parse_connect(rest);
    case kActionAnnounce:
      return parse_announce(rest);
    case kActionError:
      return UdpTrackerReply{UdpTrackerReply::Error{error_text(rest)}};
    default:
      return fail(unsupported_action_error(action));
  }
}

std::string endpoint_debug(const ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), endpoint.port())
                         : fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace

std::string udp_reply_debug(const UdpTrackerReply& reply) {
  return std::visit(
      core::Overloaded{
          [](const UdpTrackerReply::Connect& c) { return fmt::format("Connect({})", c.connection_id); },
          [](const UdpTrackerReply::Announce& a) {
            const AnnounceResponse& r = a.response;
            std::string addrs;
            for (const auto& endpoint : r.addrs) {
              if (!addrs.empty()) addrs += ", ";
              addrs += endpoint_debug(endpoint);
            }
            return fmt::format(
                "Announce(AnnounceResponse {{ interval: {}, leechers: {}, seeders: {}, addrs: [{}] }})", r.interval,
                r.leechers, r.seeders, addrs);
          },
          [](const UdpTrackerReply::Error& e) { return fmt::format("Error({})", core::quoted(e.text)); },
          [](const UdpTrackerReply::Unknown&) { return std::string("Unknown"); },
      },
      reply.value);
}

Result<std::size_t> write_udp_request(const UdpTrackerRequest& request, std::uint32_t transaction_id,
                                      std::span<std::uint8_t> buffer) {
  FieldWriter out(buffer);
  if (const auto* announce = std::get_if<UdpAnnounceRequest>(&request)) {
    const UdpAnnounceParams& p = announce->params;
    out.put_be(announce->connection_id);
    out.put_be(kActionAnnounce);
    out.put_be(transaction_id);
    out.put_bytes(p.info_hash.bytes);
    out.put_bytes(p.peer_id.bytes);
    out.put_be(p.downloaded);
    out.put_be(p.left);
    out.put_be(p.uploaded);
    out.put_be(p.event);
    out.put_be(kDefaultIp);
    out.put_be(p.key);
    out.put_be(kDefaultPeersWanted);
    out.put_be(p.port);
  } else {
    out.put_be(kProtocolId);
    out.put_be(kActionConnect);
    out.put_be(transaction_id);
  }
  return out.written();
}

Result<std::pair<std::uint32_t, UdpTrackerReply>> parse_udp_response(std::span<const std::uint8_t> datagram) {
  auto rest = datagram;
  auto action = read_be_field<std::uint32_t>(rest);
  if (!action) return fail(std::move(action.error()).context("can't parse action"));
  auto transaction_id = read_be_field<std::uint32_t>(rest);
  if (!transaction_id) return fail(std::move(transaction_id.error()).context("can't parse transaction id"));

  auto reply = parse_body(*action, rest);
  if (!reply) {
    // Still routed, so that the requester fails now rather than at its time-out.
    VEZADIVO_EVENT(core::Span(), core::Level::Debug, kTrackerCommsUdpTarget,
                   fmt::format("error parsing: {}", reply.error().chain_text()));
    return std::pair{*transaction_id, UdpTrackerReply{UdpTrackerReply::Unknown{}}};
  }
  return std::pair{*transaction_id, std::move(*reply)};
}

}  // namespace vezadivo::tracker
