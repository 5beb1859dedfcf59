// The MIME type under which an embedded file of the web interface is served.
#pragma once

#include <string_view>

namespace orvalstream::platform {

// By the extension of the path's last segment, case-insensitive; "application/octet-stream" for any
// other. Shared by the build-time generator and the program, so both agree on every file.
[[nodiscard]] std::string_view mime_type_for_path(std::string_view path);

}  // namespace orvalstream::platform
