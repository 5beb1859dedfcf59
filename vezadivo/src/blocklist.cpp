// The IP blocklist: line parsing, the query structure and the streaming load (file or HTTP, plain or
// gzip) with caps on every size that comes from outside.
#include "vezadivo/blocklist.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "vezadivo_core/http_client.hpp"
#include "vezadivo_core/log.hpp"

namespace vezadivo {

namespace asio = boost::asio;

using core::Level;
namespace {

// Turns a blocklist from a file or HTTP URL into a structure that tells whether an address is
// blocked. Bytes pass in chunks through Decoder, which inflates gzip or hands plain text on, then
// through LineReader, which joins lines split between chunks and gives each to
// parse_blocklist_line. The entries become sorted keys in IpBlocklist, where a lookup is a binary
// search. Decoder needs one call of first, then feed for later chunks, then finish. A malformed
// range only loses its line, while invalid UTF-8, corrupt gzip or too much text fails the whole
// load.
constexpr std::size_t kReadBufferBytes = 8192;

IpBlocklist::Key key_of(const asio::ip::address& ip) {
  IpBlocklist::Key key{};
  if (ip.is_v4()) {
    const auto bytes = ip.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), key.begin() + 1);
  } else {
    key[0] = 1;
    const auto bytes = ip.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), key.begin() + 1);
  }
  return key;
}

// ASCII blanks only, whatever the locale; bytes of multi-byte UTF-8 characters never match.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<asio::ip::address> parse_address(std::string_view text) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return ip;
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07u;
    } else {
      return false;
    }
    // The lead byte and its extra bytes must all be present. With 2 bytes left and extra = 2, 2 <=
    // 2 rejects the cut-off character before the loop reads past the end.
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 gives 0x03, then 0xC0 | 0x29 = 0xE9.
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // Overlong forms, surrogates and values past the last code point.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // kMin is indexed by the number of extra bytes. C0 80 decodes to 0, below the two-byte minimum
    // 0x80, so it is refused.
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Splits decoded text into lines and parses each; only entries are kept, plus one partial line.
class LineReader {
 public:
  explicit LineReader(std::size_t max_text_bytes) : max_text_bytes_(max_text_bytes) {}

  // Takes text cut at any point. The tail without a line feed waits in partial_ for the next call,
  // so a line or a UTF-8 character split between two chunks is judged only once it is whole.
  Result<void> feed(std::string_view text) {
    // total_ never exceeds the cap, so the subtraction cannot wrap, whereas adding first could
    // overflow. The check comes before any append, which bounds partial_ as well.
    if (text.size() > max_text_bytes_ - total_) {
      return std::unexpected(Error(fmt::format("blocklist text longer than {} bytes", max_text_bytes_)));
    }
    total_ += text.size();
    while (!text.empty()) {
      const auto lf = text.find('\n');
      if (lf == std::string_view::npos) {
        partial_.append(text);
        break;
      }
      partial_.append(text.substr(0, lf));
      text.remove_prefix(lf + 1);
      if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
      if (auto done = line(partial_); !done) return done;
      partial_.clear();
    }
    return {};
  }

  // The last line may lack a line feed and would be lost if it were not parsed here. Consumes the
  // reader, as the entries are moved out.
  Result<std::vector<BlocklistEntry>> finish() && {
    if (!partial_.empty()) {
      if (auto done = line(partial_); !done) return std::unexpected(std::move(done.error()));
    }
    return std::move(entries_);
  }

 private:
  // Comment lines are checked for UTF-8 too, since the check precedes parsing. A line that yields
  // no entry is still a success.
  Result<void> line(std::string_view text) {
    if (!valid_utf8(text)) return std::unexpected(Error("stream did not contain valid UTF-8"));
    if (auto entry = parse_blocklist_line(text)) entries_.push_back(std::move(*entry));
    return {};
  }

  std::size_t max_text_bytes_;
  std::size_t total_ = 0;
  std::string partial_;
  std::vector<BlocklistEntry> entries_;
};

// Plain bytes pass through; gzip is inflated into a fixed buffer, so a bomb hits the text cap.
class Decoder {
 public:
  explicit Decoder(std::size_t max_text_bytes) : lines_(max_text_bytes) {}
  ~Decoder() {
    if (gzip_) inflateEnd(&z_);
  }
  // Zlib's internal state refers back to its z_stream, and a copy would also release that state
  // twice.
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The first buffer fill decides the compression.
  Result<void> first(std::string_view chunk) {
    if (chunk.size() < 2) {
      return std::unexpected(Error("Content too short: not enough data to determine compression"));
    }
    if (static_cast<unsigned char>(chunk[0]) == 0x1F && static_cast<unsigned char>(chunk[1]) == 0x8B) {
      VEZADIVO_EVENT(core::Span(), Level::Trace, kBlocklistTarget, "Detected Gzip file, decompressing...");
      // Null allocator fields make zlib use its default allocator; inflateInit2 reads them, so
      // they must be set before the call.
      std::memset(&z_, 0, sizeof z_);
      // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of a zlib
      // wrapper.
      if (inflateInit2(&z_, 15 + 16) != Z_OK) return std::unexpected(Error("cannot start the gzip decoder"));
      // Set only after a successful start, because the destructor calls inflateEnd whenever this
      // is true.
      gzip_ = true;
    } else {
      VEZADIVO_EVENT(core::Span(), Level::Trace, kBlocklistTarget, "Plain text file detected.");
    }
    // The two bytes examined above belong to the data: inflate needs the header, and plain text
    // would lose its first characters.
    return feed(chunk);
  }

  Result<void> feed(std::string_view chunk) {
    if (!gzip_) return lines_.feed(chunk);
    if (ended_) return {};
    // The cast only satisfies zlib's non-const input pointer; inflate does not write to the input.
    // The pointer is set anew on each call, so the chunk need not outlive it.
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    z_.avail_in = static_cast<uInt>(chunk.size());
    // One input chunk can expand to many output buffers, so inflate runs until the input is used
    // up or the stream ends.
    while (z_.avail_in > 0 && !ended_) {
      std::array<char, kReadBufferBytes> out{};
      z_.next_out = reinterpret_cast<Bytef*>(out.data());
      z_.avail_out = static_cast<uInt>(out.size());
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return std::unexpected(Error(fmt::format("corrupt deflate stream: {}", z_.msg ? z_.msg : "unknown")));
      }
      const std::size_t produced = out.size() - z_.avail_out;
      if (auto done = lines_.feed(std::string_view(out.data(), produced)); !done) return done;
      // Without progress another round would do the same again, so the loop must end here.
      if (rc == Z_BUF_ERROR && produced == 0) break;
    }
    return {};
  }

  Result<std::vector<BlocklistEntry>> finish() && {
    // Input that stops before the end marker is an error, so a truncated download never passes as
    // a shorter list.
    if (gzip_ && !ended_) return std::unexpected(Error("unexpected end of gzip stream"));
    return std::move(lines_).finish();
  }

 private:
  LineReader lines_;
  z_stream z_{};
  bool gzip_ = false;
  bool ended_ = false;
};

Result<std::vector<BlocklistEntry>> read_chunks(std::string_view bytes, std::size_t max_text_bytes) {
  Decoder decoder(max_text_bytes);
  // An empty input gives an empty head, which first refuses as too short.
  const auto head = bytes.substr(0, kReadBufferBytes);
  if (auto done = decoder.first(head); !done) return std::unexpected(std::move(done.error()));
  bytes.remove_prefix(head.size());
  while (!bytes.empty()) {
    const auto chunk = bytes.substr(0, kReadBufferBytes);
    if (auto done = decoder.feed(chunk); !done) return std::unexpected(std::move(done.error()));
    bytes.remove_prefix(chunk.size());
  }
  return std::move(decoder).finish();
}

struct FileCloser {
  // unique_ptr does not call its deleter for null, so a failed fopen never reaches fclose.
  void operator()(std::FILE* f) const { std::fclose(f); }
};

Error errno_error(int err) { return Error(std::generic_category().message(err)); }

Result<std::vector<BlocklistEntry>> read_file(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected(errno_error(errno));
  Decoder decoder(kMaxBlocklistTextBytes);
  std::array<char, kReadBufferBytes> buffer{};
  bool first = true;
  for (;;) {
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
    // A short read means either end of file or a failure, and only ferror tells them apart.
    if (got < buffer.size() && std::ferror(file.get())) return std::unexpected(errno_error(errno));
    const std::string_view chunk(buffer.data(), got);
    // An empty first read still goes to first, so an empty file is an error. A 16384-byte file
    // gives two full reads and then an empty one, which is skipped.
    auto done = first ? decoder.first(chunk) : (got == 0 ? Result<void>{} : decoder.feed(chunk));
    if (!done) return std::unexpected(std::move(done.error()));
    first = false;
    if (got < buffer.size()) break;
  }
  return std::move(decoder).finish();
}

// Only local paths: a host other than localhost would name a network share, which POSIX lacks.
std::optional<std::string> file_url_path(const boost::urls::url_view& url) {
  const auto host = url.encoded_host();
  if (!host.empty() && host != "localhost") return std::nullopt;
  std::string path = url.path();
  // path() is percent-decoded, so %00 could put a NUL in it, and fopen would then open the shorter
  // name before it.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

// Expects a result that holds entries; callers return on error first. The count is logged before
// the move empties the vector.
IpBlocklist finished(Result<std::vector<BlocklistEntry>>& entries) {
  VEZADIVO_EVENT(core::Span(), Level::Info, kBlocklistTarget, "Finished loading blocklist",
                 core::field("ip_entry_count", entries->size()));
  return IpBlocklist(std::move(*entries));
}

}  // namespace

// Sorts the ranges by start and stores beside each start the highest end seen so far. Overlapping
// and duplicate ranges need no merging, and a range that ends below its start matches nothing.
IpBlocklist::IpBlocklist(std::vector<BlocklistEntry> entries) {
  std::vector<std::pair<Key, Key>> keyed;
  keyed.reserve(entries.size());
  for (const auto& e : entries) keyed.emplace_back(key_of(e.start), key_of(e.end));
  std::ranges::sort(keyed);
  starts_.reserve(keyed.size());
  max_end_.reserve(keyed.size());
  for (const auto& [start, end] : keyed) {
    starts_.push_back(start);
    max_end_.push_back(max_end_.empty() ? end : std::max(max_end_.back(), end));
  }
}

bool IpBlocklist::contains_key(const Key& key) const {
  // Every entry up to the last start <= key starts low enough; one of them must also end high enough.
  const auto it = std::ranges::upper_bound(starts_, key);
  if (it == starts_.begin()) return false;
  // With ranges .0-.255 and .5-.6 of 10.0.0.x, a query for .100 lands after start .5, whose own
  // end is too low, but the running maximum .255 shows that an earlier range covers it.
  return max_end_[static_cast<std::size_t>(it - starts_.begin()) - 1] >= key;
}

bool IpBlocklist::contains(const asio::ip::address& ip) const {
  if (starts_.empty()) return false;
  if (contains_key(key_of(ip))) return true;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return contains_key(key_of(asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6())));
  }
  return false;
}

std::optional<BlocklistEntry> parse_blocklist_line(std::string_view line) {
  line = trim(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  // An IPv4 range holds six dots and no ":", so the description may hold ":"; IPv6 ranges are the reverse.
  const auto dots = std::ranges::count(line, '.');
  const auto colon = dots >= 6 ? line.rfind(':') : line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto range = line.substr(colon + 1);
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto start = parse_address(trim(range.substr(0, dash)));
  auto end = parse_address(trim(range.substr(dash + 1)));
  if (start && end) return BlocklistEntry{*start, *end};
  VEZADIVO_EVENT(core::Span(), Level::Debug, kBlocklistTarget, "Could not be parsed",
                 core::field("rulen_name", line.substr(0, colon + 1)));
  return std::nullopt;
}

bool blocklist_contains(const IpBlocklist& blocklist, const asio::ip::address& ip) { return blocklist.contains(ip); }

Result<std::vector<BlocklistEntry>> read_blocklist_bytes(std::string_view bytes, std::size_t max_text_bytes) {
  return read_chunks(bytes, max_text_bytes);
}

asio::awaitable<Result<IpBlocklist>> load_blocklist(std::string source) {
  auto parsed = boost::urls::parse_uri(source);
  if (!parsed) co_return std::unexpected(Error(parsed.error().message()).context("Failed to parse URL"));
  // The view points into source, which therefore has to stay alive and unchanged in the coroutine
  // frame while url is used.
  const boost::urls::url_view url = *parsed;

  if (url.scheme_id() == boost::urls::scheme::file) {
    auto path = file_url_path(url);
    if (!path) co_return std::unexpected(Error("failed to convert file URL to path"));
    auto entries = read_file(*path);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    co_return finished(entries);
  }

  // A client of its own with default options: the session's proxy does not apply here.
  auto client = core::make_http_client();
  if (!client) co_return std::unexpected(std::move(client.error()).context("Failed to send request for blocklist"));
  core::HttpRequest request;
  request.url = source;
  // Limits the body as received; the text cap passed to read_chunks limits what it may inflate to.
  request.max_body_bytes = kMaxBlocklistDownloadBytes;
  request.connect_timeout = std::chrono::seconds(10);
  request.total_timeout = std::chrono::seconds(120);
  request.use_proxy = false;
  auto response = co_await (*client)->request(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()).context("Failed to send request for blocklist"));
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(Error(fmt::format("Failed to fetch blocklist: HTTP {}",
                                                fmt::format("{} {}", response->status, core::http_reason_phrase(response->status)))));
  }
  auto entries = read_chunks(response->body, kMaxBlocklistTextBytes);
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  co_return finished(entries);
}

}  // namespace vezadivo
