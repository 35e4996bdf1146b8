// The compiled part of Asio and Beast for the whole program: every other
// file includes their headers with BOOST_*_SEPARATE_COMPILATION defined.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
