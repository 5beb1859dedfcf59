// Build-time tool: compresses the web interface's files with Brotli and writes the C++ source that
// holds them as the program's embedded asset table.
// Usage: asset_table_generator OUTPUT.cpp ROOT FILE...   (each FILE inside ROOT)
#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/asset_mime.hpp"

namespace {

namespace fs = std::filesystem;

// One file on its way into the table: its path below the root with a leading slash, its Brotli
// stream, and its size before compression.
struct Entry {
  std::string path;
  std::string compressed;
  std::size_t plain_size;
};

bool read_file(const fs::path& file, std::string& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Compresses in one call into a buffer of the library's upper bound, then cuts it to length.
// `size` is the capacity on the way in and the number of bytes written on the way out.
bool compress(const std::string& plain, std::string& out) {
  out.resize(BrotliEncoderMaxCompressedSize(plain.size()));
  std::size_t size = out.size();
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                            reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                            reinterpret_cast<std::uint8_t*>(out.data())) == BROTLI_FALSE) {
    return false;
  }
  out.resize(size);
  return true;
}

// Chunked string literals: compiles in a fraction of the time an initializer list of numbers takes.
// Octal escapes always have three digits, so a digit after one can never extend it.
void write_literal(std::ostream& out, const std::string& bytes) {
  // A soft limit: a line of 99 characters can still take a four-character escape and reach 103
  // before it is closed.
  constexpr std::size_t kLineWidth = 100;
  std::string line = "\"";
  for (const char ch : bytes) {
    const auto byte = static_cast<unsigned char>(ch);
    // A quote or backslash would end or change the literal, and a '?' could begin a trigraph.
    if (byte >= 0x20 && byte < 0x7f && ch != '"' && ch != '\\' && ch != '?') {
      line += ch;
    } else {
      // Two, three and three bits give the digits: 0xe9 splits into 3, 5 and 1 and is written as
      // \351.
      const char escape[] = {'\\', static_cast<char>('0' + (byte >> 6)), static_cast<char>('0' + ((byte >> 3) & 7)),
                             static_cast<char>('0' + (byte & 7))};
      line.append(escape, sizeof escape);
    }
    if (line.size() >= kLineWidth) {
      out << "    " << line << "\"\n";
      line = "\"";
    }
  }
  // Written even when nothing is left, so that empty input still yields a valid literal. There is
  // no newline, so the caller can put a semicolon or comma after it.
  out << "    " << line << "\"";
}

// Paths become C++ literals too: escape them the same way.
std::string quoted(const std::string& text) {
  std::ostringstream out;
  write_literal(out, text);
  std::string s = out.str();
  // Drops the indent before the first quote. A path long enough to wrap stays valid, because
  // adjacent literals are joined.
  return s.substr(s.find('"'));
}

}  // namespace

// Builds the whole source in memory before it opens the output, so a bad input leaves an existing
// output file untouched. Returns 2 for wrong usage and 1 for any failure reported below.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUTPUT.cpp ROOT FILE...\n", argv[0]);
    return 2;
  }
  const fs::path output = argv[1];
  const fs::path root = fs::weakly_canonical(argv[2]);

  std::vector<Entry> entries;
  for (int i = 3; i < argc; ++i) {
    const fs::path file = fs::weakly_canonical(argv[i]);
    const fs::path relative = file.lexically_relative(root);
    // With the root /ui, /ui/js/a.js becomes "js/a.js" and is stored as "/js/a.js", while
    // /tmp/a.js becomes "../tmp/a.js" and is refused.
    if (relative.empty() || *relative.begin() == "..") {
      std::fprintf(stderr, "%s is not inside %s\n", file.c_str(), root.c_str());
      return 1;
    }
    Entry entry{"/" + relative.generic_string(), {}, 0};
    std::string plain;
    if (!read_file(file, plain)) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 1;
    }
    entry.plain_size = plain.size();
    if (!compress(plain, entry.compressed)) {
      std::fprintf(stderr, "cannot compress %s\n", file.c_str());
      return 1;
    }
    entries.push_back(std::move(entry));
  }
  if (entries.empty()) {
    std::fprintf(stderr, "no files to embed\n");
    return 1;
  }
  // The table is searched by path in byte order.
  std::ranges::sort(entries, {}, &Entry::path);
  // After the sort equal paths are neighbours, so one pass over adjacent pairs finds every
  // duplicate.
  if (std::ranges::adjacent_find(entries, {}, &Entry::path) != entries.end()) {
    std::fprintf(stderr, "a path is given twice\n");
    return 1;
  }

  std::ostringstream out;
  out << "// Generated at build time from the web interface's files; not to be edited.\n"
         "#include \"platform/embedded_assets.hpp\"\n\n"
         "namespace orvalstream::platform::detail {\n"
         "namespace {\n\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "constexpr char kEmbeddedFile" << i << "[] =\n";
    write_literal(out, entries[i].compressed);
    out << ";\n\n";
  }
  out << "constexpr EmbeddedFile kEmbeddedFiles[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    // The length is spelled out because the data may contain zero bytes and the array ends with
    // one more, the literal's terminator.
    out << "    {" << quoted(e.path) << ", {kEmbeddedFile" << i << ", " << e.compressed.size() << "}, "
        << e.plain_size << ", \"" << orvalstream::platform::mime_type_for_path(e.path) << "\"},\n";
  }
  out << "};\n\n"
         "}  // namespace\n\n"
         "std::span<const EmbeddedFile> built_in_files() { return kEmbeddedFiles; }\n\n"
         "}  // namespace orvalstream::platform::detail\n";

  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  file << out.str();
  // Closing flushes what is still buffered, so a full disk shows in the check that follows.
  file.close();
  if (!file) {
    std::fprintf(stderr, "cannot write %s\n", output.c_str());
    return 1;
  }
  return 0;
}
