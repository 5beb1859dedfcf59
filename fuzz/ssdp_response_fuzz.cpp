// SSDP replies from arbitrary input: no crash, every failure says why, and a location that was
// accepted is already in its normal form, so reading it again gives the same URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include <fmt/format.h>

#include "discarding_sink.hpp"
#include "vezadivo_upnp/ssdp.hpp"

using namespace vezadivo;

namespace {

const boost::asio::ip::udp::endpoint kFrom(boost::asio::ip::make_address("192.168.1.1"), 1900);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::log_everything();
  auto parsed = upnp::ssdp_parse_response(std::span<const std::uint8_t>(data, size), kFrom);
  if (!parsed) {
    if (parsed.error().chain_text().empty()) std::abort();
    return 0;
  }
  if (parsed->received_from != kFrom || !parsed->location.has_scheme()) std::abort();

  const std::string again =
      fmt::format("HTTP/1.1 200 OK\r\nLocation: {}\r\n\r\n", std::string_view(parsed->location.buffer()));
  auto reparsed = upnp::ssdp_parse_response(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(again.data()), again.size()), kFrom);
  if (!reparsed || reparsed->location.buffer() != parsed->location.buffer()) std::abort();
  return 0;
}
