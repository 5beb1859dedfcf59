/*
 * Checks how command-line arguments become launch sources, how a torrent file is read and how a
 * comma-separated list is split. An argument is first classified as a magnet link, a torrent file
 * or nothing; the two collecting functions apply that to a whole argument list, one against the
 * current directory and one against a directory passed in. The classification tests share a
 * fixture that changes the working directory of the process and must put it back. Reading is
 * tested apart from classifying, because a path can be accepted as a source and still be refused
 * when it is read.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "shell/metainfo_file.hpp"
#include "shell/startup.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using orvalstream::shell::classify_launch_argument;
using orvalstream::shell::collect_instance_sources;
using orvalstream::shell::collect_startup_sources;
using orvalstream::shell::LaunchSource;
using orvalstream::shell::read_metainfo_file;

LaunchSource magnet(std::string link) { return {LaunchSource::Magnet{std::move(link)}}; }
LaunchSource file(fs::path path) { return {LaunchSource::TorrentFile{std::move(path)}}; }

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so its contents are complete when the function returns.
void touch(const fs::path& path, const std::string& bytes = "d4:infoe") { std::ofstream(path) << bytes; }

// Relative arguments are tested against the working directory, so each case runs inside the folder.
class LaunchArguments : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old directory has to be saved before the change, since TearDown has no other way back.
    previous_ = fs::current_path();
    fs::current_path(dir_.path());
    touch("a.torrent");
    touch("-x.torrent");
    touch(".torrent");
    touch("x.TORRENT");
    // A directory with a matching name, to show what classification does with a path that exists
    // but is no regular file.
    fs::create_directory("d.torrent");
  }
  // The working directory belongs to the whole process, so it is restored for later tests. This
  // runs before dir_ is destroyed, so the process is not left standing in a removed folder.
  void TearDown() override { fs::current_path(previous_); }

  vezadivo::test_support::TempDir dir_;
  fs::path previous_;
};

TEST_F(LaunchArguments, ClassifiesByTheRules) {
  // Prefix and extension are case-sensitive. "-x.torrent", ".torrent" and "x.TORRENT" all exist on
  // disk, so they are turned down for their names, not for being absent. "d.torrent" is accepted
  // although it is a directory: classification does not ask for a regular file, and
  // read_metainfo_file refuses directories later.
  const struct {
    std::string argument;
    std::optional<LaunchSource> expected;
  } cases[] = {
      {"magnet:?xt=urn:btih:abc", magnet("magnet:?xt=urn:btih:abc")},
      {"magnet:", magnet("magnet:")},
      {" magnet:?xt", std::nullopt},  // not trimmed
      {"MAGNET:?xt=urn:btih:abc", std::nullopt},
      {"Magnet:?xt", std::nullopt},
      {"magnet", std::nullopt},
      {"a.torrent", file("a.torrent")},
      {"./a.torrent", file("./a.torrent")},
      {"-x.torrent", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {".torrent", std::nullopt},
      {"x.TORRENT", std::nullopt},
      {"missing.torrent", std::nullopt},
      {"d.torrent", file("d.torrent")},
      {"..", std::nullopt},
      {"a.torrent/..", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_launch_argument(c.argument), c.expected) << "argument '" << c.argument << "'";
  }
}

TEST_F(LaunchArguments, SkipsTheProgramPathAndKeepsOrderAndDuplicates) {
  // The first element is a valid magnet link and is still skipped, because position 0 is the
  // program path whatever it holds. "junk" drops out silently, while the repeated link stays
  // twice.
  const std::vector<std::string> args{"magnet:?first", "magnet:?m", "junk", "a.torrent", "magnet:?m"};
  const std::vector<LaunchSource> expected{magnet("magnet:?m"), file("a.torrent"), magnet("magnet:?m")};
  EXPECT_EQ(collect_startup_sources(args), expected);
  EXPECT_TRUE(collect_startup_sources(std::vector<std::string>{}).empty());
}

TEST_F(LaunchArguments, ASecondStartsRelativePathsMeanItsOwnDirectory) {
  vezadivo::test_support::TempDir other;
  touch(other.path() / "b.torrent");
  // The process itself stands in dir_, so "b.torrent" is found only if it is resolved against
  // other. The absolute path is kept unchanged by that step.
  const std::vector<std::string> args{"/usr/bin/orvalstream", "b.torrent", "a.torrent",
                                      (dir_.path() / "a.torrent").string(), "magnet:?x"};
  // "a.torrent" exists only here, not in the second start's directory.
  const std::vector<LaunchSource> expected{file(other.path() / "b.torrent"), file(dir_.path() / "a.torrent"),
                                           magnet("magnet:?x")};
  EXPECT_EQ(collect_instance_sources(args, other.path()), expected);
}

TEST(LaunchFile, ReadsOnlyRegularFilesWithinTheLimit) {
  vezadivo::test_support::TempDir dir;
  const fs::path small = dir.path() / "small.torrent";
  touch(small, "d4:infod4:name1:xee");
  const fs::path link = dir.path() / "link.torrent";
  fs::create_symlink(small, link);
  const fs::path at_limit = dir.path() / "limit.torrent";
  const fs::path over = dir.path() / "over.torrent";
  touch(at_limit, "");
  touch(over, "");
  // The limit is inclusive: a file of exactly this size is read in full, and one byte more is
  // refused.
  fs::resize_file(at_limit, orvalstream::shell::kMaxMetainfoFileBytes);  // sparse: costs no disk
  fs::resize_file(over, orvalstream::shell::kMaxMetainfoFileBytes + 1);
  const fs::path fifo = dir.path() / "fifo.torrent";
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a reader that simply opened it would hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  EXPECT_EQ(read_metainfo_file(small).value(), "d4:infod4:name1:xee");
  // A symbolic link is followed and judged by its target, so a link to a regular file is readable.
  EXPECT_EQ(read_metainfo_file(link).value(), "d4:infod4:name1:xee");
  EXPECT_EQ(read_metainfo_file(at_limit).value().size(), orvalstream::shell::kMaxMetainfoFileBytes);
  const struct {
    fs::path path;
    std::string error;
  } refused[] = {
      {over, "larger than 64 MiB"},
      {dir.path(), "not a regular file"},
      {fifo, "not a regular file"},
      {dir.path() / "gone.torrent", "No such file or directory (os error 2)"},
  };
  for (const auto& r : refused) {
    const auto read = read_metainfo_file(r.path);
    ASSERT_FALSE(read) << r.path;
    EXPECT_EQ(read.error().message(), r.error) << r.path;
  }
}

TEST(OverrideLists, SplitOnCommas) {
  using orvalstream::shell::split_list;
  // Pieces are trimmed and empty ones dropped, so blanks between commas and a trailing comma add
  // no entries.
  EXPECT_EQ(split_list(""), std::vector<std::string>{});
  EXPECT_EQ(split_list(" , ,"), std::vector<std::string>{});
  EXPECT_EQ(split_list("127.0.0.1:1, 127.0.0.2:2,"), (std::vector<std::string>{"127.0.0.1:1", "127.0.0.2:2"}));
}

}  // namespace
