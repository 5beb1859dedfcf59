#include "vezadivo_upnp/ssdp.hpp"

namespace vezadivo::upnp {}  // namespace vezadivo::upnp
