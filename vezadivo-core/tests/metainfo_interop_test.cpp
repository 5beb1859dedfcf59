// Torrents made by mktorrent decode to the info hash, name and files that python3-libtorrent reads from them.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "vezadivo_core/hash_id.hpp"
#include "vezadivo_core/torrent_metainfo.hpp"

namespace vezadivo::core {
namespace {

namespace fs = std::filesystem;

// Each tool run is cut off after this many seconds, so a hung tool fails the test instead of stalling it.
constexpr int kToolTimeoutSeconds = 30;

struct ToolRun {
  int status = -1;
  std::string output;
};

// Runs a shell command line under `timeout`, collecting its standard output.
ToolRun run(const std::string& command) {
  ToolRun result;
  const std::string line = fmt::format("timeout {} {}", kToolTimeoutSeconds, command);
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string quote(const fs::path& path) {
  std::string out = "'";
  for (char c : path.native()) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

constexpr const char* kPython = "/usr/bin/python3";

// What libtorrent reads from a .torrent file, one fact per line.
constexpr const char* kDescribe = R"PY(
import sys
import libtorrent as lt
ti = lt.torrent_info(sys.argv[1])
h = ti.info_hashes().v1 if hasattr(ti, "info_hashes") else ti.info_hash()
print("hash", h)
print("name", ti.name())
print("piece_length", ti.piece_length())
print("private", int(ti.priv()))
fs = ti.files()
for i in range(fs.num_files()):
    print("file", fs.file_size(i), fs.file_path(i))
)PY";

class MetainfoInterop : public testing::Test {
 protected:
  void SetUp() override {
    if (run("sh -c 'command -v mktorrent' >/dev/null 2>&1").status != 0) GTEST_SKIP() << "mktorrent is not installed";
    if (run(fmt::format("{} -c 'import libtorrent' >/dev/null 2>&1", kPython)).status != 0) {
      GTEST_SKIP() << "python3-libtorrent is not installed";
    }
    std::string pattern = (fs::temp_directory_path() / "vezadivo-metainfo-XXXXXX").native();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::ofstream(dir_ / "describe.py") << kDescribe;
  }
  void TearDown() override {
    if (!dir_.empty()) {
      std::error_code ignored;
      fs::remove_all(dir_, ignored);
    }
  }

  // A file of `size` bytes whose content differs from file to file, so every piece hash is distinct.
  void make_file(const fs::path& relative, std::size_t size) {
    fs::create_directories((dir_ / relative).parent_path());
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + relative.native().size() * 7) % 251);
    std::ofstream(dir_ / relative, std::ios::binary) << bytes;
  }

  // Makes a .torrent of `target` (a file or folder in the temp dir) with mktorrent.
  fs::path make_torrent(const std::string& target, const std::string& flags) {
    // mktorrent never overwrites, so each run writes a file of its own.
    const fs::path out = dir_ / fmt::format("{}.{}.torrent", target, ++torrents_made_);
    // mktorrent names the torrent after the target's last component.
    const ToolRun made =
        run(fmt::format("mktorrent {} -o {} {} >/dev/null 2>&1", flags, quote(out), quote(dir_ / target)));
    EXPECT_EQ(made.status, 0) << "mktorrent failed for " << target;
    return out;
  }

  // libtorrent's reading of the file, one "key value" line each.
  std::vector<std::string> describe(const fs::path& torrent) {
    const ToolRun described = run(fmt::format("{} {} {}", kPython, quote(dir_ / "describe.py"), quote(torrent)));
    EXPECT_EQ(described.status, 0) << described.output;
    std::vector<std::string> lines;
    std::istringstream in(described.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Our reading of the file in the same form.
  std::vector<std::string> decode(const fs::path& torrent) {
    std::ifstream in(torrent, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto decoded = decode_torrent_metainfo(bytes);
    if (!decoded) {
      ADD_FAILURE() << decoded.error().chain_text();
      return {};
    }
    const auto& info = decoded->meta.info;
    const std::string name(info.name.value_or("<no name>"));
    std::vector<std::string> lines = {
        "hash " + hash_id_hex(decoded->meta.info_hash),
        "name " + name,
        "piece_length " + std::to_string(info.piece_length),
        std::string("private ") + (info.is_private ? "1" : "0"),
    };
    auto walk = iter_torrent_files(info);
    if (!walk) {
      ADD_FAILURE() << walk.error().chain_text();
      return lines;
    }
    auto names = next_file_name(*walk);
    if (!names) {
      ADD_FAILURE() << names.error().chain_text();
      return lines;
    }
    // libtorrent puts a multi-file torrent's files under its name; a single file is the name itself.
    for (std::size_t i = 0; i < walk->size(); ++i) {
      const fs::path path = (*walk)[i].path ? fs::path(name) / (*names)[i] : (*names)[i];
      lines.push_back("file " + std::to_string((*walk)[i].length) + " " + path.native());
    }
    return lines;
  }

  fs::path dir_;
  int torrents_made_ = 0;
};

TEST_F(MetainfoInterop, single_file_torrents_decode_as_libtorrent_reads_them) {
  make_file("one.bin", 40000);  // not a multiple of the piece length
  make_file("exact.bin", 65536);
  for (const auto& [target, flags] : {std::pair{"one.bin", "-l 15"}, std::pair{"exact.bin", "-l 15 -p -d"}}) {
    SCOPED_TRACE(target);
    const fs::path torrent = make_torrent(target, flags);
    const auto expected = describe(torrent);
    ASSERT_EQ(expected.size(), 5u);
    EXPECT_EQ(decode(torrent), expected);
  }
}

TEST_F(MetainfoInterop, multi_file_torrents_decode_as_libtorrent_reads_them) {
  make_file("pack/a.txt", 100);
  make_file("pack/sub/b.bin", 70000);
  make_file("pack/sub/deeper/c.bin", 32768);
  make_file("pack/z", 0);
  for (const auto* flags : {"-l 15", "-l 16 -p -c comment -a http://127.0.0.1:1/announce"}) {
    SCOPED_TRACE(flags);
    const fs::path torrent = make_torrent("pack", flags);
    const auto expected = describe(torrent);
    ASSERT_GE(expected.size(), 7u);
    EXPECT_EQ(decode(torrent), expected);
  }
}

}  // namespace
}  // namespace vezadivo::core
