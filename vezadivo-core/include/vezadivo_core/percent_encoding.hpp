// Percent-encoding of raw bytes for URL queries: tracker announces and magnet links.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vezadivo::core {

// ASCII letters, digits and "-._~" as themselves; every other byte as "%" and two upper-case hex
// digits. The result is plain ASCII and safe as a query value.
[[nodiscard]] std::string percent_encode_bytes(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string percent_encode_bytes(std::string_view bytes);

}  // namespace vezadivo::core
