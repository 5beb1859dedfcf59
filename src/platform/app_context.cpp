#include "platform/app_context.hpp"

namespace orvalstream::platform {}  // namespace orvalstream::platform
