// The scripts that give the page its way into the program, injected into the top frame only.
#pragma once

#include <string_view>

namespace orvalstream::platform {

// The name of the script message handler and of the isolated world that alone may post to it.
inline constexpr std::string_view kBridgeHandler = "orvalstream";
inline constexpr std::string_view kBridgeWorld = "orvalstream-bridge";

// Runs in the page's own world: defines window.orvalstream.
[[nodiscard]] std::string_view page_bridge_script();
// Runs in the isolated world: carries calls to the program and answers and events back.
[[nodiscard]] std::string_view isolated_bridge_script();

}  // namespace orvalstream::platform
