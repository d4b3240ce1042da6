/*
 * Turns the web-seed entries of a .torrent into request addresses and fetches file spans or whole
 * pieces over HTTP. The free functions extract seed URLs, file paths and a torrent name from the
 * metadata, and build the address for each kind of source. A source keeps the base URL and naming
 * data it was constructed with, builds an address on each supported fetch, and passes it to
 * fetch_exact, where the status and length checks of both kinds sit. Failures come back as error
 * results whose text shows URLs only in redacted form.
 */
#include "bittorrent/webseed.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/core.h>

#include "bittorrent/detail/bencode_scan.hpp"
#include "bittorrent/detail/text.hpp"
#include "swarmkeep/base/quote.hpp"
#include "swarmkeep/http/redact.hpp"
#include "swarmkeep/http/status.hpp"

namespace bittorrent::webseed {

namespace scan = detail::bencode_scan;
using swarmkeep::base::fail;

namespace {

bool is_unreserved(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Works byte by byte, not by character, so a multi-byte UTF-8 character becomes several escapes:
// the two bytes C3 A9 give "%C3%A9". A query value passes keep_slash as false because a raw hash
// byte 2F is data there, not a separator.
std::string percent_encode(std::string_view bytes, bool keep_slash) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        // Where char is signed, a byte such as E9 is negative and the shift below would give a bad
        // index; as unsigned it yields 14 and 9, hence "E9".
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c) || (keep_slash && c == '/')) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

std::string file_text(std::string_view raw) {
    std::string text = detail::utf8_lossy(raw);
    // Replacing single bytes is harmless to UTF-8 text, since every byte of a multi-byte sequence
    // is 80 or higher and cannot equal a backslash.
    std::ranges::replace(text, '\\', '/');
    return text;
}

}  // namespace

std::vector<std::string> seed_urls(ByteView metainfo, std::string_view key) {
    std::vector<std::string> urls;
    const auto value = scan::dict_value(metainfo, key);
    // The value is still bencoded here. The emptiness test must come first because its first byte
    // is read below to recognise a list.
    if (!value || value->empty()) {
        return urls;
    }
    std::vector<ByteView> raw;
    if (const auto one = scan::read_string(*value, 0)) {
        raw.push_back(one->bytes);
    } else if (static_cast<char>((*value)[0]) == 'l') {
        // Starts past the "l"; each string's end is where the next one begins. For "l3:abc3:xyze"
        // the position goes 1, 6, 11, where the closing "e" is not a string and ends the loop.
        std::size_t pos = 1;
        while (const auto s = scan::read_string(*value, pos)) {
            raw.push_back(s->bytes);
            pos = s->end;
        }
    }
    for (const ByteView bytes : raw) {
        std::string url = detail::utf8_lossy(bytes);
        if (url.starts_with("http://") || url.starts_with("https://")) {
            urls.push_back(std::move(url));
        }
    }
    return urls;
}

std::vector<SeedFile> seed_files(const swarmkeep_bencode::TorrentMetaV1Info& info, std::string_view name) {
    std::vector<SeedFile> files;
    files.reserve(info.files.size());
    for (const auto& f : info.files) {
        SeedFile file;
        if (info.multi_file) {
            std::string joined;
            for (const ByteView component : f.path) {
                // Tests the text so far, not the component number: an empty first component adds
                // no slash, while an empty one in the middle leaves two in a row.
                if (!joined.empty()) {
                    joined.push_back('/');
                }
                joined += swarmkeep_bencode::as_text(component);
            }
            file.path = file_text(joined);
        } else {
            file.path = file_text(name);
        }
        file.offset = f.offset;
        file.length = f.length;
        // Padding entries stay in the list, only flagged, so it keeps one entry per file of the
        // info dictionary.
        file.padding = f.attributes.padding;
        files.push_back(std::move(file));
    }
    return files;
}

bool is_multi_file(const std::vector<SeedFile>& files, std::string_view name) {
    if (files.empty()) {
        return false;
    }
    // Padding is left out of the count, so one data file followed by padding can still be
    // single-file. A lone file "a.iso" under the name "disc" counts as multi-file because its path
    // differs from the name.
    const auto data_files = std::ranges::count_if(files, [](const SeedFile& f) { return !f.padding; });
    return !(data_files <= 1 && files.front().path == name);
}

std::string seed_torrent_name(const swarmkeep_bencode::TorrentMetaV1Info& info, std::string_view added_name) {
    // An empty name is treated like a missing one. The fallback is returned as given, without the
    // UTF-8 repair.
    if (info.name && !info.name->empty()) {
        return detail::utf8_lossy(*info.name);
    }
    return std::string(added_name);
}

std::string encode_path(std::string_view text) { return percent_encode(text, true); }

std::string encode_query(ByteView bytes) { return percent_encode(swarmkeep_bencode::as_text(bytes), false); }

std::string span_url(std::string_view base, std::string_view torrent_name, bool multi_file,
                     std::string_view file_path) {
    std::string url(base);
    // With a base ending in "/d", the name "T" and the path "a/b c", the address ends in
    // "/d/T/a/b%20c". The single-file form ignores file_path.
    if (multi_file) {
        if (!url.ends_with('/')) {
            url.push_back('/');
        }
        url += encode_path(torrent_name);
        url.push_back('/');
        url += encode_path(file_path);
    } else if (url.ends_with('/')) {
        url += encode_path(torrent_name);
    }
    return url;
}

std::string piece_url(std::string_view base, const swarmkeep_bencode::Id20& info_hash, std::uint32_t piece) {
    // The hash is encoded from its 20 raw bytes, not from its hex text.
    return fmt::format("{}{}info_hash={}&piece={}", base, base.find('?') == std::string_view::npos ? '?' : '&',
                       encode_query(info_hash.bytes()), piece);
}

std::string SeedAddress::to_string() const { return fmt::format("{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], port); }

SeedAddress seed_address(std::size_t index) noexcept {
    const std::size_t i = index % 65536;
    return SeedAddress{{127, 88, static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i % 256)}, 1};
}

std::string status_text(int status) {
    const auto reason = swarmkeep_http::canonical_reason(status);
    return reason ? fmt::format("{:03} {}", status, *reason) : fmt::format("{:03}", status);
}

// Parameters are taken by value so that the coroutine owns them while suspended. The url serves
// only the messages; the address actually requested is the one inside request.
boost::asio::awaitable<Result<std::string>> fetch_exact(swarmkeep_http::HttpClient client,
                                                        swarmkeep_http::Request request, std::string url,
                                                        std::uint64_t expected_length, std::uint16_t expected_status) {
    // Web-seed URLs may carry a passkey; the messages end up in logs.
    const std::string shown = swarmkeep_http::redact_url(url);
    // Matters where size_t is narrower than 64 bits: the cast below would otherwise cut the length
    // down to a wrong limit.
    if (expected_length > std::numeric_limits<std::size_t>::max()) {
        co_return fail(fmt::format("{} returned more than the {} bytes asked for", shown, expected_length));
    }
    request.max_body_bytes = static_cast<std::size_t>(expected_length);
    if (expected_status != 0) {
        request.expected_status = expected_status;
    }
    auto response = co_await client.get(std::move(request));
    if (!response) {
        // Hitting the body limit set above means the server sent too much, so it gets its own
        // message; other failures keep the client's error with the redacted URL as context.
        if (swarmkeep_http::errc_of(response.error()) == swarmkeep_http::Errc::body_too_large) {
            co_return fail(fmt::format("{} returned more than the {} bytes asked for", shown, expected_length));
        }
        co_return fail(std::move(response.error()).context("GET " + shown));
    }
    // For a range request this rejects a plain 200, with which a server ignores the range and
    // sends the file from its first byte.
    if (expected_status != 0 && response->status != expected_status) {
        co_return fail(
            fmt::format("{} answered {}, expected {}", shown, status_text(response->status), expected_status));
    }
    if (expected_status == 0 && (response->status < 200 || response->status > 299)) {
        co_return fail(fmt::format("{} answered {}", shown, status_text(response->status)));
    }
    // The body limit only stops answers that are too long; this one catches those that are too
    // short.
    if (response->body.size() != expected_length) {
        co_return fail(fmt::format("{} returned {} bytes, expected {}", shown, response->body.size(), expected_length));
    }
    co_return std::move(response->body);
}

HttpSource::HttpSource(swarmkeep_http::HttpClient client, std::string base, std::string torrent_name, bool multi_file,
                       std::chrono::milliseconds request_timeout)
    : m_client(std::move(client)),
      m_base(std::move(base)),
      m_torrent_name(std::move(torrent_name)),
      m_multi_file(multi_file),
      m_request_timeout(request_timeout) {}

std::string HttpSource::debug_text() const {
    return fmt::format(
        "HttpSource {{ client: HttpClient, base: {}, torrent_name: {}, multi_file: {}, "
        "request_timeout: {}ms }}",
        swarmkeep::base::debug_quoted(swarmkeep_http::redact_url(m_base)),
        swarmkeep::base::debug_quoted(m_torrent_name), m_multi_file, m_request_timeout.count());
}

boost::asio::awaitable<Result<std::string>> HttpSource::fetch_span(SeedFile file, std::uint64_t offset,
                                                                   std::uint64_t length) const {
    // An empty span cannot be written as a byte range: offset 100 would give "bytes=100-99", and
    // offset 0 would wrap around to the largest 64-bit number.
    if (length == 0) {
        co_return std::string();
    }
    std::string url = span_url(m_base, m_torrent_name, m_multi_file, file.path);
    swarmkeep_http::Request request(url, 0);
    // Both ends of an HTTP range are inclusive, hence the minus one: offset 16384 with length
    // 16384 asks for bytes 16384 to 32767.
    request.headers.push_back({"Range", fmt::format("bytes={}-{}", offset, offset + length - 1)});
    request.timeout = m_request_timeout;
    co_return co_await fetch_exact(m_client, std::move(request), std::move(url), length, 206);
}

boost::asio::awaitable<Result<std::string>> HttpSource::fetch_piece(std::uint32_t, std::uint64_t) const {
    co_return fail("this source is fetched by file span");
}

HttpSeedSource::HttpSeedSource(swarmkeep_http::HttpClient client, std::string base, swarmkeep_bencode::Id20 info_hash,
                               std::chrono::milliseconds request_timeout)
    : m_client(std::move(client)),
      m_base(std::move(base)),
      m_info_hash(info_hash),
      m_request_timeout(request_timeout) {}

std::string HttpSeedSource::debug_text() const {
    return fmt::format("HttpSeedSource {{ client: HttpClient, base: {}, info_hash: {}, request_timeout: {}ms }}",
                       swarmkeep::base::debug_quoted(swarmkeep_http::redact_url(m_base)), m_info_hash.to_hex(),
                       m_request_timeout.count());
}

boost::asio::awaitable<Result<std::string>> HttpSeedSource::fetch_span(SeedFile, std::uint64_t, std::uint64_t) const {
    co_return fail("this source is fetched a whole piece at a time");
}

// The length is not part of the address and only sets what fetch_exact accepts, so the caller must
// pass the real size of a shorter last piece.
boost::asio::awaitable<Result<std::string>> HttpSeedSource::fetch_piece(std::uint32_t index,
                                                                        std::uint64_t length) const {
    std::string url = piece_url(m_base, m_info_hash, index);
    swarmkeep_http::Request request(url, 0);
    request.timeout = m_request_timeout;
    co_return co_await fetch_exact(m_client, std::move(request), std::move(url), length, 0);
}

}  // namespace bittorrent::webseed
