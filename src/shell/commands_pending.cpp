// Stand-ins until the commands and the download folder land.
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include "shell/commands.hpp"
#include "shell/download_folder_pending.hpp"

namespace orvalstream::shell {

// Refusing each name leaves `reply` uncalled, which is what the header promises for false.
bool dispatch_command(const CommandEnvironment&, std::string_view, std::string_view, CommandReply) { return false; }

std::filesystem::path resolve_download_folder() {
  namespace fs = std::filesystem;
  const char* home_env = std::getenv("HOME");
  const fs::path home = home_env ? home_env : "";
  const char* config_env = std::getenv("XDG_CONFIG_HOME");
  // A variable set to nothing counts as unset here.
  const fs::path config = config_env && *config_env ? fs::path(config_env) : home / ".config";
  fs::path downloads = home / "Downloads";
  std::ifstream dirs(config / "user-dirs.dirs");
  for (std::string line; std::getline(dirs, line);) {
    const std::string key = "XDG_DOWNLOAD_DIR=\"";
    // The key is 18 characters and includes the opening quote, so the size test keeps that quote
    // from passing as the closing one.
    if (!line.starts_with(key) || line.size() <= key.size() || line.back() != '"') continue;
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    // Only the 5 characters of $HOME are replaced, so "$HOME/Hent" becomes the home path plus
    // "/Hent".
    if (value.starts_with("$HOME")) value = home.string() + value.substr(5);
    // A later matching line replaces an earlier one.
    downloads = value;
  }
  const fs::path folder = downloads / "Orvalstream";
  std::error_code ec;
  fs::create_directories(folder, ec);
  return folder;
}

}  // namespace orvalstream::shell
