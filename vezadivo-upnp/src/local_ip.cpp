#include "vezadivo_upnp/local_ip.hpp"

namespace vezadivo::upnp {}  // namespace vezadivo::upnp
