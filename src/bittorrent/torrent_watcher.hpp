// The torrent watcher: once a second it compares the engine's torrents with the
// previous look and tells the subscribers which torrents appeared, finished and
// left, and re-applies a torrent's stored file order whenever it goes live.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/database.hpp"
#include "swarmkeep/runtime/cancellation.hpp"

namespace swarmkeep::runtime {
class Runtime;
}

namespace bittorrent::session {

class EngineCell;
class Subscribers;
struct Records;

// The files sorted by stored priority, highest first; files without a row
// count as priority 1 and equal priorities keep index order.
[[nodiscard]] std::vector<std::size_t> file_priority_order(std::size_t file_count,
                                                           const std::map<std::int64_t, std::int64_t>& priorities);

// Spawns the watcher on the runtime; it runs as long as the runtime does.
// startup: the engine's torrents (info hash -> name) when the service started.
void start_torrent_watcher(swarmkeep::runtime::Runtime& runtime, std::map<std::string, std::string> startup,
                           std::shared_ptr<Records> records, std::shared_ptr<EngineCell> engine,
                           core::DatabaseHandle database, std::shared_ptr<Subscribers> subscribers,
                           swarmkeep::runtime::CancellationToken token);

}  // namespace bittorrent::session
