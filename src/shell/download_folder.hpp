// Where the program saves what it downloads: the user's Downloads folder joined with "Orvalstream".
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace orvalstream::shell {

// The environment the folder depends on; empty values count as absent.
struct DownloadFolderEnvironment {
  std::optional<std::string> home;             // HOME, else the account's home folder
  std::optional<std::string> config_home;      // XDG_CONFIG_HOME
  std::optional<std::string> data_home;        // XDG_DATA_HOME
  std::optional<std::string> runtime_dir;      // XDG_RUNTIME_DIR
  std::optional<std::string> working_folder;   // the process's current folder

  [[nodiscard]] static DownloadFolderEnvironment current();
};

// XDG_DOWNLOAD_DIR of user-dirs.dirs (its $HOME expanded), else $HOME/Downloads, joined with
// "Orvalstream". Without any home: "Orvalstream" in the user's own data folder, made 0700 there,
// never in a folder other users share. Computed afresh at each call; creates nothing else.
[[nodiscard]] std::filesystem::path resolve_download_folder(const DownloadFolderEnvironment& env);
[[nodiscard]] std::filesystem::path resolve_download_folder();

// The value of XDG_DOWNLOAD_DIR in the text of a user-dirs.dirs file, with $HOME expanded; none
// when the key is absent, refers to the home folder itself, or is not an absolute path.
[[nodiscard]] std::optional<std::filesystem::path> user_dirs_download_dir(const std::string& text,
                                                                          const std::filesystem::path& home);

}  // namespace orvalstream::shell
