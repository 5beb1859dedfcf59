// UDP tracker replies from arbitrary input: no crash, only a missing header fails, the reply's shape
// agrees with the datagram's length, and the transaction id that a request carries is the one the
// parser reads back from a tracker's echo of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "discarding_sink.hpp"
#include "vezadivo_tracker/tracker_comms_udp.hpp"

using namespace vezadivo;
using namespace vezadivo::tracker;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::log_everything();
  const std::span<const std::uint8_t> datagram(data, size);

  auto parsed = parse_udp_response(datagram);
  if (!parsed) {
    if (size >= 8) std::abort();
    (void)parsed.error().chain_text();
    return 0;
  }
  if (size < 8) std::abort();
  const auto& [transaction_id, reply] = *parsed;
  if (udp_reply_debug(reply).empty()) std::abort();

  // The tracker echoes the request's transaction id bytes; the parser must read the number written.
  UdpTrackerRequest request = UdpConnectRequest{};
  if (const auto* connect = std::get_if<UdpTrackerReply::Connect>(&reply.value)) {
    if (size != 16) std::abort();
    request = UdpAnnounceRequest{connect->connection_id, {}};
  } else if (const auto* announce = std::get_if<UdpTrackerReply::Announce>(&reply.value)) {
    if (size < 20 || (size - 20) % 6 != 0 || announce->response.addrs.size() != (size - 20) / 6) std::abort();
    for (const auto& peer : announce->response.addrs) {
      if (!peer.address().is_v4()) std::abort();
    }
  } else {
    return 0;
  }
  std::uint8_t written[kUdpAnnounceRequestSize] = {};
  const auto length = write_udp_request(request, transaction_id, written);
  if (!length) std::abort();
  if (std::memcmp(written + 12, data + 4, 4) != 0) std::abort();
  // A connection id goes back to the tracker exactly as it came.
  if (std::holds_alternative<UdpAnnounceRequest>(request) && std::memcmp(written, data + 8, 8) != 0) std::abort();
  return 0;
}
