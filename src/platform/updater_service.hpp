// The page's "updater" service: check and download_and_install on a worker thread of their own.
#pragma once

#include "platform/desktop_app.hpp"
#include "platform/updater.hpp"

namespace orvalstream::platform {

void register_updater_service(DesktopApp& app, UpdaterSettings settings, SemanticVersion running,
                              UpdaterOptions options);

}  // namespace orvalstream::platform
