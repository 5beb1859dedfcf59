/*
 * Exercises reading, writing and hash-checking of torrent data against real files in temporary
 * folders. TestTorrent generates the content in memory, derives the piece hashes from it and hands
 * out a FileOps for the calls under test, so the expected bytes never come from the disk being
 * tested. A test usually lays out the content, writes the files, damages some of them on disk,
 * then opens the storage and runs one operation. The full check runs both without and with a
 * thread pool, and a wrapping backend injects read errors for it. The last test covers moving a
 * job to the blocking pool.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storage_test_support.hpp"
#include "vezadivo/file_ops.hpp"
#include "vezadivo/storage/filesystem/fs.hpp"
#include "vezadivo_sha1/sha1.hpp"

namespace vezadivo {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::Level;
using test_support::file_details;
using test_support::LogCapture;
using test_support::read_file;
using test_support::TempDir;
using test_support::TestFile;
using test_support::write_file;

constexpr std::string_view kTarget = "vezadivo::file_ops";
constexpr std::uint64_t kMiB = 1 << 20;

// Takes a non-const string as a buffer to read into. Const strings and literals go to the overload
// below, for data to write. Both return views, so the string must outlive the call that uses them.
std::span<std::uint8_t> bytes_of(std::string& s) { return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()}; }
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const asio::ip::tcp::endpoint kPeer(asio::ip::make_address("127.0.0.1"), 6881);

// A torrent over files in a temporary folder: content that differs at every byte (zeros in padding
// files), its piece hashes, and a filesystem storage opened over it.
class TestTorrent {
 public:
  TestTorrent(const fs::path& folder, const std::vector<TestFile>& layout, std::uint32_t piece_length)
      : folder_(folder), files_(file_details(layout)) {
    std::uint64_t total = 0;
    for (const auto& file : files_) total += file.length;
    content_.resize(total);
    // A fixed start value makes the content the same on every run. It must not be zero, because
    // xorshift never leaves zero.
    std::uint32_t x = 2463534242u;
    for (char& c : content_) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    // Runs while lengths_ is still empty, so zero() skips its rehash and the hashes are computed
    // once, after the padding is in place.
    for (const auto& file : files_) {
      if (file.attributes.padding) zero(file.offset, file.length);
    }
    lengths_.emplace(*core::torrent_lengths_new(total, piece_length));
    rehash();
  }
  TestTorrent(const TestTorrent&) = delete;
  TestTorrent& operator=(const TestTorrent&) = delete;

  // Expected content is zero here (hashes follow).
  void zero(std::uint64_t offset, std::uint64_t length) {
    std::fill_n(content_.begin() + static_cast<std::ptrdiff_t>(offset), length, '\0');
    // Recomputes every hash from the content, so calling this after keep_hashes would bring the
    // dropped hashes back.
    if (lengths_) rehash();
  }
  // Keeps only the first hashes.
  void keep_hashes(std::size_t count) {
    // A SHA-1 digest takes 20 bytes, so keeping 2 hashes leaves 40. Pieces from that index on then
    // have no hash, while the lengths still count them.
    pieces_.resize(count * 20);
    info_.pieces = pieces_;
  }

  // Writes every non-padding file's content to disk.
  void write_files() const {
    for (const auto& file : files_) {
      // Padding files get nothing on disk, so a reader has to supply their zeros itself.
      if (!file.attributes.padding) write_file(path_of(file), slice(file.offset, file.length));
    }
  }
  // Has to run before ops() without an argument or storage(), because both dereference storage_.
  // Files already on disk keep their bytes, so tests can damage them beforehand.
  void open() {
    auto backend = FilesystemStorageFactory().create_filesystem_backend({folder_, true}, files_);
    ASSERT_TRUE(backend) << backend.error().chain_text();
    storage_ = std::move(*backend);
  }

  [[nodiscard]] FileOps ops() const { return ops(*storage_); }
  // Lets a test put another backend, such as FailingReads, under the same files and hashes.
  [[nodiscard]] FileOps ops(StorageBackend& storage) const { return FileOps{info_, storage, files_, *lengths_}; }
  [[nodiscard]] StorageBackend& storage() const { return *storage_; }
  [[nodiscard]] const core::TorrentMetaV1Info& info() const { return info_; }
  [[nodiscard]] const core::TorrentLengths& lengths() const { return *lengths_; }
  [[nodiscard]] const std::vector<core::FileDetails>& files() const { return files_; }
  // The expected bytes of a range. substr stops at the end of the content, so slice(32, 16) of the
  // 41-byte layout returns 9 bytes.
  [[nodiscard]] std::string slice(std::uint64_t offset, std::uint64_t length) const {
    return content_.substr(offset, length);
  }
  [[nodiscard]] fs::path path_of(const core::FileDetails& file) const { return folder_ / file.relative_filename; }
  [[nodiscard]] fs::path path_of(std::size_t index) const { return path_of(files_[index]); }
  [[nodiscard]] std::uint64_t piece_offset(std::uint32_t piece) const {
    // Widens before multiplying, so the offset does not wrap at 32 bits.
    return std::uint64_t{piece} * lengths_->piece_length();
  }

  [[nodiscard]] std::vector<bool> all_pieces(bool have) const {
    return std::vector<bool>(lengths_->total_pieces(), have);
  }

 private:
  void rehash() {
    pieces_.clear();
    for (std::uint32_t i = 0; i < lengths_->total_pieces(); ++i) {
      // The last piece may be shorter: with 41 bytes in pieces of 16 it hashes 41 - 32 = 9 bytes.
      // Padding zeros are part of the hashed content.
      const auto length = lengths_->piece_length_of(*lengths_->validate_piece_index(i));
      const auto digest = sha1::sha1_of(std::string_view(content_).substr(piece_offset(i), length));
      pieces_.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    }
    info_.pieces = pieces_;
    info_.piece_length = lengths_->piece_length();
  }

  fs::path folder_;
  std::vector<core::FileDetails> files_;
  std::string content_;
  std::string pieces_;
  std::optional<core::TorrentLengths> lengths_;
  core::TorrentMetaV1Info info_;
  std::unique_ptr<StorageBackend> storage_;
};

core::ChunkInfo chunk_at(std::uint32_t piece, std::uint32_t offset, std::uint32_t size) {
  // The two indices stay 0, since the tests place a chunk by piece, offset and size alone. That
  // also allows ranges no real chunk would have, such as 20 bytes from offset 8.
  return core::ChunkInfo{.piece_index = piece, .chunk_index = 0, .absolute_index = 0, .size = size, .offset = offset};
}

// Looks only at the first count bits, because the bitmap is rounded up to whole bytes and has
// spare bits at the end.
std::vector<bool> bits_of(const BitVec& bits, std::size_t count) {
  std::vector<bool> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(bits.get(i));
  return out;
}

// Contents: a [0,10) pad [10,16) b [16,16) c [16,36) d [36,41); pieces of 16: [0,16) [16,32) [32,41).
const std::vector<TestFile> kSmallLayout = {{"t/a", 10}, {"t/.pad/6", 6, true}, {"t/b", 0}, {"t/c", 20}, {"t/d", 5}};

class FileOpsTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(FileOpsTest, read_chunk_gathers_a_chunk_from_the_files_it_spans) {
  TestTorrent torrent(dir_.path(), kSmallLayout, 16);
  torrent.write_files();
  torrent.open();
  struct Case {
    const char* name;
    core::ChunkInfo chunk;
    std::uint64_t content_offset;
  };
  // The third case covers content bytes 8 to 28: 2 from a, 6 of padding, none from the empty b and
  // 12 from c, running over the piece boundary at 16. The last covers 32 to 41: the final 4 bytes
  // of c and all 5 of d.
  const std::vector<Case> cases = {
      {"a file then a padding file", chunk_at(0, 0, 16), 0},
      {"starts exactly at the end of a file", chunk_at(1, 0, 16), 16},
      {"spans several files, an empty one among them", chunk_at(0, 8, 20), 8},
      {"the short last piece", chunk_at(2, 0, 9), 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled with a non-zero byte, so padding that was skipped instead of written as zeros would
    // show up in the comparison.
    std::string buf(c.chunk.size, '\xAA');
    const auto read = read_chunk(torrent.ops(), kPeer, c.chunk, bytes_of(buf));
    ASSERT_TRUE(read) << read.error().chain_text();
    EXPECT_EQ(buf, torrent.slice(c.content_offset, c.chunk.size));
  }
}

TEST_F(FileOpsTest, read_chunk_refuses_what_it_cannot_fill) {
  TestTorrent torrent(dir_.path(), kSmallLayout, 16);
  torrent.write_files();
  // Cuts c from 20 bytes to 5. Piece 1 wants its first 16, so the read stops after 5. Unlike the
  // hash checks further down, read_chunk must not make up the missing tail with zeros. The
  // reported file id is 3 because padding and empty files are counted too.
  fs::resize_file(torrent.path_of(3), 5);
  torrent.open();
  struct Case {
    const char* name;
    core::ChunkInfo chunk;
    std::size_t buffer;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a buffer one byte short", chunk_at(0, 0, 16), 15, "read_chunk(): not enough capacity in the provided buffer"},
      {"a file shorter than the torrent says", chunk_at(1, 0, 16), 16,
       "error reading 16 bytes, file_id: 3: unexpected end of file: read 5 of 16 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buf(c.buffer, '\0');
    const auto read = read_chunk(torrent.ops(), kPeer, c.chunk, bytes_of(buf));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().chain_text(), c.expected);
  }
}

TEST_F(FileOpsTest, read_chunk_refuses_a_chunk_the_files_cannot_fill) {
  TestTorrent torrent(dir_.path(), kSmallLayout, 16);
  torrent.write_files();
  torrent.open();
  struct Case {
    const char* name;
    core::ChunkInfo chunk;
    std::string expected;
  };
  // The files end at byte 41. The first chunk covers 32 to 48 and gets 9 bytes before the list
  // runs out, while the second starts at 48 and gets none.
  const std::vector<Case> cases = {
      {"the file list ends inside the chunk", chunk_at(2, 0, 16),
       "chunk runs past the end of the torrent's files (read 9 of 16 bytes)"},
      {"a chunk beyond every file", chunk_at(2, 16, 16),
       "chunk runs past the end of the torrent's files (read 0 of 16 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buf(16, '\0');
    const auto read = read_chunk(torrent.ops(), kPeer, c.chunk, bytes_of(buf));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().chain_text(), c.expected);
  }
}

TEST_F(FileOpsTest, write_chunk_spreads_bytes_over_the_files_and_never_writes_padding) {
  TestTorrent torrent(dir_.path(), kSmallLayout, 16);
  torrent.open();
  for (std::uint32_t piece = 0; piece < 3; ++piece) {
    // The last write carries bytes past the last file; they are dropped.
    const std::string bytes = torrent.slice(torrent.piece_offset(piece), 16) + (piece == 2 ? "extra" : "");
    // For piece 2 the slice has only 9 bytes and the suffix makes it 14, under a chunk size of 16.
    // File c takes 4 of them and d takes 5.
    const auto written = write_chunk(torrent.ops(), kPeer, bytes_of(bytes), chunk_at(piece, 0, 16));
    ASSERT_TRUE(written) << written.error().chain_text();
  }
  for (const auto& file : torrent.files()) {
    SCOPED_TRACE(file.relative_filename);
    if (file.attributes.padding) {
      EXPECT_FALSE(fs::exists(torrent.path_of(file)));
    } else {
      // Compares whole files, so dropped bytes that ended up at the end of d would fail here.
      EXPECT_EQ(read_file(torrent.path_of(file)), torrent.slice(file.offset, file.length));
    }
  }
}

TEST_F(FileOpsTest, write_chunk_errors_name_the_file) {
  TestTorrent torrent(dir_.path(), kSmallLayout, 16);
  torrent.open();
  // Moving the files out leaves a backend that holds none.
  auto taken = torrent.storage().storage_take();
  ASSERT_TRUE(taken);
  const auto written = write_chunk(torrent.ops(), kPeer, bytes_of("0123456789abcdef"), chunk_at(0, 0, 16));
  ASSERT_FALSE(written);
  // The doubled quotes are part of the expected text, as the raw literal keeps them.
  EXPECT_EQ(written.error().chain_text(), R"(error writing to file 0 (""t/a""): file is None)");
}

TEST_F(FileOpsTest, compare_hash_checks_each_piece_against_its_hash) {
  TestTorrent torrent(dir_.path(), kSmallLayout, 16);
  torrent.write_files();
  torrent.open();
  for (std::uint32_t piece = 0; piece < 3; ++piece) {
    SCOPED_TRACE(piece);
    const auto matches = compare_hash(torrent.ops(), *torrent.lengths().validate_piece_index(piece));
    ASSERT_TRUE(matches) << matches.error().chain_text();
    EXPECT_TRUE(*matches);
  }

  LogCapture log;
  // Replaces the first byte of c and keeps its length of 20, so piece 1, which is c's first 16
  // bytes, reads in full but hashes differently. A mismatch is a false result with a warning and
  // not an error.
  write_file(torrent.path_of(3), "X" + torrent.slice(17, 19));
  const auto corrupted = compare_hash(torrent.ops(), *torrent.lengths().validate_piece_index(1));
  ASSERT_TRUE(corrupted);
  EXPECT_FALSE(*corrupted);
  EXPECT_TRUE(log.has(Level::Warn, kTarget, "the piece=1 hash does not match"));
}

TEST_F(FileOpsTest, compare_hash_reads_a_missing_file_tail_as_zeros) {
  TestTorrent torrent(dir_.path(), kSmallLayout, 16);
  torrent.zero(28, 13);  // the last 8 bytes of c and all of d
  torrent.write_files();
  // Cuts away only bytes that are zero in the expected content. Piece 1 is then 12 real bytes and
  // 4 missing ones, and piece 2 is missing altogether. The cut has to follow write_files, which
  // would restore the full length.
  fs::resize_file(torrent.path_of(3), 12);
  fs::resize_file(torrent.path_of(4), 0);
  torrent.open();
  for (std::uint32_t piece : {1u, 2u}) {
    SCOPED_TRACE(piece);
    const auto matches = compare_hash(torrent.ops(), *torrent.lengths().validate_piece_index(piece));
    ASSERT_TRUE(matches) << matches.error().chain_text();
    EXPECT_TRUE(*matches);
  }
}

TEST_F(FileOpsTest, compare_hash_failures) {
  TestTorrent torrent(dir_.path(), kSmallLayout, 16);
  torrent.write_files();
  torrent.open();
  LogCapture log;

  // Leaves piece 2 valid as an index but without a hash. That has to be an error, since false
  // would claim that the data had been compared.
  torrent.keep_hashes(2);
  const auto missing = compare_hash(torrent.ops(), *torrent.lengths().validate_piece_index(2));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain_text(), "compare_hash() did not find the piece");
  EXPECT_TRUE(log.has(Level::Warn, kTarget, "compare_hash() did not find the piece"));

  auto taken = torrent.storage().storage_take();
  ASSERT_TRUE(taken);
  // Piece 0 still has its hash, so this failure comes from the read. Its first read is the 10
  // bytes of file a, which is the size named in the message.
  const auto unreadable = compare_hash(torrent.ops(), *torrent.lengths().validate_piece_index(0));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().chain_text(),
            R"(error reading 10 bytes, file_id: 0 (""t/a""): failed reading chunk of size 10, read so far 0: )"
            "file is None");
}

// Passes everything to a real backend, but fails reads of one file from an offset on.
class FailingReads final : public StorageBackend {
 public:
  // Only borrows the wrapped backend, which must outlive this object. The limit is a byte offset
  // within the chosen file, not within the torrent.
  FailingReads(StorageBackend& inner, std::size_t file, std::uint64_t from) : inner_(inner), file_(file), from_(from) {}

  Result<void> storage_init(const TorrentStorageOptions& o, std::span<const core::FileDetails> f) override {
    return inner_.storage_init(o, f);
  }
  Result<std::size_t> storage_read_at(std::size_t file, std::uint64_t offset, std::span<std::uint8_t> buf) override {
    // Counted before the failure is decided, so failed reads are included.
    ++reads_[file];
    // Fails any read that would reach past the limit, even if it starts before it. With a limit of
    // 20, 16 bytes from offset 8 end at 24 and fail, while a read ending exactly at 20 passes.
    if (file == file_ && offset + buf.size() > from_) return fail("disk on fire");
    return inner_.storage_read_at(file, offset, buf);
  }
  Result<void> storage_write_all_at(std::size_t file, std::uint64_t offset, std::span<const std::uint8_t> b) override {
    return inner_.storage_write_all_at(file, offset, b);
  }
  Result<void> storage_delete_file(const fs::path& p) override { return inner_.storage_delete_file(p); }
  Result<void> storage_remove_dir_if_empty(const fs::path& p) override { return inner_.storage_remove_dir_if_empty(p); }
  Result<void> storage_set_file_length(std::size_t file, std::uint64_t length) override {
    return inner_.storage_set_file_length(file, length);
  }
  Result<std::unique_ptr<StorageBackend>> storage_take() override { return inner_.storage_take(); }
  Result<void> on_piece_completed(std::uint32_t piece) override { return inner_.on_piece_completed(piece); }

  // Looks the file up first because at() throws for a file that was never read.
  [[nodiscard]] int reads_of(std::size_t file) const { return reads_.contains(file) ? reads_.at(file) : 0; }

 private:
  StorageBackend& inner_;
  std::size_t file_;
  std::uint64_t from_;
  std::map<std::size_t, int> reads_;
};

// The full check runs alone and with pool threads hashing beside it; both must agree.
class CheckAllPieces : public FileOpsTest, public ::testing::WithParamInterface<bool> {
 protected:
  Result<BitVec> check(const FileOps& ops, std::atomic<std::uint64_t>& progress) {
    // The parameter picks the overload: false runs the check without an executor, true hands it
    // the pool's.
    if (!GetParam()) return check_all_pieces(ops, progress);
    return check_all_pieces(ops, progress, pool_.get_executor());
  }

  asio::thread_pool pool_{3};
};

INSTANTIATE_TEST_SUITE_P(Hashing, CheckAllPieces, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "pooled" : "alone"; });

TEST_P(CheckAllPieces, finds_the_corrupted_piece_and_counts_every_byte) {
  struct Case {
    const char* name;
    std::vector<TestFile> layout;
    std::uint32_t piece_length;
  };
  // The second layout is 8402060 bytes, which makes 129 pieces of 64 KiB and so a bitmap of 136
  // bits. The third has pieces of 8 MiB, with the border between x and y inside the second piece.
  const std::vector<Case> cases = {
      {"small pieces, a padding file and an empty file", kSmallLayout, 16},
      {"many pieces over several read slabs",
       {{"a", 3 * kMiB + 12345}, {".pad/1000", 1000, true}, {"empty", 0}, {"b", 5 * kMiB + 7}, {"c", 100}},
       64 * 1024},
      {"pieces larger than a read slab", {{"x", 9 * kMiB + 5}, {".pad/3", 3, true}, {"y", 10 * kMiB}}, 8 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TestTorrent torrent(dir.path(), c.layout, c.piece_length);
    torrent.write_files();
    // One wrong byte in the second piece, inside the file that holds it.
    const std::uint64_t bad = torrent.piece_offset(1) + 1;
    // Finds the file that holds the bad byte. In the small layout that byte is 17, so the search
    // passes a, the padding and the empty b and stops at c. It must not stop at a padding file,
    // which has nothing on disk to corrupt.
    std::size_t file = 0;
    while (bad >= torrent.files()[file].offset + torrent.files()[file].length) ++file;
    std::string bytes = read_file(torrent.path_of(file));
    // Flipping a bit changes the byte whatever its value was, and the file keeps its length.
    bytes[bad - torrent.files()[file].offset] ^= 0x01;
    write_file(torrent.path_of(file), bytes);
    torrent.open();

    std::atomic<std::uint64_t> progress{0};
    const auto have = check(torrent.ops(), progress);
    ASSERT_TRUE(have) << have.error().chain_text();
    auto expected = torrent.all_pieces(true);
    expected[1] = false;
    EXPECT_EQ(bits_of(*have, expected.size()), expected);
    EXPECT_EQ(have->size(), (expected.size() + 7) / 8 * 8);
    EXPECT_EQ(have->count_ones(), expected.size() - 1);
    // Progress counts every byte checked, so the corrupted piece and the padding are included and
    // the sum is the full length.
    EXPECT_EQ(progress.load(), torrent.lengths().total_length());
  }
}

TEST_P(CheckAllPieces, new_empty_files_verify_only_all_zero_pieces) {
  TestTorrent torrent(dir_.path(), kSmallLayout, 16);
  // Makes exactly piece 1 all zeros in the expected content, so an empty file read as zeros
  // matches there. Pieces 0 and 2 expect generated bytes and must fail.
  torrent.zero(16, 16);
  torrent.open();  // creates every file empty
  std::atomic<std::uint64_t> progress{0};
  const auto have = check(torrent.ops(), progress);
  ASSERT_TRUE(have) << have.error().chain_text();
  EXPECT_EQ(bits_of(*have, 3), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(progress.load(), 41u);
}

TEST_P(CheckAllPieces, a_short_file_hashes_as_zeros_past_its_end) {
  // Enough content before it that the read buffers are reused and hold older bytes.
  TestTorrent torrent(dir_.path(), {{"a", 5 * kMiB}, {"c", kMiB}}, 64 * 1024);
  // The expected content is zero from 1000 bytes into c, which is where the file is cut below.
  // Piece 80 starts with c and mixes 1000 real bytes with zeros, and the later pieces are zeros
  // only. A stale byte in a reused buffer would break their hashes.
  torrent.zero(5 * kMiB + 1000, kMiB - 1000);
  torrent.write_files();
  fs::resize_file(torrent.path_of(1), 1000);
  torrent.open();
  std::atomic<std::uint64_t> progress{0};
  const auto have = check(torrent.ops(), progress);
  ASSERT_TRUE(have) << have.error().chain_text();
  EXPECT_EQ(bits_of(*have, torrent.lengths().total_pieces()), torrent.all_pieces(true));
}

TEST_P(CheckAllPieces, zeros_before_the_first_bytes_of_a_piece_are_hashed_as_zeros) {
  // Pieces of 16: a [0,16), padding [16,24), b [24,48), short on disk. Piece 1 is padding then b's
  // first bytes; piece 2 is b's middle, then zeros where b's file ends.
  TestTorrent torrent(dir_.path(), {{"a", 16}, {".pad/8", 8, true}, {"b", 24}}, 16);
  // Leaves b 12 real bytes, content 24 to 36. Piece 1 is then 8 zeros of padding followed by 8
  // bytes of b, and piece 2 is 4 bytes of b followed by 12 zeros. Hashing the zeros out of order
  // would fail one of them.
  torrent.zero(36, 12);
  torrent.write_files();
  fs::resize_file(torrent.path_of(2), 12);
  torrent.open();
  std::atomic<std::uint64_t> progress{0};
  const auto have = check(torrent.ops(), progress);
  ASSERT_TRUE(have) << have.error().chain_text();
  EXPECT_EQ(bits_of(*have, 3), (std::vector<bool>{true, true, true}));
}

TEST_P(CheckAllPieces, a_read_error_leaves_the_rest_of_that_file_unverified) {
  // a [0,40) b [40,80) c [80,120); pieces of 16; reads of b fail from its byte 20, inside piece 3.
  TestTorrent torrent(dir_.path(), {{"a", 40}, {"b", 40}, {"c", 40}}, 16);
  torrent.write_files();
  torrent.open();
  FailingReads failing(torrent.storage(), 1, 20);
  LogCapture log;
  std::atomic<std::uint64_t> progress{0};
  const auto have = check(torrent.ops(failing), progress);
  ASSERT_TRUE(have) << have.error().chain_text();
  // Piece 2 needs only bytes 0 to 8 of b and passes. Piece 3 needs 8 to 24 and hits the failure,
  // and piece 4 needs 24 to 40 and is given up without a read. Pieces from 5 on lie in c and are
  // checked again. The check as a whole still succeeds, because a read error only marks pieces as
  // needed.
  EXPECT_EQ(bits_of(*have, 8), (std::vector<bool>{true, true, true, false, false, true, true, true}));
  EXPECT_EQ(failing.reads_of(1), 2) << "b is read once for piece 2, once for piece 3, then never again";
  // The skipped bytes of b are counted too, so progress reaches the full length in spite of the
  // error.
  EXPECT_EQ(progress.load(), 120u);
  EXPECT_TRUE(log.has(Level::Debug, kTarget,
                      R"(error reading from file 1 ("b") at 8: failed reading chunk of size 16, read so far 0: )"
                      "disk on fire"));
  EXPECT_TRUE(log.has(Level::Trace, kTarget, "piece 3 had errors, marking as needed"));
}

TEST_P(CheckAllPieces, refuses_broken_inputs) {
  TestTorrent torrent(dir_.path(), kSmallLayout, 16);
  torrent.write_files();
  torrent.open();
  // Makes 4 pieces for files that end at byte 41, inside the third one. That piece counts as a
  // full 16 bytes here, which is why progress stands at 3 * 16 = 48 when the check gives up.
  const auto longer = *core::torrent_lengths_new(60, 16);  // more content than the files hold
  struct Case {
    const char* name;
    FileOps ops;
    std::string expected;
    std::uint64_t progress;
  };
  // Uses a subfolder of its own, so its files stay apart from the first torrent's. It is declared
  // outside the case list because the case refers to its storage.
  TestTorrent missing(dir_.path() / "m", kSmallLayout, 16);
  missing.keep_hashes(2);
  missing.write_files();
  missing.open();
  const std::vector<Case> cases = {
      {"no files", FileOps{torrent.info(), torrent.storage(), {}, torrent.lengths()}, "empty input file list", 0},
      {"files shorter than the torrent", FileOps{torrent.info(), torrent.storage(), torrent.files(), longer},
       "broken torrent metadata", 48},
      {"a piece without its hash", missing.ops(),
       "bug: either torrent info broken or we have a bug - piece index invalid", 41},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::uint64_t> progress{0};
    const auto have = check(c.ops, progress);
    ASSERT_FALSE(have);
    EXPECT_EQ(have.error().chain_text(), c.expected);
    EXPECT_EQ(progress.load(), c.progress);
  }
}

// Many more files than the process may have open: each is opened when a chunk or a piece needs it.
TEST_F(FileOpsTest, a_torrent_of_more_files_than_may_be_open_is_written_read_back_and_checked) {
  // The first run only starts the test again in a child process with the lower limit and returns.
  // The body below runs in that child.
  if (!test_support::in_descriptor_limited_child()) return test_support::rerun_with_descriptor_limit(1024);
  ASSERT_EQ(test_support::descriptor_limit(), 1024u);
  for (const std::size_t count : {2000, 100000}) {
    SCOPED_TRACE(count);
    TempDir dir(test_support::folder_for_many_files());
    std::vector<TestFile> layout;
    layout.reserve(count);
    // Sizes cycle from 1 to 7 bytes, 4 on average, so a chunk of 16384 bytes spans about 4096
    // files, four times the limit. With 2000 files the whole torrent is 7995 bytes, a single chunk
    // that touches all of them. Each folder holds at most 1000 files.
    for (std::size_t i = 0; i < count; ++i) layout.push_back({fmt::format("{}/{}", i / 1000, i), i % 7 + 1});
    TestTorrent torrent(dir.path(), layout, 2 * core::kChunkSize);
    torrent.open();
    const auto& lengths = torrent.lengths();

    for (std::uint32_t piece = 0; piece < lengths.total_pieces(); ++piece) {
      for (const auto& chunk : lengths.iter_piece_chunks(*lengths.validate_piece_index(piece))) {
        const std::string bytes = torrent.slice(torrent.piece_offset(piece) + chunk.offset, chunk.size);
        const auto written = write_chunk(torrent.ops(), kPeer, bytes_of(bytes), chunk);
        ASSERT_TRUE(written) << written.error().chain_text();
      }
    }
    // Reads only after every chunk is written, so a file shared by two chunks is compared once
    // both of its parts are in place.
    for (std::uint32_t piece = 0; piece < lengths.total_pieces(); ++piece) {
      for (const auto& chunk : lengths.iter_piece_chunks(*lengths.validate_piece_index(piece))) {
        std::string got(chunk.size, '\0');
        const auto read = read_chunk(torrent.ops(), kPeer, chunk, bytes_of(got));
        ASSERT_TRUE(read) << read.error().chain_text();
        ASSERT_EQ(got, torrent.slice(torrent.piece_offset(piece) + chunk.offset, chunk.size));
      }
    }
    std::atomic<std::uint64_t> progress{0};
    const auto have = check_all_pieces(torrent.ops(), progress);
    ASSERT_TRUE(have) << have.error().chain_text();
    EXPECT_EQ(bits_of(*have, lengths.total_pieces()), torrent.all_pieces(true));
  }
}

TEST(RunInBlockingSection, runs_the_job_on_the_blocking_pool_only_when_asked) {
  core::Runtime runtime(1, 1);
  for (const bool use_blocking_sections : {true, false}) {
    SCOPED_TRACE(use_blocking_sections);
    auto threads = asio::co_spawn(
        runtime.executor(),
        [&]() -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
          // Taken inside the coroutine, because the comparison needs the runtime's thread and not
          // the test's.
          const auto caller = std::this_thread::get_id();
          const auto job = co_await run_in_blocking_section(use_blocking_sections, runtime.blocking_executor(),
                                                            [] { return std::this_thread::get_id(); });
          bool ran = false;
          // Covers a job that returns nothing, and shows that it has finished by the time the
          // await returns.
          co_await run_in_blocking_section(use_blocking_sections, runtime.blocking_executor(), [&] { ran = true; });
          EXPECT_TRUE(ran);
          co_return std::pair{caller, job};
        },
        asio::use_future);
    // Waits for the coroutine, which captures the loop's variables by reference, and rethrows
    // anything it threw. The thread ids differ when the blocking pool was asked for and are equal
    // otherwise, as the job then runs in place.
    const auto [caller, job] = threads.get();
    EXPECT_EQ(caller != job, use_blocking_sections);
  }
}

}  // namespace
}  // namespace vezadivo
