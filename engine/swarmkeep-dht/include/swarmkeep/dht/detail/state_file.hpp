// The persistent node's state file: one JSON object with the address the node
// was bound to ("addr"), its id ("id", 40 hex digits) and its routing tables
// ("nodes": [{"id": hex, "addr": "1.2.3.4:6881"}, ...], both families). Other
// members are ignored, so a caller may reset "addr" to "0.0.0.0:0" (any port)
// and keep the rest. Written atomically: a temporary file beside it, flushed to
// disk, then renamed over it.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/dht/node_id.hpp"

namespace swarmkeep_dht::detail {

struct StateFile {
    std::optional<SocketAddr> addr;
    std::optional<NodeId> id;
    std::vector<NodeInfo> nodes;
};

// The state in the file; nullopt when the file does not exist. Errors: the file
// cannot be read, or its content is not such an object.
[[nodiscard]] swarmkeep::base::Result<std::optional<StateFile>> read_state_file(const std::filesystem::path& path);

// Parses the text of a state file.
[[nodiscard]] swarmkeep::base::Result<StateFile> parse_state(std::string_view text);
[[nodiscard]] std::string serialize_state(const StateFile& state);

// Creates the parent folder when needed; the old file stays intact on any failure.
[[nodiscard]] swarmkeep::base::Status write_state_file(const std::filesystem::path& path, const StateFile& state);

// Where a persistent node keeps its state when the caller names no file:
// $XDG_DATA_HOME/swarmkeep/dht.json, else ~/.local/share/swarmkeep/dht.json.
[[nodiscard]] swarmkeep::base::Result<std::filesystem::path> default_state_file();

}  // namespace swarmkeep_dht::detail
