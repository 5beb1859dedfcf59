// Stands in for the download folder's header until it lands.
#pragma once

#include <filesystem>

namespace orvalstream::shell {

// XDG_DOWNLOAD_DIR from user-dirs.dirs, else $HOME/Downloads, joined with "Orvalstream"; made here.
std::filesystem::path resolve_download_folder();

}  // namespace orvalstream::shell
