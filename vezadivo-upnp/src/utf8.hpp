// UTF-8 as gateways send it: checked where it must be valid, repaired where it need not be, and
// shown with escapes where it goes into a log.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vezadivo::upnp::detail {

// Where the first byte that does not belong to well-formed UTF-8 is, if any.
[[nodiscard]] std::optional<std::size_t> first_invalid_utf8(std::string_view text);

// The text with each maximal ill-formed subsequence replaced by U+FFFD, as browsers decode.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// The bytes in double quotes, with quotes, backslashes, control characters and bytes that are not
// UTF-8 written as escapes, so a log line shows exactly what came.
[[nodiscard]] std::string escaped_bytes(std::string_view bytes);

}  // namespace vezadivo::upnp::detail
