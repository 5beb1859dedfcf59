#include "vezadivo_upnp/port_mapping.hpp"

namespace vezadivo::upnp {}  // namespace vezadivo::upnp
