/*
 * Checks that request paths lead to the right embedded file, that a brotli stream must decode to
 * exactly its stored length, and that MIME types follow the extension. TestTable builds small
 * tables in which a file's content is its own path, so resolved_path can compare the decoded bytes
 * with the matched path. get is tested as an exact lookup, resolve as a lookup with fallbacks that
 * ends at /index.html. The last two tests take a default-constructed table, which is the built-in
 * one, and one of them compares it with the interface folder on disk.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/asset_mime.hpp"
#include "platform/embedded_assets.hpp"

namespace orvalstream::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

std::string brotli(const std::string& plain) {
  // Room for the worst case lets one call compress everything. size goes in as that capacity and
  // comes back as the number of bytes written.
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                    plain.size(), reinterpret_cast<const std::uint8_t*>(plain.data()),
                                    &size, reinterpret_cast<std::uint8_t*>(out.data())));
  // Without this cut the unused zero bytes would stay behind the stream, and trailing bytes make
  // the table refuse a file.
  out.resize(size);
  return out;
}

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A table whose files each hold their own path as content, so a served body tells which file answered.
class TestTable {
 public:
  // Sorts first so the entries stand in path order, the same order the built-in table is checked
  // for below.
  explicit TestTable(std::vector<std::string> paths) {
    std::ranges::sort(paths);
    for (const std::string& path : paths) {
      // emplace_back on a deque leaves references to earlier elements valid. In a vector, growth
      // would move short strings, whose bytes lie inside the string object, and the views in
      // files_ would dangle.
      const std::string& stored_path = store_.emplace_back(path);
      const std::string& compressed = store_.emplace_back(brotli(path));
      files_.push_back({stored_path, compressed, path.size(), mime_type_for_path(path)});
    }
  }
  // The entries refer to strings in store_, so this TestTable must outlive the use of the table.
  [[nodiscard]] EmbeddedAssetTable table() const { return EmbeddedAssetTable(files_); }

 private:
  std::deque<std::string> store_;  // keeps the views' bytes in place
  std::vector<EmbeddedFile> files_;
};

// Built on the first call and then shared by the tests, which only read it.
const TestTable& site() {
  static const TestTable site({"/index.html", "/about.html", "/docs/index.html", "/_app/version.json",
                               "/a b.js"});
  return site;
}

// Turns a failure into text, so callers compare one string either way. Stored paths start with a
// slash, so "error: ..." cannot be mistaken for one.
std::string resolved_path(const EmbeddedAssetTable& table, std::string_view request) {
  auto served = table.resolve(request);
  if (!served) return "error: " + served.error().message();
  // Each file holds its own path: the bytes must be the matched file's.
  EXPECT_EQ(text(served->bytes), served->path);
  return std::string(served->path);
}

TEST(EmbeddedAssets, resolves_requests_with_the_fallbacks_in_order) {
  struct Case {
    std::string_view request;
    std::string_view served;
  };
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/Index.html", "/index.html"},  // case-sensitive: served by the last fallback
      {"/unknown", "/index.html"},
      {"/about.html", "/about.html"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/index.html"},  // "/docs/" + "/index.html" has two slashes: no normalisation
      {"/docs/index", "/docs/index.html"},
      {"/_app/version.json", "/_app/version.json"},
      {"/_APP/version.json", "/index.html"},
      {"//about.html", "/about.html"},
      {"/%5Fapp/version.json", "/_app/version.json"},
      {"/a%20b.js", "/a b.js"},
      {"/a b.js", "/a b.js"},
      {"/%zz", "/index.html"},
      {"/about.html%", "/index.html"},
  };
  const EmbeddedAssetTable table = site().table();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(resolved_path(table, c.request), c.served);
  }
}

TEST(EmbeddedAssets, fails_a_request_when_even_the_start_page_is_missing) {
  const TestTable without_start({"/about.html"});
  EXPECT_EQ(resolved_path(without_start.table(), "/about"), "/about.html");
  // With no /index.html the last fallback has nothing to serve, so resolve reports an error
  // instead of an empty body.
  EXPECT_FALSE(without_start.table().resolve("/"));
}

// get does no percent-decoding, adds no extension and folds no case or slashes; those belong to
// resolve.
TEST(EmbeddedAssets, get_matches_only_the_exact_stored_path) {
  const EmbeddedAssetTable table = site().table();
  for (const std::string_view path : {"index.html", "/Index.html", "/index.html/", "//index.html", "/about",
                                      "/a%20b.js", "/docs/"}) {
    SCOPED_TRACE(path);
    auto bytes = table.get(path);
    // A miss is a successful result holding an empty optional. An error in the outer result means
    // a stored file failed to decode.
    ASSERT_TRUE(bytes);
    EXPECT_FALSE(bytes->has_value());
  }
  auto bytes = table.get("/docs/index.html");
  ASSERT_TRUE(bytes && bytes->has_value());
  EXPECT_EQ(text(**bytes), "/docs/index.html");
}

TEST(EmbeddedAssets, hostile_paths_resolve_only_to_stored_files) {
  const std::string long_name(1 << 20, 'a');
  std::string climbing;
  for (int i = 0; i < 100'000; ++i) climbing += "../";
  // The s suffix keeps the bytes after an embedded zero. As a plain literal, "/about\0.html" would
  // end at "/about" and rightly resolve to /about.html, so the row would test something else.
  const std::string requests[] = {
      "/..",
      "..",
      "/../index.html",
      "/../../../../etc/passwd",
      "/%2e%2e/%2e%2e/etc/passwd",
      "/%2E%2E%2F%2E%2E%2Fetc%2Fpasswd",
      "..%2f..%2fetc%2fpasswd",
      "/docs/../about.html",
      "/etc/passwd",
      "/proc/self/environ",
      "file:///etc/passwd",
      "C:\\Windows\\win.ini",
      "/about.html%00",
      "/about.html%00.png",
      "/about\0.html"s,
      "/about.html\0"s,
      "\0"s,
      "/%00",
      "/" + long_name,
      "/" + climbing + "etc/passwd",
      std::string(100'000, '%'),
      std::string(100'000, '/'),
  };
  const EmbeddedAssetTable table = site().table();
  for (const std::string& request : requests) {
    // Some requests are up to a mebibyte long; the trace shows just their beginning.
    SCOPED_TRACE(request.substr(0, 60));
    // None of these names a stored file, so only the start page may answer.
    EXPECT_EQ(resolved_path(table, request), "/index.html");
  }
}

TEST(EmbeddedAssets, refuses_a_stream_that_does_not_decode_to_its_stored_length) {
  const std::string plain = "the start page of the interface";
  const std::string good = brotli(plain);
  struct Case {
    std::string_view name;
    std::string compressed;
    std::size_t plain_size;
    bool valid;
  };
  // The stored length must match in both directions, and the stream must end exactly where its
  // data ends. A length of zero gets no special treatment: it is refused for the start page's
  // stream and accepted for the stream of an empty file.
  const Case cases[] = {
      {"intact", good, plain.size(), true},
      {"stored length one short", good, plain.size() - 1, false},
      {"stored length one long", good, plain.size() + 1, false},
      {"stored length zero", good, 0, false},
      {"truncated stream", good.substr(0, good.size() - 1), plain.size(), false},
      {"trailing bytes", good + "x", plain.size(), false},
      {"not a stream", "\xff\xff\xff\xff", plain.size(), false},
      {"empty stream", "", 0, false},
      {"empty file", brotli(""), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EmbeddedFile file{"/index.html", c.compressed, c.plain_size, "text/html"};
    const EmbeddedAssetTable table(std::span(&file, 1));
    auto bytes = table.get("/index.html");
    EXPECT_EQ(bytes.has_value(), c.valid);
    if (bytes) {
      EXPECT_EQ(text(**bytes), c.plain_size == 0 ? "" : plain);
    }
    // The only file is the start page, so resolve has no other file to fall back on and must pass
    // the decoding failure on.
    EXPECT_EQ(table.resolve("/").has_value(), c.valid);
  }
}

TEST(EmbeddedAssets, mime_type_follows_the_extension) {
  struct Case {
    std::string_view path;
    std::string_view type;
  };
  // Only the text after the last dot of the last path segment counts, compared whole and without
  // regard to case: "/archive.tar.gz" is judged by gz, "/dir.js/file" has no extension, and
  // "/file.htmlx" is not html. Anything unknown gets application/octet-stream.
  const Case cases[] = {
      {"/index.html", "text/html"},
      {"/_app/immutable/entry/start.0p1DERPz.js", "text/javascript"},
      {"/module.mjs", "text/javascript"},
      {"/_app/immutable/assets/2.YZ_vnazA.css", "text/css"},
      {"/_app/version.json", "application/json"},
      {"/favicon.png", "image/png"},
      {"/favicon.PNG", "image/png"},
      {"/logo.svg", "image/svg+xml"},
      {"/archive.tar.gz", "application/octet-stream"},
      {"/no-extension", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
      {"/file.", "application/octet-stream"},
      {"/file.htmlx", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mime_type_for_path(c.path), c.type);
  }
}

// The table built into the program holds exactly the interface's files, each decoding to its original.
TEST(EmbeddedAssets, built_in_table_holds_the_interface_files_unchanged) {
  const fs::path root = ORVALSTREAM_UI_ROOT;
  std::vector<std::string> on_disk;
  const EmbeddedAssetTable table;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    // Stored paths are absolute with forward slashes, so the relative path is put in generic form
    // and given a leading slash.
    const std::string path = "/" + entry.path().lexically_relative(root).generic_string();
    SCOPED_TRACE(path);
    on_disk.push_back(path);
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string original{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto bytes = table.get(path);
    ASSERT_TRUE(bytes) << bytes.error().message();
    ASSERT_TRUE(bytes->has_value());
    // The file system's size does not depend on the read above, so a file that could not be opened
    // is not taken for an empty one.
    EXPECT_EQ((*bytes)->size(), fs::file_size(entry.path()));
    EXPECT_EQ(text(**bytes), original);
  }
  std::vector<std::string> stored;
  // stored is left in table order while on_disk is sorted, since directory iteration has no set
  // order. The comparison thus checks the table's order as well as extra, absent and duplicate
  // files.
  for (const EmbeddedFile& file : table.files()) stored.emplace_back(file.path);
  std::ranges::sort(on_disk);
  EXPECT_EQ(stored, on_disk);
}

TEST(EmbeddedAssets, built_in_table_answers_the_root_with_the_start_page) {
  const EmbeddedAssetTable table;
  auto start = table.get("/index.html");
  ASSERT_TRUE(start && start->has_value());
  // The last two requests name no stored file and must get the same bytes as the exact lookup.
  for (const std::string_view request : {"/", "/index.html", "/Index.html", "/no/such/file"}) {
    SCOPED_TRACE(request);
    auto served = table.resolve(request);
    ASSERT_TRUE(served) << served.error().message();
    EXPECT_EQ(served->path, "/index.html");
    EXPECT_EQ(served->mime_type, "text/html");
    EXPECT_EQ(served->bytes, **start);
  }
}

}  // namespace
}  // namespace orvalstream::platform
