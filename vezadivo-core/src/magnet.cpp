// Magnet links: the browser's URL and form reading of a pasted link, and the writer.
#include "vezadivo_core/magnet.hpp"

#include "vezadivo_core/hash_id.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

namespace vezadivo::core {
namespace {

// Ranges in "so" may add at most this many indices in total; the link gives no bound.
constexpr std::uint64_t kMaxSelectedFromRanges = 1'000'000;

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// ASCII only and independent of the locale; bytes from 0x80 up match neither range, whatever the
// sign of char.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// UTF-8 decoding with replacement as browsers do it: each broken sequence, up to the byte
// that breaks it, becomes one U+FFFD and that byte is read again.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto lead = static_cast<unsigned char>(in[i]);
    if (lead < 0x80) {
      out.push_back(in[i++]);
      continue;
    }
    std::size_t need = 0;
    // Bounds for the next continuation byte. Some lead bytes narrow them for the byte right after
    // the lead.
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      // After 0xE0 a lower second byte would be an overlong form; after 0xED a higher one would
      // encode a surrogate.
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      // After 0xF0 a lower second byte would be overlong; after 0xF4 a higher one would pass
      // U+10FFFF.
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      out += kReplacementChar;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool whole = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      if (j >= in.size()) {
        whole = false;
        break;
      }
      const auto b = static_cast<unsigned char>(in[j]);
      if (b < lo || b > hi) {
        whole = false;
        break;
      }
      // The narrowed bounds hold for the first continuation byte only.
      lo = 0x80, hi = 0xBF;
    }
    if (whole) {
      out.append(in.substr(i, j - i));
    } else {
      out += kReplacementChar;
    }
    // j stands on the byte that broke the sequence, or past a whole one. So E2 82 41 gives one
    // U+FFFD and then "A".
    i = j;
  }
  return out;
}

// "%" and two hex digits become that byte; any other "%" stays as it is.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Both digits must lie inside the text, so a "%4" at the very end is copied as it is.
    if (in[i] == '%' && i + 2 < in.size() && hex_digit_value(in[i + 1]) >= 0 && hex_digit_value(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit_value(in[i + 1]) << 4 | hex_digit_value(in[i + 2])));
      // Decoded output is not scanned again: "%2541" becomes "%41", not "A".
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// Calls f on each piece of `text` between separators, empty pieces included.
template <class F>
void split(std::string_view text, char separator, F&& f) {
  while (true) {
    const auto at = text.find(separator);
    // With no separator left, npos as the count hands over the whole remainder. Empty text
    // therefore still gives one empty piece, which dotted_parts relies on.
    f(text.substr(0, at));
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + 1);
  }
}

// --- The URL checks. Only a URL's authority can make a text with a valid scheme fail, so that
// is all we look at beyond the scheme and the query. International domain names are not
// mapped: such a host can only belong to a URL we refuse anyway for its scheme.

bool is_forbidden_host_char(char c) {
  // The length is given because the list begins with a NUL, where a plain C string would end.
  static constexpr std::string_view kForbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
  return kForbidden.find(c) != std::string_view::npos;
}

// Applied after percent-decoding, so a "%" found here is either a malformed escape or a decoded
// "%25".
bool is_forbidden_domain_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_char(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// Counts 16-bit groups in piece and notes in compressed whether "::" was seen. Without "::" there
// must be exactly 8 groups, so "1::2" passes and "1:2" fails.
bool is_valid_ipv6(std::string_view s) {
  std::size_t p = 0;
  // Reading past the end gives NUL, which matches no digit, dot or colon, so lookahead needs no
  // bounds checks.
  const auto at = [&](std::size_t i) { return i < s.size() ? s[i] : '\0'; };
  int piece = 0;
  bool compressed = false;
  if (at(p) == ':') {
    if (at(p + 1) != ':') return false;
    p += 2;
    compressed = true;
    // "::" counts as a group itself, because it must stand for at least one group of zeros.
    ++piece;
  }
  while (p < s.size()) {
    if (piece == 8) return false;
    if (s[p] == ':') {
      // A second "::" would leave it open how many zeros each one stands for.
      if (compressed) return false;
      ++p;
      ++piece;
      compressed = true;
      continue;
    }
    std::size_t length = 0;
    while (length < 4 && p < s.size() && hex_digit_value(s[p]) >= 0) ++p, ++length;
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0 || piece > 6) return false;
      // The digits were just read as hex; go back and read them as decimal.
      p -= length;
      int numbers_seen = 0;
      while (p < s.size()) {
        if (numbers_seen > 0) {
          if (s[p] != '.' || numbers_seen >= 4) return false;
          ++p;
        }
        if (!is_digit(at(p))) return false;
        // -1 means no digit yet, which sets it apart from a real 0. Any digit after a 0 is a
        // leading zero and is refused.
        int value = -1;
        while (is_digit(at(p))) {
          const int digit = s[p] - '0';
          if (value == 0) return false;
          value = value < 0 ? digit : value * 10 + digit;
          if (value > 255) return false;
          ++p;
        }
        ++numbers_seen;
        // Two decimal numbers make up one 16-bit group.
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      return numbers_seen == 4 && (compressed || piece == 8);
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end promises a group that never comes. An ending "::" does not get
      // here, since its second colon is handled at the top of the loop.
      if (p == s.size()) return false;
    } else if (p < s.size()) {
      return false;
    }
    ++piece;
  }
  return compressed || piece == 8;
}

// One dotted part of an IPv4 host: decimal, "0x" hex or leading-zero octal; capped well above
// any valid value so long digit runs cannot overflow.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" has no digits left and counts as 0. "010" is octal and gives 8, while "08" is no
  // number.
  std::uint64_t value = 0;
  for (char c : s) {
    const int digit = hex_digit_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

// One trailing dot is dropped, so "1.2.3.4." has four parts. The result is never empty, which lets
// callers use back(), and its views point into domain, which must outlive them.
std::vector<std::string_view> dotted_parts(std::string_view domain) {
  std::vector<std::string_view> parts;
  split(domain, '.', [&](std::string_view part) { parts.push_back(part); });
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

bool ends_in_a_number(std::string_view domain) {
  const auto parts = dotted_parts(domain);
  const auto last = parts.back();
  if (last.empty()) return false;
  // All digits is enough even where ipv4_number refuses the part, as with "08". The host is then
  // rejected as a bad IPv4 address instead of passing as a name.
  if (std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

bool is_valid_ipv4(std::string_view domain) {
  const auto parts = dotted_parts(domain);
  if (parts.size() > 4) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto n = ipv4_number(parts[i]);
    if (!n) return false;
    const bool last = i + 1 == parts.size();
    if (!last && *n > 255) return false;
    // The last part fills all the bytes that remain: in "127.1" it may be anything below 2^24,
    // with four parts below 256. The cap in ipv4_number lies above the largest limit, 2^32, so a
    // capped value still fails.
    if (last && *n >= std::uint64_t{1} << (8 * (5 - parts.size()))) return false;
  }
  return true;
}

// The size test comes first, so a lone "[" cannot make size() - 2 wrap. The returned view refers
// to a string literal and stays valid after the call.
std::optional<std::string_view> bracketed_host_error(std::string_view host) {
  if (host.size() < 2 || host.back() != ']' || !is_valid_ipv6(host.substr(1, host.size() - 2))) {
    return "invalid IPv6 address";
  }
  return std::nullopt;
}

// Hosts of http, https, ws, wss, ftp and file URLs.
std::optional<std::string_view> domain_error(std::string_view host) {
  if (host.starts_with('[')) return bracketed_host_error(host);
  // Decoded before the checks, so an escaped "/" written as "%2F" is refused like a plain one.
  std::string domain = utf8_lossy(percent_decode(host));
  std::transform(domain.begin(), domain.end(), domain.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  if (std::any_of(domain.begin(), domain.end(), is_forbidden_domain_char)) return "invalid domain character";
  if (ends_in_a_number(domain) && !is_valid_ipv4(domain)) return "invalid IPv4 address";
  return std::nullopt;
}

// Hosts of every other scheme, magnet included.
std::optional<std::string_view> opaque_host_error(std::string_view host) {
  if (host.starts_with('[')) return bracketed_host_error(host);
  if (std::any_of(host.begin(), host.end(), is_forbidden_host_char)) return "invalid host character";
  return std::nullopt;
}

// Browsers take a backslash for a slash in file URLs and in those with the schemes of kSpecial.
bool is_slash(char c) { return c == '/' || c == '\\'; }

// Why the text after "scheme:" makes no URL, if it does not.
std::optional<std::string_view> authority_error(std::string_view scheme, std::string_view rest) {
  static constexpr std::string_view kSpecial[] = {"ftp", "http", "https", "ws", "wss"};
  if (scheme == "file") {
    if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1])) return std::nullopt;
    rest.remove_prefix(2);
    const auto host = rest.substr(0, rest.find_first_of("/\\?#"));
    const bool drive_letter = host.size() == 2 && is_alpha(host[0]) && (host[1] == ':' || host[1] == '|');
    if (host.empty() || drive_letter) return std::nullopt;
    return domain_error(host);
  }
  const bool special = std::find(std::begin(kSpecial), std::end(kSpecial), scheme) != std::end(kSpecial);
  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else {
    return std::nullopt;  // a path or an opaque path: nothing in it can fail
  }
  const auto authority = rest.substr(0, rest.find_first_of(special ? "/\\?#" : "/?#"));
  // The last "@" ends the credentials, so "a@b@host" has the host "host".
  const auto at_sign = authority.rfind('@');
  const auto host_port = at_sign == std::string_view::npos ? authority : authority.substr(at_sign + 1);
  if (at_sign != std::string_view::npos && host_port.empty()) return "empty host";
  // Finds the colon before the port while passing over those of an IPv6 address: in "[::1]:80" it
  // is the one after the bracket.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < host_port.size() && colon == std::string_view::npos; ++i) {
    if (host_port[i] == '[') in_brackets = true;
    if (host_port[i] == ']') in_brackets = false;
    if (host_port[i] == ':' && !in_brackets) colon = i;
  }
  const auto host = host_port.substr(0, colon);
  if (host.empty()) {
    if (special || colon != std::string_view::npos) return "empty host";
  } else if (auto error = special ? domain_error(host) : opaque_host_error(host)) {
    return error;
  }
  if (colon != std::string_view::npos) {
    const auto port = host_port.substr(colon + 1);
    // An empty port, as in "host:", passes both this test and the loop below.
    if (!std::all_of(port.begin(), port.end(), is_digit)) return "invalid port number";
    std::uint32_t value = 0;
    for (char c : port) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Tested after each digit, so a long run of digits cannot overflow value.
      if (value > 65535) return "invalid port number";
    }
  }
  return std::nullopt;
}

// The scheme is in lower case. The query lacks its "?" and is still encoded, since it must be
// split before it is decoded.
struct ParsedUrl {
  std::string scheme;
  std::string query;
};

// An absolute URL read the way browsers read it, reduced to the scheme and the query.
Result<ParsedUrl> parse_url(std::string_view text) {
  std::string input = utf8_lossy(text);
  const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  const auto first = std::find_if_not(input.begin(), input.end(), is_c0_or_space);
  // The backward search stops at first, so input made only of blanks gives an empty range rather
  // than crossed iterators.
  const auto last = std::find_if_not(input.rbegin(), std::make_reverse_iterator(first), is_c0_or_space).base();
  input = std::string(first, last);
  // Tabs and line breaks go from the middle too, so a link wrapped over several lines still reads
  // as one.
  std::erase_if(input, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });

  std::size_t end = 0;
  if (!input.empty() && is_alpha(input[0])) {
    end = 1;
    while (end < input.size() && (is_alpha(input[end]) || is_digit(input[end]) || input[end] == '+' ||
                                  input[end] == '-' || input[end] == '.')) {
      ++end;
    }
  }
  if (end == 0 || end == input.size() || input[end] != ':') return fail("relative URL without a base");

  ParsedUrl url;
  url.scheme = input.substr(0, end);
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  const std::string_view rest = std::string_view(input).substr(end + 1);
  if (auto error = authority_error(url.scheme, rest)) return fail(std::string(*error));
  // Whichever mark comes first decides: a "?" after "#" belongs to the fragment and starts no
  // query.
  const auto mark = rest.find_first_of("?#");
  if (mark != std::string_view::npos && rest[mark] == '?') {
    const auto fragment = rest.find('#', mark);
    url.query = rest.substr(mark + 1, fragment == std::string_view::npos ? fragment : fragment - mark - 1);
  }
  return url;
}

// One name or value of an application/x-www-form-urlencoded query.
std::string form_decode(std::string_view in) {
  // "+" must become a space before the escapes are decoded, or a "%2B" meant as a real plus would
  // turn into a space as well.
  std::string plus_as_space(in);
  std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
  return utf8_lossy(percent_decode(plus_as_space));
}

// An optional "+" and one or more ASCII digits that fit in 64 bits.
std::optional<std::uint64_t> parse_index(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), is_digit)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A number too large for 64 bits is reported through ec and gives no value.
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

// Unusable items are skipped: a file selection is a hint, not a reason to refuse a link.
void add_selection(std::string_view value, std::vector<std::uint64_t>& files) {
  // "1,x,3-5" adds 1, 3, 4 and 5; "x" and a reversed range such as "5-3" add nothing.
  split(value, ',', [&](std::string_view item) {
    const auto dash = item.find('-');
    if (dash == std::string_view::npos) {
      if (auto index = parse_index(item)) files.push_back(*index);
      return;
    }
    const auto from = parse_index(item.substr(0, dash));
    const auto to = parse_index(item.substr(dash + 1));
    if (!from || !to || *from > *to) return;
    // A range that would take the list past the bound is skipped whole, like any unusable item.
    const std::uint64_t room = kMaxSelectedFromRanges - std::min<std::uint64_t>(files.size(), kMaxSelectedFromRanges);
    // Compares the difference, not the count, because *to - *from + 1 wraps to 0 for the full
    // 64-bit range. With room for 2, "0-1" fits and "0-2" is skipped.
    if (*to - *from >= room) return;
    // Leaves on equality: a condition of index <= *to would never fail when *to is the largest
    // 64-bit value.
    for (std::uint64_t index = *from;; ++index) {
      files.push_back(index);
      if (index == *to) break;
    }
  });
}

// Percent-encodes what reading the link back would otherwise change or split.
void append_tracker(std::string& out, std::string_view tracker) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (char c : tracker) {
    const auto u = static_cast<unsigned char>(c);
    // A bare "&" would start a new pair, "#" would end the query, "+" would read as a space and
    // "%" could begin an escape. "=" may stay, since the reader splits a pair at its first one
    // only.
    if (u <= 0x20 || u >= 0x7F || c == '%' || c == '&' || c == '#' || c == '+') {
      out += '%';
      out += kDigits[u >> 4];
      out += kDigits[u & 15];
    } else {
      out += c;
    }
  }
}

}  // namespace

// Takes a bare 40-character v1 hash or a magnet URL. Text of 40 characters that is no hash falls
// through to the URL reading. One bad xt refuses the whole link even if another is good, and a
// later xt of the same kind replaces the earlier one.
Result<MagnetLink> parse_magnet_link(std::string_view text) {
  if (text.size() == 40) {
    if (auto id = hash_id20_from_str(text)) {
      MagnetLink link;
      link.info_hash_v1 = *id;
      return link;
    }
  }
  auto url = parse_url(text);
  if (!url) return fail(std::move(url.error()).context("magnet link must be a valid URL"));
  if (url->scheme != "magnet") return fail("expected scheme magnet");

  MagnetLink link;
  std::vector<std::uint64_t> selected;
  std::vector<std::pair<std::string, std::string>> pairs;
  // Split first and decoded afterwards, so an escaped "&" or "=" inside a value does not break it
  // up.
  split(url->query, '&', [&](std::string_view pair) {
    if (pair.empty()) return;
    const auto eq = pair.find('=');
    pairs.emplace_back(form_decode(pair.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1)));
  });
  for (auto& [name, value] : pairs) {
    const std::string_view v = value;
    if (name == "xt") {
      if (v.starts_with("urn:btih:")) {
        auto id = hash_id20_from_str(v.substr(9));
        if (!id) return fail(std::move(id.error()));
        link.info_hash_v1 = *id;
      } else if (v.starts_with("urn:btmh:1220")) {
        auto id = hash_id32_from_str(v.substr(13));
        if (!id) return fail(std::move(id.error()));
        link.info_hash_v2 = *id;
      } else {
        return fail("expected xt to start with btih or btmh");
      }
    } else if (name == "tr") {
      link.trackers.push_back(std::move(value));
    } else if (name == "dn") {
      // An empty dn does not wipe out a name given earlier.
      if (!value.empty()) link.name = std::move(value);
    } else if (name == "so") {
      // Several so parameters add up in one list, which also shares one bound on ranges.
      add_selection(v, selected);
    }
  }
  if (!link.info_hash_v1 && !link.info_hash_v2) return fail("did not find infohash");
  // Left unset when no item was usable, so a selection from this parser is never an empty list.
  if (!selected.empty()) link.selected_files = std::move(selected);
  return link;
}

std::string format_magnet_link(const MagnetLink& link) {
  std::string out = "magnet:";
  // "?" goes before the first part written and "&" before each later one, whichever parts the link
  // has.
  char separator = '?';
  const auto begin_part = [&](std::string_view head) {
    out += separator;
    out += head;
    separator = '&';
  };
  if (link.info_hash_v1) {
    begin_part("xt=urn:btih:");
    out += hash_id_hex(*link.info_hash_v1);
  }
  if (link.info_hash_v2) {
    begin_part("xt=urn:btmh:1220");
    out += hash_id_hex(*link.info_hash_v2);
  }
  for (const auto& tracker : link.trackers) {
    begin_part("tr=");
    append_tracker(out, tracker);
  }
  if (link.selected_files && !link.selected_files->empty()) {
    begin_part("so=");
    // Indices are written one by one, so a selection read from "3-5" comes out as "3,4,5".
    out += fmt::format("{}", fmt::join(*link.selected_files, ","));
  }
  return out;
}

std::optional<std::vector<std::uint64_t>> magnet_selected_files(const MagnetLink& link) {
  return link.selected_files;
}

}  // namespace vezadivo::core
