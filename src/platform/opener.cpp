#include "platform/opener.hpp"

namespace orvalstream::platform {

vezadivo::Result<void> open_url(const PageGrant&, std::string_view) { return vezadivo::fail("opener not built yet"); }
vezadivo::Result<void> open_path(std::string_view) { return vezadivo::fail("opener not built yet"); }
vezadivo::Result<void> reveal_item_in_dir(std::string_view) { return vezadivo::fail("opener not built yet"); }

}  // namespace orvalstream::platform
