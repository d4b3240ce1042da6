// The web remote's routes over the files of one torrent: the file list with
// priorities, setting one file's priority, and streaming one file whole or as
// one byte range while the torrent downloads.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "bittorrent/file_stream.hpp"
#include "webui/server/app.hpp"

namespace webui {

// GET /api/torrents/{hash}/files: the file rows in file order.
boost::asio::awaitable<Response> get_files(RequestContext& ctx);
// POST /api/torrents/{hash}/files: {"index":..,"priority":0..3}, 204.
boost::asio::awaitable<Response> set_file_priority(RequestContext& ctx);
// GET and HEAD /api/torrents/{hash}/files/{index}/stream: 200 (whole file) or
// 206 (the Range asked for), 416 for an unusable Range, 404 when the file
// cannot be opened.
boost::asio::awaitable<Response> stream_file(RequestContext& ctx);

// The reply body over a file stream's chunks: each as it arrives; a read
// failure breaks the reply off; the end of the stream ends it.
[[nodiscard]] std::shared_ptr<BodySource> stream_body(bittorrent::session::StreamedFile file);

// The name as it goes between the double quotes of Content-Disposition: every
// double quote, backslash and control character (C0, DEL and C1) as "_", so it
// keeps its number of characters. `name` is valid UTF-8 (the service's text).
[[nodiscard]] std::string disposition_file_name(std::string_view name);

}  // namespace webui
