// Creating a new .torrent file for the Create torrent dialog, on the service's
// runtime: hashing and writing run on the blocking pool, never on the workers.
#include <cstdio>
#include <fstream>

#include "bittorrent/detail/service.hpp"
#include "bittorrent/torrent_create.hpp"

namespace bittorrent::session {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Writes next to the output and renames over it, so that a failed write leaves
// an existing file as it was instead of truncated.
std::expected<void, std::string> write_whole_file(const fs::path& output, const std::vector<std::byte>& bytes) {
    fs::path temporary = output;
    temporary += ".part";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) {
            return std::unexpected("cannot create " + temporary.string());
        }
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) {
            out.close();
            std::error_code ignored;
            fs::remove(temporary, ignored);
            return std::unexpected("cannot write " + temporary.string());
        }
    }
    std::error_code ec;
    fs::rename(temporary, output, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return std::unexpected("cannot write " + output.string() + ": " + ec.message());
    }
    return {};
}

CreateTorrentOutcome create_and_write(const torrent_create::TorrentCreateOptions& request, const fs::path& output) {
    try {
        auto bytes = torrent_create::create(request);
        if (!bytes) {
            return std::unexpected(bytes.error().chain());
        }
        // A creation stopped once its hashing was over writes nothing either.
        if (request.progress && request.progress->stop.load()) {
            return std::unexpected(std::string("creation cancelled"));
        }
        if (auto written = write_whole_file(output, *bytes); !written) {
            return std::unexpected(std::move(written.error()));
        }
        return std::move(*bytes);
    } catch (const std::exception& e) {
        // The creator's job ended abnormally; the caller still gets its one answer.
        return std::unexpected(std::string("creating the torrent failed: ") + e.what());
    }
}

// The task holds no handle to the service: only the blocking pool, which lives
// as long as the runtime it runs on.
asio::awaitable<void> create_task(asio::thread_pool* pool, torrent_create::TorrentCreateOptions request,
                                  fs::path output, std::function<void(CreateTorrentOutcome)> done) {
    auto job = [req = std::move(request), path = std::move(output)] { return create_and_write(req, path); };
    auto outcome = co_await swarmkeep::runtime::spawn_blocking(*pool, std::move(job));
    done(std::move(outcome));
}

}  // namespace

void Service::create_torrent_file(const torrent_create::TorrentCreateOptions& request, fs::path output,
                                  std::function<void(CreateTorrentOutcome)> done) {
    spawn_operation("create_torrent",
                    create_task(&m_runtime->blocking_pool(), request, std::move(output), std::move(done)));
}

}  // namespace bittorrent::session
