/*
 * Exercises the filesystem storage backend on real files in a temporary folder, checking bytes on
 * disk and exact error texts. Backends mostly come from the factory, which opens the file table,
 * and are then used through per-file operations that take an index into that table. Some tests
 * build the backend directly, to see a failing init or to limit how many files it holds open. The
 * rest cover raising the descriptor limit, the factory's type checks and the quoting of paths in
 * messages.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "storage_test_support.hpp"
#include "vezadivo/storage/filesystem/fs.hpp"

namespace vezadivo {
namespace {

namespace fs = std::filesystem;
using test_support::file_details;
using test_support::LogCapture;
using test_support::read_file;
using test_support::TempDir;
using test_support::TestFile;
using test_support::write_file;

// A non-const string picks this overload and gives a writable span for reads to fill; literals and
// const strings take the one below. Neither owns the bytes, so the string must outlive the call.
std::span<std::uint8_t> bytes_of(std::string& s) { return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()}; }
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Each test gets its own folder and the same three-entry layout: index 0 is an 11-byte file at
// offset 0, index 1 is 5 bytes of padding at offset 11, and index 2 is a 7-byte file at offset 16.
// The tests address files by these indexes.
class FilesystemStorage : public ::testing::Test {
 protected:
  [[nodiscard]] TorrentStorageOptions options(bool allow_overwrite = true) const {
    return TorrentStorageOptions{dir_.path() / "out", allow_overwrite};
  }
  [[nodiscard]] fs::path out(const std::string& relative) const { return dir_.path() / "out" / relative; }

  // Two files in folders of their own, with a padding file between them.
  [[nodiscard]] std::unique_ptr<StorageBackend> open_layout(bool allow_overwrite = true) {
    // A failure is reported here with its whole error chain and then handed on as null, so callers
    // must assert on the pointer before using it.
    auto backend = FilesystemStorageFactory().create_filesystem_backend(options(allow_overwrite), files_);
    EXPECT_TRUE(backend) << backend.error().chain_text();
    return backend ? std::move(*backend) : nullptr;
  }

  TempDir dir_;
  std::vector<core::FileDetails> files_ = file_details({
      {"t/a.bin", 11},
      {".pad/5", 5, true},
      {"t/sub/b.bin", 7},
  });
};

TEST_F(FilesystemStorage, creates_each_file_and_its_folders_but_no_padding_file) {
  const auto backend = open_layout();
  ASSERT_TRUE(backend);
  EXPECT_TRUE(fs::is_regular_file(out("t/a.bin")));
  EXPECT_TRUE(fs::is_regular_file(out("t/sub/b.bin")));
  // Opening does not reserve the declared 11 bytes; the file stays empty until something is
  // written or its length is set.
  EXPECT_EQ(fs::file_size(out("t/a.bin")), 0u);
  EXPECT_FALSE(fs::exists(out(".pad")));
  std::string buf = "x";
  // The padding entry keeps its slot, so later files keep their indexes, but the slot holds no
  // open file. That gives a different error from an index outside the table.
  EXPECT_EQ(backend->storage_read_at(1, 0, bytes_of(buf)).error().chain_text(), "file is None");
}

// The file name has no folder of its own, so the two missing levels belong to the output folder
// itself. Refusing overwrites does not get in the way, as the file is new.
TEST_F(FilesystemStorage, a_single_file_torrent_gets_its_missing_output_folder) {
  const TorrentStorageOptions opts{dir_.path() / "not" / "yet", false};
  auto backend = FilesystemStorageFactory().create_filesystem_backend(opts, file_details({{"only.iso", 3}}));
  ASSERT_TRUE(backend) << backend.error().chain_text();
  EXPECT_TRUE(fs::is_regular_file(dir_.path() / "not" / "yet" / "only.iso"));
}

TEST_F(FilesystemStorage, existing_files_are_kept_as_they_are_with_allow_overwrite) {
  write_file(out("t/a.bin"), "old content");
  const auto backend = open_layout(true);
  ASSERT_TRUE(backend);
  // Opening must not truncate: data already on disk has to survive so that it can be used again.
  EXPECT_EQ(read_file(out("t/a.bin")), "old content");
}

TEST_F(FilesystemStorage, refuses_an_existing_file_without_allow_overwrite_and_keeps_the_old_table) {
  const auto backend = open_layout(false);
  ASSERT_TRUE(backend);
  ASSERT_TRUE(backend->storage_write_all_at(0, 0, bytes_of("kept")));

  // A second init over the same files: the first one now exists.
  const auto again = backend->storage_init(options(false), files_);
  ASSERT_FALSE(again);
  // The first file in order is the one that collides. chain_text() adds the system's cause after
  // the message, while message(), used further down, gives the outermost text alone.
  EXPECT_EQ(again.error().chain_text(),
            "error creating a new file (because allow_overwrite = false) \"" + out("t/a.bin").string() +
                "\": File exists (os error 17)");
  // The failed init must not have replaced or emptied the table, so index 0 still reads what was
  // written through it.
  std::string buf(4, 'x');
  ASSERT_TRUE(backend->storage_read_at(0, 0, bytes_of(buf)));
  EXPECT_EQ(buf, "kept");

  // A fresh backend over existing files gets no table at all.
  const auto fresh = FilesystemStorageFactory().create_filesystem_backend(options(false), files_);
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().message(),
            "error creating a new file (because allow_overwrite = false) \"" + out("t/a.bin").string() + "\"");
}

TEST_F(FilesystemStorage, open_failures_name_the_file) {
  struct Case {
    const char* name;
    TorrentStorageOptions options;
    std::vector<core::FileDetails> files;
    std::string expected;
  };
  fs::create_directories(out("t/a.bin"));  // a folder where a file should be
  // In the second case the output folder is empty and the name has no folder, so the joined path
  // is just "loose.bin" and its parent path is empty.
  const std::vector<Case> cases = {
      {"a folder in the file's place", options(true), files_,
       "error opening \"" + out("t/a.bin").string() + "\" in read/write mode: Is a directory (os error 21)"},
      {"a path with no parent", TorrentStorageOptions{"", true}, file_details({{"loose.bin", 1}}), "bug: no parent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilesystemBackend backend(c.options.output_folder);
    const auto init = backend.storage_init(c.options, c.files);
    ASSERT_FALSE(init);
    EXPECT_EQ(init.error().chain_text(), c.expected);
  }
}

// The file holds 11 bytes. Reading 8 at offset 6 finds only "world", so the count is 5 and the
// last three bytes keep their 'x' filler. Starting at or beyond the end is a success with a count
// of 0, not an error.
TEST_F(FilesystemStorage, reads_stop_at_the_end_of_the_file_and_leave_the_rest_of_the_buffer) {
  const auto backend = open_layout();
  ASSERT_TRUE(backend);
  ASSERT_TRUE(backend->storage_write_all_at(0, 0, bytes_of("hello world")));
  struct Case {
    std::uint64_t offset;
    std::size_t length;
    std::size_t expected_count;
    std::string expected_buffer;
  };
  const std::vector<Case> cases = {
      {0, 5, 5, "hello"},
      {6, 8, 5, "worldxxx"},
      {11, 4, 0, "xxxx"},
      {1000, 4, 0, "xxxx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    std::string buf(c.length, 'x');
    const auto read = backend->storage_read_at(0, c.offset, bytes_of(buf));
    ASSERT_TRUE(read) << read.error().chain_text();
    EXPECT_EQ(*read, c.expected_count);
    EXPECT_EQ(buf, c.expected_buffer);
  }
}

// Writing two bytes at offset 3 of an empty file makes it 5 long, with zeros in the gap. Setting
// the length to 7 appends two zeros, and setting it to 4 cuts off the 'b'.
TEST_F(FilesystemStorage, writes_past_the_end_extend_the_file_and_lengths_can_be_set) {
  const auto backend = open_layout();
  ASSERT_TRUE(backend);
  ASSERT_TRUE(backend->storage_write_all_at(2, 3, bytes_of("ab")));
  // The explicit length is needed because the literal begins with a zero byte; without it the
  // expected string would be empty.
  EXPECT_EQ(read_file(out("t/sub/b.bin")), std::string("\0\0\0ab", 5));
  ASSERT_TRUE(backend->storage_set_file_length(2, 7));
  EXPECT_EQ(read_file(out("t/sub/b.bin")), std::string("\0\0\0ab\0\0", 7));
  ASSERT_TRUE(backend->storage_set_file_length(2, 4));
  EXPECT_EQ(read_file(out("t/sub/b.bin")), std::string("\0\0\0a", 4));
}

TEST_F(FilesystemStorage, per_file_operations_refuse_unknown_and_unopened_files) {
  const auto backend = open_layout();
  ASSERT_TRUE(backend);
  std::string buf = "x";
  // Index 3 is one past the three-entry table, while index 1 is the padding slot, which exists but
  // has no file.
  const std::vector<std::pair<std::size_t, std::string>> cases = {{3, "no such file"}, {1, "file is None"}};
  for (const auto& [index, expected] : cases) {
    SCOPED_TRACE(index);
    EXPECT_EQ(backend->storage_read_at(index, 0, bytes_of(buf)).error().chain_text(), expected);
    EXPECT_EQ(backend->storage_write_all_at(index, 0, bytes_of("y")).error().chain_text(), expected);
    EXPECT_EQ(backend->storage_set_file_length(index, 1).error().chain_text(), expected);
  }
  // The refused write and length change must not have created the padding file as a side effect.
  EXPECT_FALSE(fs::exists(out(".pad")));
}

TEST_F(FilesystemStorage, take_moves_every_open_file_into_the_new_backend) {
  const auto old = open_layout();
  ASSERT_TRUE(old);
  ASSERT_TRUE(old->storage_write_all_at(0, 0, bytes_of("before")));
  auto taken = old->storage_take();
  ASSERT_TRUE(taken);
  // This refers into the object owned by the result, so `taken` must stay alive while it is used.
  auto& fresh = **taken;

  std::string buf(6, 'x');
  // The old backend keeps its three slots but they are empty, hence "file is None" and not "no
  // such file". The refused writes and truncations also must not reach the disk, which the read of
  // "before" below confirms.
  for (std::size_t i = 0; i < files_.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(old->storage_read_at(i, 0, bytes_of(buf)).error().chain_text(), "file is None");
    EXPECT_EQ(old->storage_write_all_at(i, 0, bytes_of("y")).error().chain_text(), "file is None");
    EXPECT_EQ(old->storage_set_file_length(i, 0).error().chain_text(), "file is None");
  }
  ASSERT_TRUE(fresh.storage_read_at(0, 0, bytes_of(buf)));
  EXPECT_EQ(buf, "before");
  ASSERT_TRUE(fresh.storage_write_all_at(2, 0, bytes_of("after")));
  EXPECT_EQ(read_file(out("t/sub/b.bin")), "after");
  EXPECT_TRUE(fresh.on_piece_completed(0));
}

TEST_F(FilesystemStorage, a_file_opened_again_when_used_names_it_when_it_cannot_be_opened) {
  // Room for one open file: the last one is closed after the init and opened again when used.
  FilesystemBackend backend(dir_.path() / "out", 1);
  ASSERT_TRUE(backend.storage_init(options(), files_));
  // Putting a folder under the same name makes the next open by path fail. A descriptor still held
  // from the init would hide the swap, and the operations would succeed.
  fs::remove(out("t/sub/b.bin"));
  fs::create_directory(out("t/sub/b.bin"));
  const std::string expected =
      "error opening \"" + out("t/sub/b.bin").string() + "\" in read/write mode: Is a directory (os error 21)";
  // A result that unexpectedly succeeded has no error to read, so it is turned into a text that
  // cannot match the expected one.
  auto error_of = [](const auto& result) { return result ? std::string("(no error)") : result.error().chain_text(); };
  std::string buf = "x";
  EXPECT_EQ(error_of(backend.storage_read_at(2, 0, bytes_of(buf))), expected);
  EXPECT_EQ(error_of(backend.storage_write_all_at(2, 0, bytes_of("y"))), expected);
  EXPECT_EQ(error_of(backend.storage_set_file_length(2, 1)), expected);
  // The failed reopening must not use up the only place or block the other files.
  EXPECT_TRUE(backend.storage_write_all_at(0, 0, bytes_of("still fine")));
}

// Eight threads write and read back blocks while the backend keeps closing and reopening files
// under them. A descriptor closed too early, or reused for another file, would show up as a failed
// call or as foreign bytes.
TEST(FilesystemStorageFiles, parallel_reads_and_writes_over_more_files_than_are_held_open_stay_whole) {
  constexpr std::size_t kFiles = 2 * FilesystemBackend::kDefaultMaxOpenFiles;
  constexpr std::size_t kThreads = 8;
  constexpr std::size_t kRounds = 300;
  constexpr std::size_t kBlock = 64;
  std::vector<TestFile> layout;
  // Each file has room for one block per thread: 8 * 64 = 512 bytes, with thread 7 using bytes 448
  // to 511.
  for (std::size_t i = 0; i < kFiles; ++i) layout.push_back({fmt::format("f/{}", i), kThreads * kBlock});
  const auto files = file_details(layout);
  // The smaller the room, the more often a file is closed while another thread still uses it.
  for (const std::size_t max_open : {std::size_t{1}, std::size_t{3}, FilesystemBackend::kDefaultMaxOpenFiles}) {
    SCOPED_TRACE(max_open);
    TempDir dir;
    // Taken before the backend exists, so the check after the join counts only what the backend
    // adds.
    const std::size_t open_before = test_support::open_descriptors();
    FilesystemBackend backend(dir.path(), max_open);
    ASSERT_TRUE(backend.storage_init({dir.path(), true}, files));

    // Each thread owns one block of every file, so whatever it reads back must be what it wrote.
    std::atomic<std::size_t> failures{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop changes `t` while the threads are
      // already running.
      threads.emplace_back([&, t] {
        std::string got(kBlock, '\0');
        for (std::size_t round = 0; round < kRounds; ++round) {
          // The different steps for threads and rounds spread the accesses, so threads work on
          // different files and each moves on every round.
          const std::size_t file = (t * 37 + round * 11) % kFiles;
          // The number is padded with zeros to exactly 64 characters. Thread 1 in round 2 writes
          // 1000003 + 15838 = 1015841 plus the file index. A later round on the same file gives
          // another number, so stale data is noticed.
          const std::string block = fmt::format("{:0{}}", t * 1000003 + round * 7919 + file, kBlock);
          if (!backend.storage_write_all_at(file, t * kBlock, bytes_of(block))) ++failures;
          const auto read = backend.storage_read_at(file, t * kBlock, bytes_of(got));
          // A short read counts as a failure too, since this thread has just written the whole
          // block.
          if (!read || *read != kBlock || got != block) ++failures;
        }
      });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(failures.load(), 0u);
    // All threads are done by now, so no operation can still be holding an extra descriptor open.
    EXPECT_LE(test_support::open_descriptors(), open_before + max_open);
  }
}

TEST(OpenFileLimit, the_soft_limit_is_raised_to_the_hard_one) {
  // The normal run only waits for the child and returns; the checks below run in the child, where
  // the variable is set.
  if (!test_support::in_descriptor_limited_child()) return test_support::rerun_with_descriptor_limit(1024);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // Makes sure the lowered soft limit is really in force before the call that should raise it.
  ASSERT_EQ(before.rlim_cur, 1024u);
  const auto raised = raise_open_file_limit();
  ASSERT_TRUE(raised) << raised.error().chain_text();
  EXPECT_EQ(*raised, before.rlim_max);
  EXPECT_EQ(test_support::descriptor_limit(), before.rlim_max);
}

TEST_F(FilesystemStorage, deletes_files_by_relative_path) {
  const auto backend = open_layout();
  ASSERT_TRUE(backend);
  ASSERT_TRUE(backend->storage_delete_file("t/a.bin"));
  EXPECT_FALSE(fs::exists(out("t/a.bin")));
  const auto again = backend->storage_delete_file("t/a.bin");
  ASSERT_FALSE(again);
  // The second delete passes on the system's error alone, with no text of its own around it.
  EXPECT_EQ(again.error().chain_text(), "No such file or directory (os error 2)");
}

TEST_F(FilesystemStorage, removes_a_directory_only_when_it_is_empty) {
  const auto backend = open_layout();
  ASSERT_TRUE(backend);
  fs::create_directories(out("t/empty"));
  struct Case {
    const char* relative;
    std::string expected_error;  // empty: succeeds
    bool removed;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"missing", "cannot remove dir: \"" + out("missing").string() + "\" is not a directory", false, false},
      {"t/a.bin", "cannot remove dir: \"" + out("t/a.bin").string() + "\" is not a directory", false, false},
      {"t/sub", "", false, true},
      {"t/empty", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    // A new capture for each case starts with no events, so a warning from an earlier case cannot
    // satisfy this one.
    LogCapture log;
    const bool existed = fs::exists(out(c.relative));
    const auto removed = backend->storage_remove_dir_if_empty(c.relative);
    if (c.expected_error.empty()) {
      EXPECT_TRUE(removed) << removed.error().chain_text();
    } else {
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error().chain_text(), c.expected_error);
    }
    // A path that was never there is also absent afterwards, so "missing" would look removed
    // without the check made before the call.
    EXPECT_EQ(existed && !fs::exists(out(c.relative)), c.removed);
    EXPECT_EQ(log.has(core::Level::Warn, "vezadivo::storage::filesystem::fs",
                      "did not remove \"" + out(c.relative).string() + "\" as it was not empty"),
              c.warned);
  }
}

TEST(FilesystemStorageFactory, knows_its_kind_and_clones_it) {
  const FilesystemStorageFactory factory;
  EXPECT_TRUE(factory.is_factory_type(typeid(FilesystemStorageFactory)));
  // Only the exact type matches; asking for the base class is answered with false.
  EXPECT_FALSE(factory.is_factory_type(typeid(StorageFactory)));
  const auto clone = factory.clone_factory();
  EXPECT_TRUE(clone->is_factory_type(typeid(FilesystemStorageFactory)));
  EXPECT_EQ(clone->factory_type_id(), factory.factory_type_id());
}

TEST(FilesystemStorageFactory, a_plain_backend_touches_no_file) {
  TempDir dir;
  const TorrentStorageOptions opts{dir.path() / "out", false};
  const auto files = file_details({{"a", 1}});
  const auto backend = FilesystemStorageFactory().create_backend(opts, files);
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
  std::string buf = "x";
  // Without an init the table is empty, so even index 0 is unknown, although the file list passed
  // in has one entry.
  EXPECT_EQ(backend->storage_read_at(0, 0, bytes_of(buf)).error().chain_text(), "no such file");
}

TEST(QuotedPath, escapes_quotes_backslashes_and_control_characters) {
  // The expected texts include the surrounding quotes. A newline in the path becomes two
  // characters, a backslash and an 'n', which keeps the quoted path on one line.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/tmp/a b", R"("/tmp/a b")"},
      {R"(C:\dl\x)", R"("C:\\dl\\x")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"line\nbreak", R"("line\nbreak")"},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(quoted_path(path), expected);
  }
}

}  // namespace
}  // namespace vezadivo
