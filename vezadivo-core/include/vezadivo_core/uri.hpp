// A fault of Boost.URL 1.81's parser: a host that starts with a dotted quad ("1.2.3.4.example.org",
// "1.2.3.4x") comes back as that address, with the rest of the name moved into the path. Callers
// that take the host from a parsed URL refuse such a parse, so nothing connects to the wrong host.
#pragma once

#include <boost/url/url_view.hpp>

namespace vezadivo::core {

// True where a URL with an authority has a path that does not start with "/": no valid URI has one.
[[nodiscard]] bool host_runs_into_path(const boost::urls::url_view& url);

}  // namespace vezadivo::core
