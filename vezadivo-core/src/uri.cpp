#include "vezadivo_core/uri.hpp"

namespace vezadivo::core {

bool host_runs_into_path(const boost::urls::url_view& url) {
  const std::string_view path = url.encoded_path();
  return url.has_authority() && !path.empty() && path.front() != '/';
}

}  // namespace vezadivo::core
