// Loading allow and block lists: from a "file" URL or over HTTP, gzip detected by
// its signature and inflated on the fly, then read line by line.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "swarmkeep/base/log.hpp"
#include "swarmkeep/http/http_client.hpp"
#include "swarmkeep/http/status.hpp"
#include "swarmkeep/ip_ranges.hpp"

namespace swarmkeep::ip_ranges {

namespace {

constexpr std::string_view k_target = "swarmkeep::ip_ranges";
constexpr std::size_t k_buffer = 8192;
// A line longer than any range line could be is skipped without being kept whole,
// so that a list (or a gzip bomb) of one endless line cannot exhaust memory.
constexpr std::size_t k_max_line = 64 * 1024;

using base::Error;
using base::Result;

class FileSource final : public ByteSource {
public:
    explicit FileSource(std::FILE* file) : m_file(file) {}
    ~FileSource() override { std::fclose(m_file); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    Result<std::size_t> read(std::span<std::byte> buffer) override {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), m_file);
        if (n == 0 && std::ferror(m_file)) {
            return std::unexpected(Error::last_system());
        }
        return n;
    }

private:
    std::FILE* m_file;
};

class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::string data) : m_data(std::move(data)) {}
    Result<std::size_t> read(std::span<std::byte> buffer) override {
        const std::size_t n = std::min(buffer.size(), m_data.size() - m_pos);
        std::memcpy(buffer.data(), m_data.data() + m_pos, n);
        m_pos += n;
        return n;
    }

private:
    std::string m_data;
    std::size_t m_pos = 0;
};

// Bytes already read from a source, served first, then the rest of the source.
class PrefixedSource final : public ByteSource {
public:
    PrefixedSource(std::vector<std::byte> prefix, ByteSource& rest) : m_prefix(std::move(prefix)), m_rest(rest) {}
    Result<std::size_t> read(std::span<std::byte> buffer) override {
        if (m_pos < m_prefix.size()) {
            const std::size_t n = std::min(buffer.size(), m_prefix.size() - m_pos);
            std::memcpy(buffer.data(), m_prefix.data() + m_pos, n);
            m_pos += n;
            return n;
        }
        return m_rest.read(buffer);
    }

private:
    std::vector<std::byte> m_prefix;
    std::size_t m_pos = 0;
    ByteSource& m_rest;
};

// gzip (one member or several in a row) inflated as it is read.
class GzipSource final : public ByteSource {
public:
    explicit GzipSource(ByteSource& compressed) : m_in(compressed) {
        m_ok = inflateInit2(&m_z, 16 + MAX_WBITS) == Z_OK;
    }
    ~GzipSource() override { inflateEnd(&m_z); }
    GzipSource(const GzipSource&) = delete;
    GzipSource& operator=(const GzipSource&) = delete;

    Result<std::size_t> read(std::span<std::byte> buffer) override {
        if (!m_ok) {
            return std::unexpected(Error("error initializing gzip decompressor"));
        }
        while (!m_done) {
            if (m_z.avail_in == 0) {
                auto n = m_in.read(m_buffer);
                if (!n) {
                    return std::unexpected(std::move(n).error());
                }
                if (*n == 0) {
                    if (!m_member_ended) {
                        return std::unexpected(Error("gzip stream ended early"));
                    }
                    m_done = true;
                    break;
                }
                m_z.next_in = reinterpret_cast<Bytef*>(m_buffer.data());
                m_z.avail_in = static_cast<uInt>(*n);
            }
            if (m_member_ended) {
                // Another member follows the one that ended.
                if (inflateReset(&m_z) != Z_OK) {
                    return std::unexpected(Error("error resetting gzip decompressor"));
                }
                m_member_ended = false;
            }
            m_z.next_out = reinterpret_cast<Bytef*>(buffer.data());
            m_z.avail_out = static_cast<uInt>(buffer.size());
            const int rc = inflate(&m_z, Z_NO_FLUSH);
            const std::size_t produced = buffer.size() - m_z.avail_out;
            if (rc == Z_STREAM_END) {
                m_member_ended = true;
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                return std::unexpected(
                    Error(fmt::format("invalid gzip data: {}", m_z.msg ? m_z.msg : "corrupt stream")));
            }
            if (produced > 0) {
                return produced;
            }
        }
        return std::size_t{0};
    }

private:
    ByteSource& m_in;
    z_stream m_z{};
    bool m_ok = false;
    bool m_member_ended = false;
    bool m_done = false;
    std::array<std::byte, k_buffer> m_buffer{};
};

bool valid_utf8(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > s.size()) {
            return false;
        }
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
            return false;
        }
        i += len;
    }
    return true;
}

Result<std::filesystem::path> file_url_to_path(const boost::urls::url_view& url) {
    const std::string host = url.encoded_host().decode();
    if (!host.empty() && host != "localhost") {
        return std::unexpected(Error("failed to convert file URL to path"));
    }
    const std::string path = url.encoded_path().decode();
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
        return std::unexpected(Error("failed to convert file URL to path"));
    }
    return std::filesystem::path(path);
}

}  // namespace

Result<IpRanges> IpRanges::parse_lines(ByteSource& source) {
    std::vector<IpRange> ranges;
    std::array<std::byte, k_buffer> buffer{};
    std::string line;
    bool overlong = false;
    const auto finish_line = [&]() -> base::Status {
        if (overlong) {
            log::debug(k_target, "couldn't parse line line={}", line.substr(0, 80));
        } else if (!valid_utf8(line)) {
            return std::unexpected(Error("stream did not contain valid UTF-8"));
        } else if (auto range = parse_line(line)) {
            ranges.push_back(*range);
        } else {
            log::debug(k_target, "couldn't parse line line={}", line);
        }
        line.clear();
        overlong = false;
        return {};
    };
    bool pending = false;  // bytes of an unfinished line were read
    for (;;) {
        auto n = source.read(buffer);
        if (!n) {
            return std::unexpected(std::move(n).error());
        }
        if (*n == 0) {
            break;
        }
        std::string_view chunk(reinterpret_cast<const char*>(buffer.data()), *n);
        while (!chunk.empty()) {
            const std::size_t lf = chunk.find('\n');
            const std::string_view part = chunk.substr(0, lf);
            if (!overlong) {
                if (line.size() + part.size() > k_max_line) {
                    overlong = true;
                    line.append(part.substr(0, k_max_line - std::min(k_max_line, line.size())));
                } else {
                    line.append(part);
                }
            }
            pending = true;
            if (lf == std::string_view::npos) {
                break;
            }
            if (auto done = finish_line(); !done) {
                return std::unexpected(std::move(done).error());
            }
            pending = false;
            chunk.remove_prefix(lf + 1);
        }
    }
    if (pending) {
        if (auto done = finish_line(); !done) {
            return std::unexpected(std::move(done).error());
        }
    }
    return IpRanges(std::move(ranges));
}

Result<IpRanges> IpRanges::read(ByteSource& source) {
    std::vector<std::byte> first(k_buffer);
    auto n = source.read(first);
    if (!n) {
        return std::unexpected(std::move(n).error());
    }
    if (*n < 2) {
        return std::unexpected(Error("content too short: not enough data to determine compression"));
    }
    first.resize(*n);
    const bool gzip = first[0] == std::byte{0x1F} && first[1] == std::byte{0x8B};
    PrefixedSource buffered(std::move(first), source);
    if (gzip) {
        log::trace(k_target, "detected gzip stream, decompressing");
        GzipSource inflated(buffered);
        return parse_lines(inflated);
    }
    log::trace(k_target, "plain text file detected.");
    return parse_lines(buffered);
}

boost::asio::awaitable<Result<IpRanges>> IpRanges::load_from_url(std::string_view url_text,
                                                                 const swarmkeep_http::HttpClient& client,
                                                                 std::size_t max_http_body) {
    auto url = boost::urls::parse_absolute_uri(url_text);
    if (!url) {
        co_return std::unexpected(Error("failed to parse URL", Error(url.error().message())));
    }
    if (url->scheme() == "file") {
        auto path = file_url_to_path(*url);
        if (!path) {
            co_return std::unexpected(std::move(path).error());
        }
        std::FILE* file = std::fopen(path->c_str(), "rb");
        if (file == nullptr) {
            co_return std::unexpected(Error::last_system());
        }
        FileSource source(file);
        co_return read(source);
    }
    swarmkeep_http::Request request{std::string(url_text), max_http_body};
    auto response = co_await client.get(std::move(request));
    if (!response) {
        co_return std::unexpected(Error("error fetching list", std::move(response).error()));
    }
    if (response->status < 200 || response->status > 299) {
        co_return std::unexpected(Error("error fetching list: HTTP " + swarmkeep_http::status_text(response->status)));
    }
    MemorySource body(std::move(response->body));
    co_return read(body);
}

}  // namespace swarmkeep::ip_ranges
