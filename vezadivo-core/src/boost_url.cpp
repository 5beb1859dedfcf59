// Boost.URL 1.81 is a compiled library that ships no binary here; its sources are built into this file
// only, at the foot of the packages, so every package above may parse URLs.
#include <boost/url/src.hpp>
