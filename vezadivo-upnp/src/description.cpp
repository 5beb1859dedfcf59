#include "vezadivo_upnp/description.hpp"

namespace vezadivo::upnp {}  // namespace vezadivo::upnp
