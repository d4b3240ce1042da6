// The number of web-remote pages connected to the event stream at this moment,
// process-wide: the web interface counts its streams here and the window's
// status bar shows the number. Read without a lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace bittorrent {

inline std::atomic<std::uint64_t> WEB_VIEWERS{0};

}  // namespace bittorrent
