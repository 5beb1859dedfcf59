// The names every part of the port mapper shares.
#pragma once

#include <string_view>

namespace vezadivo::upnp {

// Every event and span of the port mapper is logged under this target.
inline constexpr std::string_view kUpnpTarget = "vezadivo_upnp";

// The one service the mapper can drive: what it searches for, the one type kept from descriptions,
// and the type named in every mapping request, whatever the description said.
inline constexpr std::string_view kWanIpConnectionService = "urn:schemas-upnp-org:service:WANIPConnection:1";

}  // namespace vezadivo::upnp
