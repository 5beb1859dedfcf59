// The quoted form of a text in messages: double quotes, with quotes, backslashes and control bytes
// escaped, so odd bytes stay visible and a message stays on one line.
#pragma once

#include <string>
#include <string_view>

namespace vezadivo::core {

[[nodiscard]] std::string quoted(std::string_view text);

}  // namespace vezadivo::core
