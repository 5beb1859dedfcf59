#include "platform/embedded_assets.hpp"

namespace orvalstream::platform {}  // namespace orvalstream::platform
