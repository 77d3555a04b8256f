// The compiled part of Beast, built once here instead of inline in every file
// that uses it: the build sets BOOST_BEAST_SEPARATE_COMPILATION everywhere.
#ifdef BOOST_ASIO_SEPARATE_COMPILATION
#include <boost/beast/src.hpp>
#endif
