// Peer wire messages and handshakes from arbitrary input: no crash, and a decoded message written
// back decodes as the same message using exactly the written bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vezadivo_peer_protocol/peer_message.hpp"

using namespace vezadivo::peer_protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto handshake = handshake_deserialize(input)) {
    std::string written;
    handshake_serialize(handshake->first, written);
    if (written != input.substr(0, kHandshakeLength)) std::abort();
  }

  auto decoded = peer_message_deserialize(input);
  if (!decoded) {
    (void)decoded.error().display();
    return 0;
  }
  if (decoded->second > input.size() || decoded->second > std::size_t{kMaxMessageLength} + 4) std::abort();
  (void)to_debug_string(decoded->first);

  // Send extensions back under the ids we receive them with, so they decode as what was sent.
  vezadivo::peer_protocol::extended::PeerExtensionIds ids;
  ids.ut_metadata = vezadivo::peer_protocol::extended::kLocalUtMetadataId;
  ids.ut_pex = vezadivo::peer_protocol::extended::kLocalUtPexId;
  std::string encoded;
  auto length = peer_message_serialize(decoded->first, encoded, ids);
  if (!length) return 0;
  // The decoder accepts extended messages from a prefix of 7 up; shorter ones (an empty dictionary
  // payload) are ours to send but not to read back.
  if (*length >= 5 && encoded[4] == 20 && *length - 4 < 7) return 0;
  auto back = peer_message_deserialize(std::string_view(encoded).substr(0, *length));
  if (!back || !(back->first == decoded->first) || back->second != *length) std::abort();
  return 0;
}
