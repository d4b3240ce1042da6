// The country of a peer for the peer list: a local copy of a country-level IP
// database in the MaxMind DB format, kept as geoip.mmdb in the profile, fetched
// again at start-up once it is a week old, and held in memory for lookups.
//
// Everything here is optional: with the feature off, or before the loader has
// finished, every lookup answers none. No failure reaches the user; each one is
// a log record under the target below.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/app_error.hpp"
#include "core/configuration.hpp"
#include "core/http_client_factory.hpp"
#include "core/profile.hpp"
#include "swarmkeep/http/http_client.hpp"

namespace swarmkeep::runtime {
class Runtime;
}

namespace core::geoip {

inline constexpr std::string_view log_target = "ferrowisp_gui::core::geoip";

// The cached database, directly in the profile folder.
inline constexpr std::string_view file_name = "geoip.mmdb";
// Replaced in the download URL by the UTC year and month ("2026-03").
inline constexpr std::string_view month_placeholder = "{YYYY-MM}";
// A cached file younger than this (in whole seconds) is used without a download.
inline constexpr std::chrono::seconds freshness_limit{604'800};
// How far back the second try of a month URL goes.
inline constexpr std::chrono::seconds fallback_distance{28 * 86'400};
// The largest download, and the largest gzip output, accepted. Country databases
// are a few MiB; the limit only stops a broken or hostile server from filling
// memory or the disk.
inline constexpr std::size_t max_database_bytes = std::size_t{256} << 20;

// What a lookup answers: the record's ISO country code (may be absent) and its
// English name (the code when the record has no English name).
struct Country {
    std::optional<std::string> code;
    std::string name;

    friend bool operator==(const Country&, const Country&) = default;
};

// One opened MMDB database. It owns a private in-memory copy of the image, so
// nothing done to the file on disk afterwards can change or break it.
class MmdbDatabase {
public:
    // Opens the bytes of an MMDB file. Error: the reader's text ("The MaxMind DB
    // file contains invalid metadata", ...).
    [[nodiscard]] static Result<MmdbDatabase> open(std::string_view bytes);

    MmdbDatabase(MmdbDatabase&&) noexcept;
    MmdbDatabase& operator=(MmdbDatabase&&) noexcept;
    ~MmdbDatabase();

    // The country of a socket address text ("192.0.2.7:6881", "[2001:db8::1]:6881");
    // none for text that is not one, for an address without a record, and for any
    // reading or decoding error. Any thread.
    [[nodiscard]] std::optional<Country> country_of(std::string_view socket_address) const;

    struct Impl;

private:
    explicit MmdbDatabase(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// The shared holder of the loaded database: empty until the loader fills it.
// Start-up creates it and hands one reference to the loader, one to the window.
class GeoIpDatabase {
public:
    GeoIpDatabase() = default;
    GeoIpDatabase(const GeoIpDatabase&) = delete;
    GeoIpDatabase& operator=(const GeoIpDatabase&) = delete;

    // Replaces the held database (an earlier one is released).
    void store(MmdbDatabase database);
    [[nodiscard]] bool is_loaded() const;

private:
    friend std::optional<Country> lookup(const GeoIpDatabase& holder, std::string_view address);
    mutable std::mutex m_mutex;
    std::optional<MmdbDatabase> m_database;
};

// The wall clock, replaceable so that the month URL and the cache's age can be
// checked against a fixed date.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Every "{YYYY-MM}" of the URL replaced by the UTC year and month of `when`.
[[nodiscard]] std::string expand_month(std::string_view url, std::chrono::system_clock::time_point when);

// Whether a file last modified at `modified` is fresh at `now`: not dated in the
// future, and at most 604,799 whole seconds old.
[[nodiscard]] bool is_fresh(std::chrono::system_clock::time_point modified, std::chrono::system_clock::time_point now);

// Decodes a gzip stream (members one after another) to its end. Errors: data that
// is not gzip, a stream cut short, or more than max_output decoded bytes.
[[nodiscard]] Result<std::string> gunzip(std::string_view bytes, std::size_t max_output = max_database_bytes);

// Reads the settings and, when the feature is on and a URL is set, builds the
// HTTP client and spawns `load` on the runtime; returns at once without waiting.
// Nothing is reported to the caller.
void start(std::shared_ptr<GeoIpDatabase> holder, swarmkeep::runtime::Runtime& runtime, const Profile& profile,
           const configuration::Configuration& config, const HttpClientFactory& build_client);

// The loader, run once per start: the cached file when fresh, else a download
// (with the month fallback), else the cached file whatever its age; a download
// replaces the cached file only once it has opened as a database. Runs on the
// runtime; file work goes to its blocking pool.
[[nodiscard]] boost::asio::awaitable<void> load(swarmkeep::runtime::Runtime& runtime,
                                                std::shared_ptr<GeoIpDatabase> holder,
                                                Result<swarmkeep_http::HttpClient> client, std::string url,
                                                std::filesystem::path path,
                                                Clock clock = std::chrono::system_clock::now);

// One GET of the URL. Errors: the client's, a status from 400 to 599, or the gzip
// decoder's for a body that starts with the gzip magic bytes 0x1F 0x8B (such a
// body is decoded; any other is the result as it came).
[[nodiscard]] boost::asio::awaitable<Result<std::string>> download(const swarmkeep_http::HttpClient& client,
                                                                   std::string url);

// The country of a peer's socket address text, or none (see MmdbDatabase::country_of).
// Holds the holder's lock for the one lookup; called on the window thread.
[[nodiscard]] std::optional<Country> lookup(const GeoIpDatabase& holder, std::string_view address);

}  // namespace core::geoip

namespace core {
using geoip::GeoIpDatabase;
}  // namespace core
