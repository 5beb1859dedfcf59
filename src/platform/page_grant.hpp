#pragma once

namespace orvalstream::platform {}  // namespace orvalstream::platform
