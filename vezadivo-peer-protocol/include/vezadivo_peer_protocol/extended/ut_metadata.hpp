// UtMetadata: metadata exchange messages (request, data, reject).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "vezadivo_core/error.hpp"
#include "vezadivo_peer_protocol/extended/byte_string.hpp"

namespace vezadivo::peer_protocol::extended {

struct UtMetadata {
  struct Request {
    std::uint32_t piece = 0;
    friend bool operator==(const Request&, const Request&) = default;
  };
  struct Data {
    std::uint32_t piece = 0;
    std::uint32_t total_size = 0;
    ByteString data;
    friend bool operator==(const Data&, const Data&) = default;
  };
  struct Reject {
    std::uint32_t piece = 0;
    friend bool operator==(const Reject&, const Reject&) = default;
  };

  std::variant<Request, Data, Reject> value;
  friend bool operator==(const UtMetadata&, const UtMetadata&) = default;
};

// A Data message's `data` views `bytes`.
[[nodiscard]] Result<UtMetadata> ut_metadata_deserialize(std::string_view bytes);

// The dictionary, then for Data the data bytes unchanged.
void ut_metadata_serialize(const UtMetadata& message, std::string& out);

// Request(piece), Data { piece, total_size, data } or Reject(piece), for log lines.
[[nodiscard]] std::string to_debug_string(const UtMetadata& message);

}  // namespace vezadivo::peer_protocol::extended
