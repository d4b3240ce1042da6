// The one translation unit that compiles Beast (separate compilation keeps build times down).
#include <boost/beast/src.hpp>
