// The HTTP announce: query text and reply decoding.
#include "vezadivo_tracker/tracker_comms_http.hpp"
