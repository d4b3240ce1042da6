// A small engine session for the live torrent tests: a runtime, the session link
// torrents reach it through, a TCP listener that runs the incoming check and hands
// admitted connections to the torrent's live state, and torrents of generated
// multi-file data.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bitv_factory.hpp"
#include "managed_torrent.hpp"
#include "session/incoming_check.hpp"
#include "swarmkeep/bencode/id.hpp"
#include "swarmkeep/dualstack_sockets/socket.hpp"
#include "swarmkeep/ip_ranges.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "torrent_shared.hpp"
#include "torrent_state/live/live_state.hpp"

namespace live_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::byte>;
using swarmkeep_dualstack_sockets::SocketAddr;

[[nodiscard]] SocketAddr loopback(std::uint16_t port);
// 0.0.0.0 and the port.
[[nodiscard]] SocketAddr any_address(std::uint16_t port);

// A torrent over random files, each given by its relative path and size.
struct GeneratedTorrent {
    std::string name;
    std::vector<std::pair<fs::path, Bytes>> files;  // relative to the torrent's folder
    std::uint32_t piece_length = 0;
    std::shared_ptr<const swarmkeep::TorrentMetadata> metadata;
    Bytes torrent_bytes;  // a whole .torrent (no announce)
    std::array<std::byte, 20> info_hash{};

    // Writes the files below folder/name.
    void write_data(const fs::path& folder) const;
    // Writes the .torrent file; returns its path.
    fs::path write_torrent(const fs::path& path) const;
    // Whether folder/name holds exactly the files' bytes; the first difference otherwise.
    [[nodiscard]] std::string compare(const fs::path& folder) const;
};

// The pieces set in a stored bitfield file (none when it cannot be read).
[[nodiscard]] std::vector<std::uint32_t> stored_pieces(const fs::path& session_folder, const GeneratedTorrent& torrent);

[[nodiscard]] GeneratedTorrent generate_torrent(const std::string& name,
                                                const std::vector<std::pair<fs::path, std::size_t>>& files,
                                                std::uint32_t piece_length, std::uint32_t seed);

// A torrent too large to hold in memory: its files are generated straight into
// a folder, and copies are checked against the piece hashes read back from disk.
struct DiskTorrent {
    std::string name;
    std::vector<std::pair<fs::path, std::uint64_t>> files;  // relative to the torrent's folder
    std::uint32_t piece_length = 0;
    std::vector<swarmkeep_bencode::Id20> piece_hashes;
    Bytes torrent_bytes;  // a whole .torrent (no announce)

    // Writes the .torrent file; returns its path.
    fs::path write_torrent(const fs::path& path) const;
    // Whether folder/name holds files of the right sizes whose every piece has
    // its hash; the first difference otherwise.
    [[nodiscard]] std::string compare(const fs::path& folder) const;
};

// Writes pseudo-random files below folder/name and makes their torrent.
[[nodiscard]] DiskTorrent write_generated_torrent(const std::string& name,
                                                  const std::vector<std::pair<fs::path, std::uint64_t>>& files,
                                                  std::uint32_t piece_length, std::uint64_t seed,
                                                  const fs::path& folder);

// The crash test's torrent: 24 MiB in three files, pieces of 256 KiB, the last
// one shorter.
[[nodiscard]] GeneratedTorrent crash_torrent(std::uint32_t seed);
// The kill test's larger torrent: 96 MiB in three files, pieces of 256 KiB, so
// that half of it spans several 16 MiB flushes.
[[nodiscard]] GeneratedTorrent kill_torrent(std::uint32_t seed);

class MiniSession final : public swarmkeep::session::IncomingCheckSession,
                          public std::enable_shared_from_this<MiniSession> {
public:
    // bitfields: where torrents keep their have bits (in memory when null).
    static std::shared_ptr<MiniSession> create(std::shared_ptr<swarmkeep::bitv::BitfieldFactory> bitfields = nullptr);
    // Keeps have bits in the session folder (the JSON store's bitfield files).
    static std::shared_ptr<MiniSession> create_persistent(const fs::path& session_folder);
    ~MiniSession() override;

    // Listens on 127.0.0.1 (a port from the kernel) and admits incoming peers.
    std::uint16_t listen();
    // The same on another address; its port is 0 for one from the kernel.
    std::uint16_t listen(const SocketAddr& at);
    // Adds the torrent with its data in folder/name and starts it (check, then live).
    // padded_tail: as AddParams::padded_tail (a v2-only torrent's last piece).
    std::shared_ptr<swarmkeep::ManagedTorrent> add(const GeneratedTorrent& torrent, const fs::path& folder,
                                                   swarmkeep::TorrentOptions options = {}, bool padded_tail = false);
    // The torrent's live state once it is live (at most limit); null otherwise.
    std::shared_ptr<swarmkeep::torrent_state::live::LiveState> wait_live(
        swarmkeep::ManagedTorrent& torrent, std::chrono::seconds limit = std::chrono::seconds(60));
    // Polls until the torrent needs nothing more.
    bool wait_finished(swarmkeep::ManagedTorrent& torrent, std::chrono::seconds limit);

    swarmkeep::runtime::Runtime& runtime() noexcept { return m_runtime; }
    [[nodiscard]] const std::shared_ptr<swarmkeep::SessionLink>& link() const noexcept { return m_link; }

    // IncomingCheckSession
    std::optional<std::chrono::nanoseconds> read_write_timeout() const override { return std::chrono::seconds(10); }
    const swarmkeep::ip_ranges::IpRanges& block_list() const override { return m_blocked; }
    const swarmkeep::ip_ranges::IpRanges* allow_list() const override { return nullptr; }
    void count_blocked_incoming_connection() override {}
    std::shared_ptr<const swarmkeep::IncomingStreamTransform> incoming_transform() const override {
        return m_transform;
    }
    // Wraps every connection accepted from now on (none at first).
    void set_incoming_transform(std::shared_ptr<const swarmkeep::IncomingStreamTransform> transform) {
        m_transform = std::move(transform);
    }
    std::vector<swarmkeep::InfoHash20> collect_info_hashes() const override;
    std::shared_ptr<swarmkeep::session::IncomingTorrent> find_torrent(const swarmkeep::InfoHash20& hash) const override;
    std::array<std::byte, 20> peer_id() const override { return m_link->peer_id; }
    swarmkeep::session::IncomingCheckGate& incoming_check_gate() override { return m_gate; }

private:
    MiniSession() = default;
    // Cancels the session's work, pauses its torrents and waits for their live states to go.
    void wind_down();

    swarmkeep::runtime::Runtime m_runtime{4, 4};
    std::shared_ptr<swarmkeep::SessionLink> m_link;
    swarmkeep::ip_ranges::IpRanges m_blocked;
    swarmkeep::session::IncomingCheckGate m_gate{64};
    std::shared_ptr<const swarmkeep::IncomingStreamTransform> m_transform;
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<swarmkeep::ManagedTorrent>> m_torrents;
    std::optional<swarmkeep_dualstack_sockets::TcpListener> m_listener;
    std::size_t m_next_id = 1;
};

}  // namespace live_test
