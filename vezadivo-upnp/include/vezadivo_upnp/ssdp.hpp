#pragma once

namespace vezadivo::upnp {}  // namespace vezadivo::upnp
