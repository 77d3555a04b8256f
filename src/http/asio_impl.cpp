// The compiled part of Asio, built once here instead of inline in every file
// that uses it: the build sets BOOST_ASIO_SEPARATE_COMPILATION everywhere.
#ifdef BOOST_ASIO_SEPARATE_COMPILATION
#include <boost/asio/impl/src.hpp>
#endif
