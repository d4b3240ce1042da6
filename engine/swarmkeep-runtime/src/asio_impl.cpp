// The one translation unit that compiles Asio (separate compilation keeps build times down).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
