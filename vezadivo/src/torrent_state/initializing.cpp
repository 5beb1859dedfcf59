#include "vezadivo/torrent_state/initializing.hpp"
