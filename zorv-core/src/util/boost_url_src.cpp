// Boost.URL is used header-only: its implementation is compiled once, here, for the whole
// program. No other translation unit may include <boost/url/src.hpp>.
#include <boost/url/src.hpp>
