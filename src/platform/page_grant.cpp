#include "platform/page_grant.hpp"

namespace orvalstream::platform {}  // namespace orvalstream::platform
