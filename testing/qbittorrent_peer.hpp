// qbittorrent-nox (Debian's package, libtorrent 2.0) started by a test or a
// benchmark as a peer on loopback: a profile folder of its own with a config the
// test writes, its peer port (TCP and uTP alike) from the kernel, no DHT, local
// discovery, peer exchange, port forwarding or country lookups, so that it never
// sends anything off loopback, and its Web UI on loopback with local clients let
// in without a login. Driven through its Web API; stopped by its process id when
// destroyed. Every wait is bounded. Start it from a thread that outlives it (a
// test's own): the kernel ends it when that thread ends, so that a test that
// crashes leaves no peer running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fw_test {

struct QbittorrentOptions {
    // Its Session\BTProtocol: uTP-only still accepts TCP connections and closes them at once.
    enum class Protocol : std::uint8_t { both, tcp, utp };
    // Its Session\Encryption: allowed takes either kind of peer and prefers encryption.
    enum class Encryption : std::uint8_t { disabled, allowed, required };
    Protocol protocol = Protocol::both;
    Encryption encryption = Encryption::disabled;
    // Its Session\RefreshInterval in ms: how often torrents/info catches up with
    // libtorrent's counters. 0 leaves its default of 1.5 s.
    unsigned refresh_interval_ms = 0;
};

// One torrent's row of torrents/info.
struct QbittorrentTorrent {
    std::string state;  // "checkingDL", "stalledDL", "downloading", "uploading", "stalledUP", ...
    double progress = 0;
    std::uint64_t size = 0;
    std::uint64_t amount_left = 0;
    std::uint64_t completed = 0;  // verified bytes
    std::uint64_t downloaded = 0;
    std::uint64_t uploaded = 0;
    std::uint32_t num_seeds = 0;   // connected seeds
    std::uint32_t num_leechs = 0;  // connected leechers
    [[nodiscard]] bool checking() const;
    // Checked and holding every piece.
    [[nodiscard]] bool complete() const;
    // Checked and waiting for or taking data.
    [[nodiscard]] bool downloading() const;
};

class QbittorrentPeer {
public:
    // Null (with the reason in why) when the program is missing or does not come up.
    static std::unique_ptr<QbittorrentPeer> start(const QbittorrentOptions& options, std::string& why);
    static bool installed();
    ~QbittorrentPeer();
    QbittorrentPeer(const QbittorrentPeer&) = delete;
    QbittorrentPeer& operator=(const QbittorrentPeer&) = delete;

    // The port it takes peers on, over TCP and uTP, on 127.0.0.1.
    [[nodiscard]] std::uint16_t peer_port() const noexcept { return m_peer_port; }
    [[nodiscard]] std::uint16_t web_port() const noexcept { return m_web_port; }
    [[nodiscard]] pid_t pid() const noexcept { return m_pid; }
    [[nodiscard]] bool running();

    // Adds a v1 .torrent with its data in save_path (a multi-file torrent in a
    // folder of its name), started, and waits until torrents/info lists it. The
    // torrent's info hash (40 lowercase hex digits), which the calls below take.
    std::expected<std::string, std::string> add_torrent(const std::filesystem::path& torrent_file,
                                                        const std::filesystem::path& save_path);
    // The same for a torrent that qBittorrent knows by torrent_id (a v2-only one:
    // the first 20 bytes of its v2 info hash, as 40 lowercase hex digits).
    std::expected<std::string, std::string> add_torrent(const std::filesystem::path& torrent_file,
                                                        const std::filesystem::path& save_path,
                                                        const std::string& torrent_id);
    // Adds a magnet link, started, with its data to go to save_path, and waits
    // until torrents/info lists it as torrent_id.
    std::expected<std::string, std::string> add_magnet(const std::string& link, const std::filesystem::path& save_path,
                                                       const std::string& torrent_id);
    // None when it does not list the torrent or does not answer.
    [[nodiscard]] std::optional<QbittorrentTorrent> torrent(const std::string& info_hash);
    // Polls torrents/info every 50 ms until done() holds for the torrent, at most bound.
    bool wait_for(const std::string& info_hash, const std::function<bool(const QbittorrentTorrent&)>& done,
                  std::chrono::seconds bound);
    // Asks it to dial the peers ("127.0.0.1:PORT").
    std::expected<void, std::string> add_peers(const std::string& info_hash, const std::vector<std::string>& peers);
    // The torrent's upload limit in bytes per second (0: none).
    std::expected<void, std::string> set_upload_limit(const std::string& info_hash, std::uint64_t bytes_per_second);
    std::expected<void, std::string> stop_torrent(const std::string& info_hash);
    std::expected<void, std::string> resume_torrent(const std::string& info_hash);

    // For a failing test's output: its main log, the torrent's row and peers.
    [[nodiscard]] std::string diagnostics(const std::string& info_hash = {});

    // One Web API call; the body of a 200 answer. Form fields are URL-encoded here.
    std::expected<std::string, std::string> get(const std::string& path);
    std::expected<std::string, std::string> post_form(const std::string& path,
                                                      const std::vector<std::pair<std::string, std::string>>& fields);

private:
    QbittorrentPeer(pid_t pid, std::filesystem::path dir, std::uint16_t web_port)
        : m_pid(pid), m_dir(std::move(dir)), m_web_port(web_port) {}
    bool wait_up(std::chrono::seconds bound, std::string& why);
    // Stops the process by its id (SIGTERM, then SIGKILL) and reaps it.
    void stop();
    // torrents/add with the fields, then waits until torrents/info lists torrent_id.
    std::expected<std::string, std::string> add_form(const std::vector<std::pair<std::string, std::string>>& fields,
                                                     const std::string& file_part, const std::string& torrent_id);
    std::expected<void, std::string> post_ok(const std::string& path,
                                             const std::vector<std::pair<std::string, std::string>>& fields);

    pid_t m_pid = -1;
    std::filesystem::path m_dir;  // its profile, removed when it goes
    std::uint16_t m_web_port = 0;
    std::uint16_t m_peer_port = 0;
};

// Polls every 50 ms until done() holds, at most bound, and gives up early once
// progress() (a count of bytes moved) has not grown for stall: a transfer that
// stops fails within the stall bound rather than at the generous overall one.
bool wait_while_progressing(const std::function<bool()>& done, const std::function<std::uint64_t()>& progress,
                            std::chrono::seconds stall, std::chrono::seconds bound);

// Writes size pseudo-random bytes (a cheap generator, seeded) to a new file,
// creating its folder; false when it cannot.
bool write_pseudo_random_file(const std::filesystem::path& path, std::uint64_t size, std::uint64_t seed);

// Whether two files or folder trees hold the same names and bytes; the first
// difference otherwise. Reads in large blocks, so it suits hundreds of MiB.
[[nodiscard]] std::string compare_trees(const std::filesystem::path& expected, const std::filesystem::path& actual);

}  // namespace fw_test
