// The web remote's route table, in the order the routes are tried: where two
// patterns could match a path, the earlier registration answers.
#include "webui/remote/event_stream.hpp"
#include "webui/remote/file_routes.hpp"
#include "webui/remote/folder_routes.hpp"
#include "webui/remote/index_routes.hpp"
#include "webui/remote/plugin_routes.hpp"
#include "webui/remote/settings_routes.hpp"
#include "webui/remote/torrent_edit_routes.hpp"
#include "webui/remote/torrent_routes.hpp"

namespace webui {

void remote_routes(Router& router) {
    router.add("GET", "/", &get_index);
    router.add("GET", "/favicon.ico", &get_favicon);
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
    api.add("GET", "/torrents/{hash}/peers", &get_peers);
    api.add("GET", "/torrents/{hash}/magnet", &get_magnet);
    api.add("GET", "/torrents/{hash}/files", &get_files);
    api.add("GET", "/torrents/{hash}/files/{index}/stream", &stream_file);
    api.add("HEAD", "/torrents/{hash}/files/{index}/stream", &stream_file);
    api.add("POST", "/torrents/{hash}/files", &set_file_priority);
    // Trackers and tags.
    api.add("GET", "/torrents/{hash}/trackers", &get_trackers);
    api.add("POST", "/torrents/{hash}/trackers", &add_tracker);
    api.add("POST", "/torrents/{hash}/trackers/edit", &edit_tracker);
    api.add("POST", "/torrents/{hash}/trackers/remove", &remove_tracker);
    api.add("GET", "/torrents/{hash}/tags", &get_tags);
    api.add("POST", "/torrents/{hash}/tags", &set_tags);
    api.add("POST", "/torrents/{hash}/limits", &set_limits);
    api.add("POST", "/speed/alt", &set_alt_speed);
    // Plugins: the file-menu route stands before "{name}", which would take it.
    api.add("GET", "/plugins", &get_plugins);
    api.add("GET", "/plugins/file-menu", &get_plugin_file_menu);
    api.add("POST", "/plugins/{name}/enabled", &set_plugin_enabled);
    api.add("GET", "/plugins/{name}", &get_plugin_window);
    api.add("POST", "/plugins/{name}/event", &post_plugin_event);
    // Location and rename.
    api.add("POST", "/torrents/{hash}/location", &set_location);
    api.add("GET", "/torrents/{hash}/rename", &get_rename);
    api.add("POST", "/torrents/{hash}/rename", &rename_torrent);
    // Settings and folders.
    api.add("GET", "/settings", &get_settings);
    api.add("POST", "/settings", &set_setting);
    api.add("POST", "/settings/apply", &apply_settings);
    api.add("GET", "/fs/roots", &fs_roots);
    api.add("GET", "/fs/list", &fs_list);
    api.add("GET", "/fs/free", &fs_free);
    api.add("POST", "/fs/mkdir", &fs_mkdir);
}

}  // namespace webui
