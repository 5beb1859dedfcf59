// Location and control URLs: Boost.URL's strict parser and reference resolution, behind the
// leniencies and the normal form that browsers (and so gateway makers) count on.
#include "url.hpp"

#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "vezadivo_core/uri.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace vezadivo::upnp::detail {
namespace {

struct UrlWebScheme {
  std::string_view name;
  std::optional<std::uint16_t> default_port;
};

// The schemes whose URLs always have a host, where "\" means "/".
constexpr std::array<UrlWebScheme, 6> kWebSchemes{{
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
    {"ftp", 21},
    {"file", std::nullopt},
}};

const UrlWebScheme* web_scheme(std::string_view lower_scheme) {
  for (const auto& scheme : kWebSchemes) {
    if (scheme.name == lower_scheme) return &scheme;
  }
  return nullptr;
}

char url_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string url_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = url_lower_char(c);
  return out;
}

bool url_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool url_digit(char c) { return c >= '0' && c <= '9'; }
bool url_hex(char c) { return url_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Outer spaces and control bytes go, and tabs and line breaks anywhere.
std::string trim_url_input(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// The scheme the text starts with, in lower case, if it starts with one.
std::optional<std::string> leading_scheme(std::string_view text) {
  if (text.empty() || !url_alpha(text.front())) return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return url_lower(text.substr(0, i));
    if (!url_alpha(c) && !url_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

bool url_allowed_raw(char c) {
  if (url_alpha(c) || url_digit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                                      // unreserved
    case ':': case '/': case '?': case '#': case '[': case ']': case '@':        // gen-delims
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*':       // sub-delims
    case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Bytes that no URL holds raw are percent-encoded, as browsers send them; in web schemes "\"
// before the query is "/". Brackets stay raw only in the authority, where an IPv6 address needs them.
std::string escape_stray_bytes(std::string_view text, bool web) {
  enum class UrlPiece { Start, Authority, Path, Query, Fragment };
  UrlPiece part = UrlPiece::Start;
  std::string out;
  out.reserve(text.size());
  const auto escape = [&out](char c) {
    out += fmt::format("%{:02X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (web && c == '\\' && part != UrlPiece::Query && part != UrlPiece::Fragment) c = '/';
    if (part == UrlPiece::Start) {
      const bool slash_pair = c == '/' && i + 1 < text.size() && (text[i + 1] == '/' || (web && text[i + 1] == '\\'));
      if (slash_pair) {
        out += "//";
        ++i;
        part = UrlPiece::Authority;
        continue;
      }
      if (const auto colon = leading_scheme(text.substr(i)); colon && i == 0) {
        out += text.substr(0, colon->size() + 1);
        i += colon->size();
        continue;
      }
      part = UrlPiece::Path;
    }
    if (part == UrlPiece::Authority && (c == '/' || c == '?' || c == '#')) part = UrlPiece::Path;
    if (c == '?' && part == UrlPiece::Path) {
      part = UrlPiece::Query;
    } else if (c == '#' && part != UrlPiece::Fragment) {
      part = UrlPiece::Fragment;
    } else if (c == '#' || ((c == '[' || c == ']') && part != UrlPiece::Authority)) {
      escape(c);
      continue;
    }
    if (c == '%' && !(i + 2 < text.size() && url_hex(text[i + 1]) && url_hex(text[i + 2]))) {
      escape(c);
    } else if (c == '%' || url_allowed_raw(c)) {
      out += c;
    } else {
      escape(c);
    }
  }
  return out;
}

// "." and ".." segments resolved away, ".." above the root dropped (Boost.URL 1.81 keeps those).
std::string remove_dot_segments(std::string_view input) {
  std::string output;
  const auto drop_last_segment = [&output] {
    const auto slash = output.rfind('/');
    output.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../")) {
      input.remove_prefix(3);
      drop_last_segment();
    } else if (input == "/..") {
      input = "/";
      drop_last_segment();
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      const auto end = input.find('/', 1);
      output += input.substr(0, end);
      input.remove_prefix(end == std::string_view::npos ? input.size() : end);
    }
  }
  return output;
}

// Scheme and host in lower case, no default port, "/" for an empty path, no dot segments.
Result<boost::urls::url> browser_form(boost::urls::url url) {
  if (core::host_runs_into_path(url)) return fail("invalid host");
  url.normalize_scheme();
  const UrlWebScheme* web = web_scheme(url.scheme());
  if (web != nullptr && web->name != "file" && (!url.has_authority() || url.encoded_host().empty())) {
    return fail("empty host");
  }
  if (url.has_authority()) url.normalize_authority();
  // The grammar takes any run of digits; a port is 16 bits.
  if (url.has_port()) {
    std::string_view digits = url.port();
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (digits.size() > 5 || (digits.size() == 5 && digits > "65535")) return fail("invalid port number");
  }
  if (web != nullptr && url.has_port() && (url.port().empty() || url.port_number() == web->default_port)) {
    url.remove_port();
  }
  url.set_encoded_path(remove_dot_segments(url.encoded_path()));
  if (web != nullptr && url.has_authority() && url.encoded_path().empty()) url.set_encoded_path("/");
  // Decoding the host can spell one the parser reads back as a dotted quad plus path.
  const auto again = boost::urls::parse_uri(url.buffer());
  if (!again || core::host_runs_into_path(*again)) return fail("invalid host");
  return url;
}

// For a web scheme, the slashes (or backslashes) before the host are optional in browsers.
std::string with_authority_slashes(std::string_view text, std::size_t scheme_length) {
  std::string_view rest = text.substr(scheme_length + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  return fmt::format("{}://{}", text.substr(0, scheme_length), rest);
}

}  // namespace

Result<boost::urls::url> parse_absolute_url(std::string_view text) {
  std::string input = trim_url_input(text);
  const auto scheme = leading_scheme(input);
  if (!scheme) return fail("relative URL without a base");
  const UrlWebScheme* web = web_scheme(*scheme);
  if (web != nullptr && web->name != "file") input = with_authority_slashes(input, scheme->size());
  const std::string escaped = escape_stray_bytes(input, web != nullptr);
  const auto parsed = boost::urls::parse_uri(escaped);
  if (!parsed) return fail(parsed.error().message());
  return browser_form(boost::urls::url(*parsed));
}

Result<boost::urls::url> resolve_url(const boost::urls::url_view& base, std::string_view reference) {
  std::string input = trim_url_input(reference);
  const std::string base_scheme = url_lower(base.scheme());
  const bool web = web_scheme(base_scheme) != nullptr;
  if (const auto scheme = leading_scheme(input)) {
    // "http:x" under an http base is a relative reference to browsers.
    const std::string_view rest = std::string_view(input).substr(scheme->size() + 1);
    const auto slash = [](char c) { return c == '/' || c == '\\'; };
    const bool authority = rest.size() >= 2 && slash(rest[0]) && slash(rest[1]);
    if (*scheme != base_scheme || !web || authority) return parse_absolute_url(input);
    input = std::string(rest);
  }
  const std::string escaped = escape_stray_bytes(input, web);
  const auto parsed = boost::urls::parse_relative_ref(escaped);
  if (!parsed) return fail(parsed.error().message());
  if (core::host_runs_into_path(*parsed)) return fail("invalid host");
  boost::urls::url out;
  if (const auto resolved = boost::urls::resolve(base, *parsed, out); !resolved) {
    return fail(resolved.error().message());
  }
  // The fragment is always the reference's (Boost.URL 1.81 keeps the base's for an empty one).
  if (!parsed->has_fragment()) out.remove_fragment();
  return browser_form(std::move(out));
}

}  // namespace vezadivo::upnp::detail
