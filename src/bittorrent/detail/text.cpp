// The torrent service's text helpers are the engine base's UTF-8 decoder; this
// unit keeps the header compiling on its own.
#include "bittorrent/detail/text.hpp"
