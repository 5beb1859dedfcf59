// KRPC datagrams from arbitrary input: no crash, and every message that decodes writes back to bytes
// that decode to the same message and that are already in the canonical form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vezadivo_dht/bprotocol.hpp"

using namespace vezadivo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  auto decoded = dht::krpc_decode(datagram);
  if (!decoded) {
    if (decoded.error().chain_text().empty()) std::abort();
    return 0;
  }
  if (dht::debug_text(*decoded).empty()) std::abort();

  std::string encoded;
  if (!dht::krpc_encode(encoded, *decoded)) std::abort();
  auto again = dht::krpc_decode(encoded);
  if (!again || !(*again == *decoded)) std::abort();

  std::string encoded_again;
  if (!dht::krpc_encode(encoded_again, *again) || encoded_again != encoded) std::abort();
  return 0;
}
