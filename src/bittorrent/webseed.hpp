// HTTP web seeds, the HTTP side: the seed URLs a .torrent names under "url-list"
// (BEP 19, the server holds the torrent's files under their own paths) and
// "httpseeds" (BEP 17, a script answers with a whole piece), the addresses each
// kind of source requests, and the checked fetches. The engine never sees HTTP:
// webseed_peer.hpp turns a source into a peer of a live torrent.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/bencode/bytes.hpp"
#include "swarmkeep/bencode/id.hpp"
#include "swarmkeep/bencode/metainfo.hpp"
#include "swarmkeep/http/http_client.hpp"

namespace bittorrent::webseed {

using swarmkeep::base::Error;
using swarmkeep::base::Result;
using swarmkeep_bencode::ByteBuffer;
using swarmkeep_bencode::ByteView;

// Every message of the web seeds is logged under this target.
inline constexpr std::string_view log_target = "ferrowisp_gui::bittorrent::webseed";

// The peer id every web seed goes by.
inline constexpr std::string_view seed_peer_id = "-FWWS0-webseed000000";

// Limit on one web-seed request, redirects included. The client's own limits
// only bound connecting and silence, so a server trickling one byte a minute
// would otherwise hold a piece forever.
inline constexpr std::chrono::milliseconds default_request_timeout = std::chrono::minutes(5);

// One file of the torrent as the sources see it, in the metadata's order.
struct SeedFile {
    std::string path;          // relative to the torrent, "/" between components
    std::uint64_t offset = 0;  // first byte within the torrent's concatenated data
    std::uint64_t length = 0;
    bool padding = false;  // BEP 47 padding: zeros that no server holds

    friend bool operator==(const SeedFile&, const SeedFile&) = default;
};

// The URLs under `key` ("url-list" or "httpseeds") of the metainfo's top-level
// dictionary: one byte string, or the byte strings of a list up to its first
// element of another kind. Invalid UTF-8 becomes U+FFFD; only URLs starting with
// exactly "http://" or "https://" are kept, in order, duplicates included. Bytes
// that are not a dictionary, a missing key or another kind of value give none.
[[nodiscard]] std::vector<std::string> seed_urls(ByteView metainfo, std::string_view key);

// The files of the info dictionary: a multi-file torrent's paths are its
// components joined with "/", a single-file torrent's one file is named by
// `name`. Components are read as UTF-8 (invalid sequences become U+FFFD) and
// every backslash becomes "/".
[[nodiscard]] std::vector<SeedFile> seed_files(const swarmkeep_bencode::TorrentMetaV1Info& info, std::string_view name);

// False when there are no files, or when at most one file is not padding and the
// first file's path equals the name byte for byte; true otherwise.
[[nodiscard]] bool is_multi_file(const std::vector<SeedFile>& files, std::string_view name);

// The torrent's name as the sources use it: the info's name (invalid UTF-8
// replaced), else `added_name`, else empty.
[[nodiscard]] std::string seed_torrent_name(const swarmkeep_bencode::TorrentMetaV1Info& info,
                                            std::string_view added_name);

// Percent-encoding: ASCII letters and digits, "-", ".", "_" and "~" stay as they
// are, and so does "/" in the path form; every other byte becomes "%" and two
// upper-case hexadecimal digits.
[[nodiscard]] std::string encode_path(std::string_view text);
[[nodiscard]] std::string encode_query(ByteView bytes);

// The address a BEP 19 source requests for a file. Multi-file: base, "/" unless
// base ends with one, the encoded name, "/", the encoded path. Single-file: base
// followed by the encoded name when base ends with "/", else base unchanged.
[[nodiscard]] std::string span_url(std::string_view base, std::string_view torrent_name, bool multi_file,
                                   std::string_view file_path);

// The address a BEP 17 source requests for a piece: base, "&" when base holds a
// "?" (else "?"), "info_hash=" and the query-encoded hash, "&piece=" and the index.
[[nodiscard]] std::string piece_url(std::string_view base, const swarmkeep_bencode::Id20& info_hash,
                                    std::uint32_t piece);

// The synthetic address of source number `index`: 127.88.(i div 256).(i mod 256)
// port 1, i taken modulo 65536. Seeds are known apart by it in the peer lists.
struct SeedAddress {
    std::array<std::uint8_t, 4> ip{};
    std::uint16_t port = 1;

    [[nodiscard]] std::string to_string() const;  // "127.88.0.3:1"
    friend bool operator==(const SeedAddress&, const SeedAddress&) = default;
};
[[nodiscard]] SeedAddress seed_address(std::size_t index) noexcept;

// "200 OK", "206 Partial Content", "404 Not Found": the code and its standard
// reason phrase (the code alone when it has none).
[[nodiscard]] std::string status_text(int status);

// One GET through the client, checked: the status must be `expected_status` (0:
// any of 200-299) and the body exactly `expected_length` bytes; a longer body is
// never read past the length. Errors (URLs shown with query and login hidden):
// "GET URL: ..." when the request fails, "URL answered 404 Not Found[, expected
// 206]", "URL returned more than the N bytes asked for", "URL returned N bytes,
// expected M".
[[nodiscard]] boost::asio::awaitable<Result<std::string>> fetch_exact(swarmkeep_http::HttpClient client,
                                                                      swarmkeep_http::Request request, std::string url,
                                                                      std::uint64_t expected_length,
                                                                      std::uint16_t expected_status);

// A web seed's source. Immutable and shared; any number of fetches may run at once.
class WebSeedSource {
public:
    virtual ~WebSeedSource() = default;

    // The record's name and its fields, for logs.
    [[nodiscard]] virtual std::string debug_text() const = 0;
    // True for sources that answer whole pieces (BEP 17), false for file spans (BEP 19).
    [[nodiscard]] virtual bool fetches_whole_pieces() const = 0;
    // The bytes [offset, offset + length) of the file. The wrong kind of source
    // fails at once with "this source is fetched a whole piece at a time".
    [[nodiscard]] virtual boost::asio::awaitable<Result<std::string>> fetch_span(SeedFile file, std::uint64_t offset,
                                                                                 std::uint64_t length) const = 0;
    // The whole piece. The wrong kind of source fails at once with "this source is
    // fetched by file span".
    [[nodiscard]] virtual boost::asio::awaitable<Result<std::string>> fetch_piece(std::uint32_t index,
                                                                                  std::uint64_t length) const = 0;
};

// BEP 19: Range requests ("bytes=FIRST-LAST") answered by 206 and exactly the range.
class HttpSource final : public WebSeedSource {
public:
    HttpSource(swarmkeep_http::HttpClient client, std::string base, std::string torrent_name, bool multi_file,
               std::chrono::milliseconds request_timeout = default_request_timeout);

    [[nodiscard]] std::string debug_text() const override;
    [[nodiscard]] bool fetches_whole_pieces() const override { return false; }
    [[nodiscard]] boost::asio::awaitable<Result<std::string>> fetch_span(SeedFile file, std::uint64_t offset,
                                                                         std::uint64_t length) const override;
    [[nodiscard]] boost::asio::awaitable<Result<std::string>> fetch_piece(std::uint32_t index,
                                                                          std::uint64_t length) const override;

private:
    swarmkeep_http::HttpClient m_client;
    std::string m_base;
    std::string m_torrent_name;
    bool m_multi_file;
    std::chrono::milliseconds m_request_timeout;
};

// BEP 17: one GET per piece, any 2xx status, exactly the piece's length.
class HttpSeedSource final : public WebSeedSource {
public:
    HttpSeedSource(swarmkeep_http::HttpClient client, std::string base, swarmkeep_bencode::Id20 info_hash,
                   std::chrono::milliseconds request_timeout = default_request_timeout);

    [[nodiscard]] std::string debug_text() const override;
    [[nodiscard]] bool fetches_whole_pieces() const override { return true; }
    [[nodiscard]] boost::asio::awaitable<Result<std::string>> fetch_span(SeedFile file, std::uint64_t offset,
                                                                         std::uint64_t length) const override;
    [[nodiscard]] boost::asio::awaitable<Result<std::string>> fetch_piece(std::uint32_t index,
                                                                          std::uint64_t length) const override;

private:
    swarmkeep_http::HttpClient m_client;
    std::string m_base;
    swarmkeep_bencode::Id20 m_info_hash;
    std::chrono::milliseconds m_request_timeout;
};

}  // namespace bittorrent::webseed
