// The full initial check over a 1 GiB two-file torrent already in the page cache, beside what
// `openssl speed` gets out of SHA-1 on one core. Not run by CI.
#include <benchmark/benchmark.h>

#include <boost/asio/thread_pool.hpp>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "vezadivo/file_ops.hpp"
#include "vezadivo/storage/filesystem/fs.hpp"
#include "vezadivo_sha1/sha1.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vezadivo;

// An unsigned 64-bit constant, so the products below are computed in 64 bits.
constexpr std::uint64_t kMiB = 1 << 20;
// The two lengths add up to exactly 1 GiB, while the odd 12345 bytes put the file boundary inside
// a piece for every piece length: 12345 bytes into piece 2400 at 256 KiB, 8 MiB + 12345 into piece
// 37 at 16 MiB. One piece per layout therefore has to be read from both files.
constexpr std::uint64_t kFileLengths[] = {600 * kMiB + 12345, 424 * kMiB - 12345};
constexpr std::uint32_t kPieceLengths[] = {256 * 1024, 1024 * 1024, 16 * 1024 * 1024};
constexpr std::size_t kPoolThreads = 4;

struct Fixture {
  fs::path folder;
  std::vector<core::FileDetails> files;
  std::uint64_t total = 0;
  // Each SHA-1 digest takes 20 raw bytes, so the 64 pieces of 16 MiB give a string of 1280 bytes.
  std::map<std::uint32_t, std::string> pieces;  // piece length -> concatenated hashes
};

// Set by main before the benchmarks run; both the benchmark body and the reporter dereference it
// unchecked.
Fixture* g_fixture = nullptr;
// Keyed by the label the benchmark sets, which tells pooled from alone and one piece length from
// another.
std::map<std::string, double> g_best_mb_per_s;

// One running piece digest per piece length, fed as the content is generated.
struct PieceHasher {
  explicit PieceHasher(std::uint32_t length) : piece_length(length) {}

  std::uint32_t piece_length;
  // Bytes fed into the open piece; below piece_length whenever feed returns, since a full piece is
  // closed at once.
  std::uint64_t in_piece = 0;
  // Optional because finishing consumes the digester; finish() then builds a new one in place for
  // the next piece.
  std::optional<sha1::Sha1Digester> digester{std::in_place};
  std::string hashes;

  // Cuts the input at piece boundaries, wherever the caller's blocks end. After the 12345-byte
  // tail of the first file, a 256 KiB hasher takes only 249799 bytes of the next block before it
  // closes the piece.
  void feed(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, piece_length - in_piece));
      digester->update(std::span(data, n));
      in_piece += n;
      data += n;
      size -= n;
      if (in_piece == piece_length) finish();
    }
  }
  void finish() {
    // Keeps the closing call in make_fixture from adding the digest of an empty piece when the
    // total is a multiple of the piece length, as it is here.
    if (in_piece == 0) return;
    const auto digest = std::move(*digester).finish();
    hashes.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    digester.emplace();
    in_piece = 0;
  }
};

Fixture* make_fixture() {
  auto* fixture = new Fixture;
  // mkdtemp replaces the six X characters in this string's own buffer, so the string must be
  // writable and is the real folder name afterwards.
  std::string name = (fs::temp_directory_path() / "vezadivo-check-bench-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  fixture->folder = name;

  std::vector<PieceHasher> hashers;
  for (const auto length : kPieceLengths) hashers.emplace_back(length);
  std::vector<std::uint8_t> block(4 * kMiB);
  // A fixed non-zero seed gives the same content on each run; xorshift would stay at zero forever
  // if started there.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < std::size(kFileLengths); ++i) {
    core::FileDetails details;
    details.relative_filename = "payload-" + std::to_string(i) + ".bin";
    details.length = kFileLengths[i];
    details.offset = offset;
    fixture->files.push_back(details);
    std::ofstream out(fixture->folder / details.relative_filename, std::ios::binary);
    for (std::uint64_t left = kFileLengths[i]; left > 0;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      // Fills whole 8-byte words only. A tail keeps bytes of the previous block: 12345 is 1543
      // words and one byte. That does no harm, as the same buffer is both written and hashed.
      for (std::size_t j = 0; j + 8 <= n; j += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(block.data() + j, &x, 8);
      }
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      // The hashers carry on across the file boundary, because pieces run over the files as one
      // continuous stream.
      for (auto& hasher : hashers) hasher.feed(block.data(), n);
      left -= n;
    }
    offset += kFileLengths[i];
  }
  fixture->total = offset;
  for (auto& hasher : hashers) {
    hasher.finish();
    fixture->pieces[hasher.piece_length] = std::move(hasher.hashes);
  }

  // Warm the page cache: every byte read once more.
  for (const auto& file : fixture->files) {
    std::ifstream in(fixture->folder / file.relative_filename, std::ios::binary);
    // The last, short read ends the loop but has still fetched its bytes, so the file's tail is
    // warmed too.
    while (in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size()))) {
    }
  }
  return fixture;
}

void BM_check_all_pieces(benchmark::State& state) {
  const auto piece_length = static_cast<std::uint32_t>(state.range(0));
  const bool pooled = state.range(1) != 0;
  const Fixture& fixture = *g_fixture;
  const auto lengths = *core::torrent_lengths_new(fixture.total, piece_length);
  core::TorrentMetaV1Info info;
  info.pieces = fixture.pieces.at(piece_length);
  info.piece_length = piece_length;
  auto storage = FilesystemStorageFactory().create_filesystem_backend({fixture.folder, true}, fixture.files);
  if (!storage) {
    state.SkipWithError(storage.error().chain_text().c_str());
    return;
  }
  const FileOps ops{info, **storage, fixture.files, lengths};
  boost::asio::thread_pool pool(kPoolThreads);
  // Left empty for the "alone" runs. The pool itself exists in both modes; only the executor
  // passed to the check differs.
  std::optional<boost::asio::thread_pool::executor_type> hash_pool;
  if (pooled) hash_pool = pool.get_executor();

  for (auto _ : state) {
    // New for each iteration, so that it can be compared with the total of a single pass.
    std::atomic<std::uint64_t> progress{0};
    const auto have = check_all_pieces(ops, progress, hash_pool);
    // A fast but wrong check must not count as a result: every piece has to verify and the
    // progress has to reach the full byte count.
    if (!have || have->count_ones() != lengths.total_pieces() || progress.load() != fixture.total) {
      state.SkipWithError("the check did not verify every piece");
      return;
    }
    benchmark::DoNotOptimize(have->bytes().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture.total));
  // The label is also the key of g_best_mb_per_s and the text of the final summary, so it must
  // differ between configurations.
  state.SetLabel(std::string(pooled ? "pooled" : "alone") + ", pieces of " + std::to_string(piece_length / 1024) +
                 " KiB");
}

// Best rate per benchmark, from the reporter's runs.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Failed runs have no valid time, and aggregates such as a mean are not measurements of
      // their own.
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      // The accumulated time covers all iterations of the run, so it is divided down to one pass
      // over the torrent. At 0.5 s a pass the rate is about 2147 MB/s.
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      const double mb_per_s = static_cast<double>(g_fixture->total) / seconds / 1e6;
      // A new key starts at 0, so the first rate always replaces it.
      auto& best = g_best_mb_per_s[run.report_label];
      best = std::max(best, mb_per_s);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// openssl's SHA-1 rate for 16 KiB blocks on one core, in MB/s (10^6 bytes), or 0 when unknown.
double openssl_sha1_16k() {
  FILE* pipe = ::popen("openssl speed -evp sha1 -bytes 16384 -seconds 3 2>/dev/null", "r");
  if (pipe == nullptr) return 0;
  std::string output;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) output += line;
  ::pclose(pipe);
  // The table's last line: "sha1   1745212.76k" (thousands of bytes per second).
  std::istringstream lines(output);
  double value = 0;
  for (std::string text; std::getline(lines, text);) {
    std::istringstream words(text);
    std::string first;
    std::string figure;
    // Only the result row starts with the word "sha1" and has a figure ending in k; other lines
    // fall through and leave the value at 0.
    if (words >> first >> figure && first == "sha1" && !figure.empty() && figure.back() == 'k') {
      // Thousands of bytes to millions: 1745212.76k becomes about 1745.21 MB/s.
      value = std::stod(figure.substr(0, figure.size() - 1)) / 1000.0;
    }
  }
  return value;
}

}  // namespace

// Three piece lengths, each without and with the pool, make six configurations. Real time is used
// because work done on pool threads would not show in the calling thread's CPU time.
BENCHMARK(BM_check_all_pieces)
    ->ArgsProduct({{std::begin(kPieceLengths), std::end(kPieceLengths)}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Arguments are parsed before the fixture is made, so a mistyped flag ends the program without
// generating a gigabyte. openssl is measured after the benchmarks, so the two never compete for
// the processor.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (auto limit = vezadivo::raise_open_file_limit(); !limit) {
    std::fprintf(stderr, "warning: %s\n", limit.error().chain_text().c_str());
  }
  std::fprintf(stderr, "generating a 1 GiB two-file torrent...\n");
  g_fixture = make_fixture();

  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::fprintf(stderr, "measuring openssl speed -evp sha1 -bytes 16384 -seconds 3...\n");
  const double openssl = openssl_sha1_16k();
  std::printf("\nopenssl SHA-1, 16 KiB blocks, one core: %.0f MB/s\n", openssl);
  for (const auto& [label, mb_per_s] : g_best_mb_per_s) {
    if (openssl > 0) {
      std::printf("check_all_pieces (%s): %.0f MB/s = %.0f%% of openssl\n", label.c_str(), mb_per_s,
                  100.0 * mb_per_s / openssl);
    } else {
      std::printf("check_all_pieces (%s): %.0f MB/s (openssl figure unavailable)\n", label.c_str(), mb_per_s);
    }
  }
  // With an error code, a failed removal does not throw and the exit status stays 0.
  std::error_code ec;
  fs::remove_all(g_fixture->folder, ec);
  return 0;
}
