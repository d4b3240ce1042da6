// The geo-IP loader (cache, download, month fallback, gzip), the in-memory MMDB
// database over libmaxminddb, and the lookup of a peer's socket address.
#include "core/geoip.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <maxminddb.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/http_status.hpp"
#include "core/settings.hpp"
#include "platform/files.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/runtime/runtime.hpp"

namespace core::geoip {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace log = swarmkeep::log;
using swarmkeep::base::Error;
using swarmkeep_http::HttpClient;

// ---------------------------------------------------------------------------
// MMDB database

struct MmdbDatabase::Impl {
    MMDB_s mmdb{};
    bool opened = false;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        if (opened) {
            MMDB_close(&mmdb);
        }
    }
};

namespace {

bool write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// libmaxminddb only opens named files (and maps them). An anonymous memory file
// gives it a name that no other program can write to; where memory files are not
// available, an unlinked temporary file does the same.
class ImageFile {
public:
    explicit ImageFile(std::string_view bytes) {
        m_fd = ::memfd_create("geoip.mmdb", MFD_CLOEXEC);
        if (m_fd >= 0) {
            m_name = "/proc/self/fd/" + std::to_string(m_fd);
            if (write_all(m_fd, bytes) && ::access(m_name.c_str(), R_OK) == 0) {
                return;
            }
            close();
        }
        std::error_code ec;
        std::string pattern = (fs::temp_directory_path(ec) / "ferrowisp-geoip-XXXXXX").string();
        m_fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (m_fd < 0) {
            m_error = Error::last_system();
            return;
        }
        m_name = pattern;
        m_unlink = true;
        if (!write_all(m_fd, bytes)) {
            m_error = Error::last_system();
            close();
        }
    }
    ~ImageFile() { close(); }
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    [[nodiscard]] bool ok() const { return m_fd >= 0; }
    [[nodiscard]] const std::string& name() const { return m_name; }
    [[nodiscard]] const std::optional<Error>& error() const { return m_error; }

private:
    void close() {
        if (m_unlink) {
            ::unlink(m_name.c_str());
            m_unlink = false;
        }
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

    int m_fd = -1;
    std::string m_name;
    bool m_unlink = false;
    std::optional<Error> m_error;
};

struct IpBytes {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
};

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint16_t>(value);
}

// "a.b.c.d:port" or "[v6]:port" (a numeric zone "%N" allowed); anything else,
// an address without its port included, is none.
std::optional<IpBytes> parse_socket_address(std::string_view text) {
    IpBytes ip;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("]:");
        if (close == std::string_view::npos || !parse_port(text.substr(close + 2))) {
            return std::nullopt;
        }
        std::string host(text.substr(1, close - 1));
        // A zone index ("%2") names the interface only; it must be a number.
        if (const auto zone = host.find('%'); zone != std::string::npos) {
            const std::string_view index = std::string_view(host).substr(zone + 1);
            if (index.empty() || index.size() > 10 || index.find_first_not_of("0123456789") != std::string_view::npos) {
                return std::nullopt;
            }
            host.resize(zone);
        }
        if (::inet_pton(AF_INET6, host.c_str(), ip.bytes.data()) != 1) {
            return std::nullopt;
        }
        // A dual-stack socket reports IPv4 peers as ::ffff:a.b.c.d; their country
        // is the IPv4 address's, whether or not the database aliases that range.
        static constexpr std::array<std::uint8_t, 12> mapped_prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::equal(mapped_prefix.begin(), mapped_prefix.end(), ip.bytes.begin())) {
            std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
            return ip;
        }
        ip.v6 = true;
        return ip;
    }
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || !parse_port(text.substr(colon + 1))) {
        return std::nullopt;
    }
    const std::string host(text.substr(0, colon));
    if (::inet_pton(AF_INET, host.c_str(), ip.bytes.data()) != 1) {
        return std::nullopt;
    }
    return ip;
}

enum class Field { absent, present, broken };

// A text entry of the record at the path: absent when the path leads nowhere,
// broken when the data cannot be read or is not text.
Field text_at(MMDB_entry_s entry, const char* const* path, std::string& out) {
    MMDB_entry_data_s data{};
    const int status = MMDB_aget_value(&entry, &data, path);
    if (status == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR) {
        return Field::absent;
    }
    if (status != MMDB_SUCCESS) {
        return Field::broken;
    }
    if (!data.has_data) {
        return Field::absent;
    }
    if (data.type != MMDB_DATA_TYPE_UTF8_STRING) {
        return Field::broken;
    }
    out.assign(data.utf8_string, data.data_size);
    return Field::present;
}

}  // namespace

MmdbDatabase::MmdbDatabase(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
MmdbDatabase::MmdbDatabase(MmdbDatabase&&) noexcept = default;
MmdbDatabase& MmdbDatabase::operator=(MmdbDatabase&&) noexcept = default;
MmdbDatabase::~MmdbDatabase() = default;

Result<MmdbDatabase> MmdbDatabase::open(std::string_view bytes) {
    ImageFile image(bytes);
    if (!image.ok()) {
        return fail(Error("cannot hold the database in memory", image.error().value_or(Error("unknown error"))));
    }
    auto impl = std::make_unique<Impl>();
    const int status = MMDB_open(image.name().c_str(), MMDB_MODE_MMAP, &impl->mmdb);
    if (status != MMDB_SUCCESS) {
        return fail(Error(MMDB_strerror(status)));
    }
    impl->opened = true;
    // The mapping keeps the image alive; the file's name and descriptor are dropped
    // when `image` goes.
    return MmdbDatabase(std::move(impl));
}

std::optional<Country> MmdbDatabase::country_of(std::string_view socket_address) const {
    const auto ip = parse_socket_address(socket_address);
    if (!ip) {
        return std::nullopt;
    }
    sockaddr_storage storage{};
    if (ip->v6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
        sa->sin6_family = AF_INET6;
        std::memcpy(&sa->sin6_addr, ip->bytes.data(), 16);
    } else {
        auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
        sa->sin_family = AF_INET;
        std::memcpy(&sa->sin_addr, ip->bytes.data(), 4);
    }
    int mmdb_error = MMDB_SUCCESS;
    MMDB_lookup_result_s result =
        MMDB_lookup_sockaddr(&m_impl->mmdb, reinterpret_cast<const sockaddr*>(&storage), &mmdb_error);
    if (mmdb_error != MMDB_SUCCESS || !result.found_entry) {
        return std::nullopt;
    }
    static constexpr const char* code_path[] = {"country", "iso_code", nullptr};
    static constexpr const char* name_path[] = {"country", "names", "en", nullptr};
    std::string code;
    std::string name;
    const Field has_code = text_at(result.entry, code_path, code);
    const Field has_name = text_at(result.entry, name_path, name);
    if (has_code == Field::broken || has_name == Field::broken) {
        return std::nullopt;
    }
    if (has_code == Field::absent && has_name == Field::absent) {
        return std::nullopt;
    }
    Country country;
    if (has_code == Field::present) {
        country.code = code;
    }
    country.name = has_name == Field::present ? std::move(name) : std::move(code);
    return country;
}

// ---------------------------------------------------------------------------
// Holder and lookup

void GeoIpDatabase::store(MmdbDatabase database) {
    std::optional<MmdbDatabase> old;
    {
        const std::lock_guard lock(m_mutex);
        old = std::exchange(m_database, std::move(database));
    }
    // `old` is released here, outside the lock.
}

bool GeoIpDatabase::is_loaded() const {
    const std::lock_guard lock(m_mutex);
    return m_database.has_value();
}

std::optional<Country> lookup(const GeoIpDatabase& holder, std::string_view address) {
    const std::lock_guard lock(holder.m_mutex);
    if (!holder.m_database) {
        return std::nullopt;
    }
    return holder.m_database->country_of(address);
}

// ---------------------------------------------------------------------------
// Pure helpers

std::string expand_month(std::string_view url, std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    const std::string month = fmt::format("{:04}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1);
    std::string out;
    out.reserve(url.size());
    std::size_t from = 0;
    for (;;) {
        const auto at = url.find(month_placeholder, from);
        if (at == std::string_view::npos) {
            out.append(url.substr(from));
            return out;
        }
        out.append(url.substr(from, at - from));
        out.append(month);
        from = at + month_placeholder.size();
    }
}

bool is_fresh(std::chrono::system_clock::time_point modified, std::chrono::system_clock::time_point now) {
    if (modified > now) {
        return false;
    }
    return std::chrono::duration_cast<std::chrono::seconds>(now - modified) < freshness_limit;
}

Result<std::string> gunzip(std::string_view bytes, std::size_t max_output) {
    z_stream zs{};
    // 16 + window bits: gzip framing only (no zlib or raw deflate).
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
        return fail("cannot start the gzip decoder");
    }
    struct End {
        z_stream* zs;
        ~End() { inflateEnd(zs); }
    } end{&zs};

    std::string out;
    std::array<char, 64 * 1024> chunk{};
    if (bytes.size() > std::numeric_limits<uInt>::max()) {
        return fail("gzip data too large");
    }
    // zlib never writes through next_in; its type is not const-correct.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    for (;;) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
        zs.avail_out = static_cast<uInt>(chunk.size());
        const int rc = inflate(&zs, Z_NO_FLUSH);
        const std::size_t produced = chunk.size() - zs.avail_out;
        if (out.size() + produced > max_output) {
            return fail(fmt::format("decompressed data exceeds {} bytes", max_output));
        }
        out.append(chunk.data(), produced);
        if (rc == Z_STREAM_END) {
            if (zs.avail_in == 0) {
                return out;
            }
            // Another gzip member follows.
            if (inflateReset(&zs) != Z_OK) {
                return fail("cannot restart the gzip decoder");
            }
            continue;
        }
        if (rc == Z_OK) {
            continue;
        }
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
            return fail("gzip data ends before the end of its stream");
        }
        return fail(Error("invalid gzip data", Error(zs.msg != nullptr ? zs.msg : "corrupt stream")));
    }
}

// ---------------------------------------------------------------------------
// Download

asio::awaitable<Result<std::string>> download(const HttpClient& client, std::string url) {
    swarmkeep_http::Request request(std::move(url), max_database_bytes);
    auto response = co_await client.get(std::move(request));
    if (!response) {
        co_return std::unexpected(std::move(response.error()));
    }
    const int status = response->status;
    if (status >= 400 && status <= 599) {
        co_return fail(
            fmt::format("HTTP status {} error ({})", status < 500 ? "client" : "server", status_text(status)));
    }
    std::string body = std::move(response->body);
    if (body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0x1F &&
        static_cast<unsigned char>(body[1]) == 0x8B) {
        co_return gunzip(body);
    }
    co_return body;
}

// ---------------------------------------------------------------------------
// Loader

namespace {

using Bytes = std::shared_ptr<const std::string>;

// Runs the job on the blocking pool and resumes on the caller's executor. Jobs and
// the task around them are named closures: g++ 12 destroys a closure that is a
// temporary of a co_await expression twice.
template <class F>
asio::awaitable<std::invoke_result_t<F>> on_pool(asio::thread_pool& pool, F job) {
    using R = std::invoke_result_t<F>;
    auto task = [job = std::move(job)]() mutable -> asio::awaitable<R> {
        if constexpr (std::is_void_v<R>) {
            job();
            co_return;
        } else {
            co_return job();
        }
    };
    co_return co_await asio::co_spawn(pool.get_executor(), std::move(task), asio::use_awaitable);
}

std::optional<std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes;
}

// The cached file's bytes when it exists and is fresh at `now`.
std::optional<std::string> read_if_fresh(const fs::path& path, std::chrono::system_clock::time_point now) {
    std::error_code ec;
    const auto modified = fs::last_write_time(path, ec);
    if (ec || !fs::is_regular_file(path, ec)) {
        return std::nullopt;
    }
    if (!is_fresh(std::chrono::file_clock::to_sys(modified), now)) {
        return std::nullopt;
    }
    return read_whole(path);
}

asio::awaitable<Result<std::string>> download_with_fallback(const HttpClient& client, const std::string& url,
                                                            const Clock& clock) {
    if (url.find(month_placeholder) == std::string::npos) {
        co_return co_await download(client, url);
    }
    const auto now = clock();
    const std::string first = expand_month(url, now);
    auto result = co_await download(client, first);
    if (result) {
        co_return result;
    }
    log::debug(log_target, "GeoIP download {} failed: {}", first, result.error().chain());
    co_return co_await download(client, expand_month(url, now - fallback_distance));
}

// Opens the bytes on the blocking pool (co_spawn needs a default-constructible
// result, hence the optional).
asio::awaitable<Result<MmdbDatabase>> open_on(asio::thread_pool& pool, Bytes bytes) {
    const auto job = [bytes] { return std::optional<Result<MmdbDatabase>>(MmdbDatabase::open(*bytes)); };
    auto opened = co_await on_pool(pool, job);
    co_return std::move(*opened);
}

asio::awaitable<void> open_and_store(asio::thread_pool& pool, const std::shared_ptr<GeoIpDatabase>& holder,
                                     Bytes bytes) {
    auto opened = co_await open_on(pool, std::move(bytes));
    if (!opened) {
        log::warn(log_target, "failed to parse GeoIP database: {}", opened.error().message());
        co_return;
    }
    log::info(log_target, "GeoIP database loaded");
    holder->store(std::move(*opened));
}

}  // namespace

asio::awaitable<void> load(swarmkeep::runtime::Runtime& runtime, std::shared_ptr<GeoIpDatabase> holder,
                           Result<HttpClient> client, std::string url, fs::path path, Clock clock) {
    auto& pool = runtime.blocking_pool();

    const auto file = std::make_shared<const fs::path>(std::move(path));
    const auto now = clock();
    const auto read_fresh = [file, now] { return read_if_fresh(*file, now); };
    auto cached = co_await on_pool(pool, read_fresh);
    if (cached) {
        co_await open_and_store(pool, holder, std::make_shared<const std::string>(std::move(*cached)));
        co_return;
    }

    Result<std::string> downloaded = std::unexpected(Error("no HTTP client"));
    if (client) {
        downloaded = co_await download_with_fallback(*client, url, clock);
    } else {
        downloaded = std::unexpected(client.error());
    }

    if (downloaded) {
        const Bytes bytes = std::make_shared<const std::string>(std::move(*downloaded));
        auto opened = co_await open_on(pool, bytes);
        if (opened) {
            // Only a download that opened as a database replaces the cached file,
            // and it does so through a rename, so the old file survives any failure.
            // A failed write costs only the cache: the bytes are in memory already.
            const auto write = [bytes, file] { (void)platform::write_file_atomically(*file, *bytes, 0644); };
            co_await on_pool(pool, write);
            log::info(log_target, "GeoIP database loaded");
            holder->store(std::move(*opened));
            co_return;
        }
        downloaded = std::unexpected(std::move(opened.error()).context("the downloaded file is not an MMDB database"));
    }

    const auto read_any_age = [file] { return read_whole(*file); };
    auto existing = co_await on_pool(pool, read_any_age);
    if (!existing) {
        log::warn(log_target, "failed to load GeoIP database: {}", downloaded.error().chain());
        co_return;
    }
    log::warn(log_target, "GeoIP download failed ({}), using cached database", downloaded.error().chain());
    co_await open_and_store(pool, holder, std::make_shared<const std::string>(std::move(*existing)));
}

void start(std::shared_ptr<GeoIpDatabase> holder, swarmkeep::runtime::Runtime& runtime, const Profile& profile,
           const configuration::Configuration& config, const HttpClientFactory& build_client) {
    if (!settings::geoip::enabled.get(config)) {
        return;
    }
    auto url = settings::geoip::database_url.get(config);
    if (url.empty()) {
        return;
    }
    fs::path path = profile.folder() / file_name;
    Result<HttpClient> client = build_client ? build_client() : fail("no HTTP client");
    asio::co_spawn(runtime.executor(),
                   load(runtime, std::move(holder), std::move(client), std::move(url), std::move(path)),
                   [](const std::exception_ptr& error) {
                       if (!error) {
                           return;
                       }
                       try {
                           std::rethrow_exception(error);
                       } catch (const std::exception& e) {
                           log::error(log_target, "GeoIP loader stopped: {}", e.what());
                       } catch (...) {
                           log::error(log_target, "GeoIP loader stopped");
                       }
                   });
}

}  // namespace core::geoip
