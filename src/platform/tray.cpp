#include "platform/tray.hpp"

namespace orvalstream::platform {

vezadivo::Result<std::unique_ptr<Tray>> create_tray(TraySettings) { return vezadivo::fail("tray not built yet"); }

}  // namespace orvalstream::platform
