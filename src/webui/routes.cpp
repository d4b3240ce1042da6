// The web remote's route table, in the order the routes are tried: where two
// patterns could match a path, the earlier registration answers.
#include "webui/event_stream.hpp"
#include "webui/file_routes.hpp"
#include "webui/torrent_routes.hpp"

namespace webui {

void remote_routes(Router& router) {
    auto api = router.scope("/api");
    api.add("GET", "/events", &get_events);
    api.add("GET", "/session", &get_session);
    api.add("GET", "/errors", &get_errors);
    api.add("GET", "/torrents", &get_torrents);
    api.add("POST", "/torrents", &add_torrents);
    api.add("POST", "/torrents/inspect", &inspect_torrents);
    api.add("DELETE", "/torrents/{hash}", &delete_torrent);
    api.add("POST", "/torrents/{hash}/pause", &pause_torrent);
    api.add("POST", "/torrents/{hash}/resume", &resume_torrent);
    api.add("POST", "/torrents/{hash}/queue", &queue_torrent);
    api.add("POST", "/torrents/{hash}/reannounce", &reannounce_torrent);
    api.add("GET", "/torrents/{hash}/magnet", &get_magnet);
    api.add("GET", "/torrents/{hash}/files", &get_files);
    api.add("GET", "/torrents/{hash}/files/{index}/stream", &stream_file);
    api.add("HEAD", "/torrents/{hash}/files/{index}/stream", &stream_file);
    api.add("POST", "/torrents/{hash}/files", &set_file_priority);
    api.add("POST", "/torrents/{hash}/limits", &set_limits);
    api.add("POST", "/speed/alt", &set_alt_speed);
}

}  // namespace webui
