// Extension messages from arbitrary bodies under each kind of extension id: no crash, and what
// decodes encodes to bytes that decode to an equal message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vezadivo_peer_protocol/extended/extension_message.hpp"

namespace {

using namespace vezadivo::peer_protocol::extended;

void check_round_trip(std::uint8_t id, std::string_view body) {
  auto decoded = extension_message_deserialize(id, body);
  if (!decoded) return;
  // The peer takes each extension under the id we receive it on, so ids stay as they came.
  const PeerExtensionIds ids{kLocalUtMetadataId, kLocalUtPexId};
  std::string encoded;
  if (!extension_message_serialize(*decoded, ids, encoded)) std::abort();
  if (encoded.empty() || static_cast<std::uint8_t>(encoded.front()) != id) std::abort();
  auto back = extension_message_deserialize(encoded);
  if (!back || !(*back == *decoded)) std::abort();
  (void)to_debug_string(*decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)extension_message_deserialize(input);
  for (std::uint8_t id : {std::uint8_t{0}, kLocalUtPexId, std::uint8_t{2}, kLocalUtMetadataId}) {
    check_round_trip(id, input);
  }
  return 0;
}
