// The download folder: the user's Downloads folder from user-dirs.dirs, its fallbacks, and the
// private folder used when there is no home.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "shell/download_folder.hpp"
#include "temp_dir.hpp"

namespace orvalstream::shell {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is written and closed before the function returns.
void write_user_dirs(const fs::path& config, const std::string& text) {
  fs::create_directories(config);
  std::ofstream(config / "user-dirs.dirs") << text;
}

TEST(DownloadFolder, follows_user_dirs_and_falls_back_to_home_downloads) {
  struct Case {
    const char* what;
    std::optional<std::string> user_dirs;  // none: no file
    bool own_config_home;
    std::string expected;  // under home; "/..." absolute
  };
  // Values are resolved against the case's own home. `$HOME/a\"b` loses the backslash and becomes
  // a"b below home, while "$HOME/" is home itself and therefore gives way to Downloads. `$HOMEX`
  // must not be taken for `$HOME` followed by an X.
  const std::vector<Case> cases = {
      {"$HOME expanded", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Skrivebord\"\nXDG_DOWNLOAD_DIR=\"$HOME/Nedlastinger\"\n",
       false, "Nedlastinger/Orvalstream"},
      {"under XDG_CONFIG_HOME", "XDG_DOWNLOAD_DIR=\"$HOME/Hent\"\n", true, "Hent/Orvalstream"},
      {"absolute path", "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n", false, "/srv/dl/Orvalstream"},
      {"escaped quote", "XDG_DOWNLOAD_DIR=\"$HOME/a\\\"b\"\n", false, "a\"b/Orvalstream"},
      {"no file", std::nullopt, false, "Downloads/Orvalstream"},
      {"no download entry", "XDG_MUSIC_DIR=\"$HOME/Musikk\"\n", false, "Downloads/Orvalstream"},
      {"set to home: switched off", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", false, "Downloads/Orvalstream"},
      {"relative value ignored", "XDG_DOWNLOAD_DIR=\"dl\"\n", false, "Downloads/Orvalstream"},
      {"$HOMEX is no home", "XDG_DOWNLOAD_DIR=\"$HOMEX/dl\"\n", false, "Downloads/Orvalstream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vezadivo::test_support::TempDir dir;
    const fs::path home = dir.path() / "home";
    DownloadFolderEnvironment env;
    // Settings are passed in a struct, so the cases need not change the environment of the test
    // process.
    env.home = home.string();
    // With its own config home the file lies outside home/.config, so "Hent" can only be found
    // through env.config_home.
    const fs::path config = c.own_config_home ? dir.path() / "cfg" : home / ".config";
    if (c.own_config_home) env.config_home = config.string();
    if (c.user_dirs) write_user_dirs(config, *c.user_dirs);
    const fs::path expected = c.expected.starts_with("/") ? fs::path(c.expected) : home / c.expected;
    EXPECT_EQ(resolve_download_folder(env), expected);
    EXPECT_FALSE(fs::exists(expected)) << "resolving creates nothing";
  }
}

TEST(DownloadFolder, without_a_home_it_is_a_private_folder_of_the_user) {
  vezadivo::test_support::TempDir dir;
  struct Case {
    const char* what;
    DownloadFolderEnvironment env;
    fs::path expected;
  };
  // The environments start out default-constructed, and each case sets only the members it needs.
  std::vector<Case> cases(3);
  cases[0].what = "data home";
  // Both folders are set here, which shows that the data home goes before the runtime folder.
  cases[0].env.data_home = (dir.path() / "data").string();
  cases[0].env.runtime_dir = (dir.path() / "run").string();
  cases[0].expected = dir.path() / "data" / "Orvalstream";
  cases[1].what = "runtime folder";
  cases[1].env.runtime_dir = (dir.path() / "run").string();
  cases[1].expected = dir.path() / "run" / "Orvalstream";
  cases[2].what = "relative home and data home count as none";
  // Relative values are skipped, so the choice falls through to the working folder.
  cases[2].env.home = "rel";
  cases[2].env.data_home = "rel";
  cases[2].env.working_folder = (dir.path() / "cwd").string();
  cases[2].expected = dir.path() / "cwd" / "Orvalstream";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(resolve_download_folder(c.env), c.expected);
    struct stat info {};
    // Unlike the lookup with a home, this one creates the folder: the test makes neither it nor
    // its parents data, run and cwd.
    ASSERT_EQ(::stat(c.expected.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask removes the file type bits, leaving the permissions: 0700 admits the owner only.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
}

}  // namespace
}  // namespace orvalstream::shell
