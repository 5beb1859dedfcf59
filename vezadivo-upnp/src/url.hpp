// URLs as gateways hand them to us: absolute location URLs and control URLs made absolute against
// their description's location, read the way a web browser reads them.
#pragma once

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <string_view>

#include "vezadivo_core/error.hpp"

namespace vezadivo::upnp::detail {

// An absolute URL: a scheme, and a host for the web schemes. Browsers' leniencies are kept (outer
// spaces and controls trimmed, tabs and line breaks dropped, "\" read as "/", stray bytes
// percent-encoded), and the result is in their normal form (scheme and host in lower case, no
// default port, "/" for an empty path, no dot segments).
[[nodiscard]] Result<boost::urls::url> parse_absolute_url(std::string_view text);

// The reference made absolute against the base: an absolute URL as it is, "/x" replacing the base's
// path, "x" its last segment, "" the base without its fragment.
[[nodiscard]] Result<boost::urls::url> resolve_url(const boost::urls::url_view& base, std::string_view reference);

}  // namespace vezadivo::upnp::detail
