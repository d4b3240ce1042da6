// The live torrent tests' engine session and generated torrents.
#include "support/live_harness.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <span>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "session_persistence/json.hpp"
#include "storage/filesystem/fs.hpp"
#include "stream_connect/stream_connector.hpp"
#include "stream_connect/tcp_halves.hpp"
#include "support/storage_fixtures.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/bencode/bencode_value.hpp"
#include "swarmkeep/bencode/id.hpp"
#include "swarmkeep/bencode/sha.hpp"

namespace live_test {

namespace sds = swarmkeep_dualstack_sockets;
using BV = swarmkeep_bencode::BencodeValue;

SocketAddr loopback(std::uint16_t port) { return SocketAddr(sds::IpAddr::v4({127, 0, 0, 1}), port); }

SocketAddr any_address(std::uint16_t port) { return SocketAddr(sds::IpAddr::v4({0, 0, 0, 0}), port); }

GeneratedTorrent generate_torrent(const std::string& name, const std::vector<std::pair<fs::path, std::size_t>>& files,
                                  std::uint32_t piece_length, std::uint32_t seed) {
    GeneratedTorrent t;
    t.name = name;
    t.piece_length = piece_length;
    Bytes stream;
    BV::List file_list;
    std::uint32_t s = seed;
    for (const auto& [path, size] : files) {
        auto bytes = storage_test::random_bytes(size, s++);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
        BV::List components;
        for (const auto& part : path) {
            components.emplace_back(part.string());
        }
        file_list.emplace_back(BV::Dict{{"length", static_cast<std::int64_t>(size)}, {"path", std::move(components)}});
        t.files.emplace_back(path, std::move(bytes));
    }
    std::string table;
    for (std::size_t off = 0; off < stream.size(); off += piece_length) {
        const std::size_t n = std::min<std::size_t>(piece_length, stream.size() - off);
        table += swarmkeep_bencode::as_text(
            swarmkeep_bencode::sha1(swarmkeep_bencode::ByteView(stream).subspan(off, n)).bytes());
    }
    const BV info = BV::Dict{{"name", name},
                             {"piece length", static_cast<std::int64_t>(piece_length)},
                             {"files", std::move(file_list)},
                             {"pieces", table}};
    auto info_bytes = info.encode().value();
    const BV whole = BV::Dict{{"info", info}};
    t.torrent_bytes = whole.encode().value();
    const auto hash = swarmkeep_bencode::sha1(info_bytes);
    std::copy_n(hash.bytes().begin(), 20, t.info_hash.begin());
    t.metadata = swarmkeep::TorrentMetadata::create(std::move(info_bytes), t.torrent_bytes).value();
    return t;
}

namespace {

// Reads or writes the files of a torrent as one stream, a piece at a time.
class PieceStream {
public:
    PieceStream(const fs::path& root, const std::vector<std::pair<fs::path, std::uint64_t>>& files, bool writing)
        : m_root(root), m_files(files), m_writing(writing) {}

    // Moves data.size() bytes between data and the files; false on an I/O failure.
    bool transfer(std::span<std::byte> data) {
        std::size_t done = 0;
        while (done < data.size()) {
            if (!m_file.is_open() || m_left == 0) {
                if (!open_next()) {
                    return false;
                }
                continue;
            }
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(m_left, data.size() - done));
            auto* p = reinterpret_cast<char*>(data.data() + done);
            if (m_writing) {
                m_file.write(p, static_cast<std::streamsize>(n));
            } else {
                m_file.read(p, static_cast<std::streamsize>(n));
            }
            if (!m_file) {
                return false;
            }
            m_left -= n;
            done += n;
        }
        return true;
    }
    [[nodiscard]] const fs::path& current() const { return m_files[m_next - 1].first; }

private:
    bool open_next() {
        m_file.close();
        if (m_next == m_files.size()) {
            return false;
        }
        const auto& [path, size] = m_files[m_next++];
        const fs::path full = m_root / path;
        if (m_writing) {
            fs::create_directories(full.parent_path());
            m_file.open(full, std::ios::binary | std::ios::out | std::ios::trunc);
        } else {
            std::error_code ec;
            if (fs::file_size(full, ec) != size || ec) {
                return false;
            }
            m_file.open(full, std::ios::binary | std::ios::in);
        }
        m_left = size;
        return m_file.is_open();
    }

    fs::path m_root;
    const std::vector<std::pair<fs::path, std::uint64_t>>& m_files;
    bool m_writing;
    std::fstream m_file;
    std::size_t m_next = 0;
    std::uint64_t m_left = 0;
};

std::uint64_t total_size(const std::vector<std::pair<fs::path, std::uint64_t>>& files) {
    std::uint64_t total = 0;
    for (const auto& f : files) {
        total += f.second;
    }
    return total;
}

}  // namespace

DiskTorrent write_generated_torrent(const std::string& name,
                                    const std::vector<std::pair<fs::path, std::uint64_t>>& files,
                                    std::uint32_t piece_length, std::uint64_t seed, const fs::path& folder) {
    DiskTorrent t;
    t.name = name;
    t.files = files;
    t.piece_length = piece_length;
    PieceStream out(folder / name, t.files, true);
    // xorshift64: cheap enough that a GiB is written at disk speed.
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    Bytes piece(piece_length);
    for (std::uint64_t left = total_size(files); left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece_length));
        for (std::size_t i = 0; i < n; i += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(piece.data() + i, &state, std::min<std::size_t>(8, n - i));
        }
        const std::span<std::byte> part(piece.data(), n);
        if (!out.transfer(part)) {
            throw std::runtime_error("cannot write the generated data below " + folder.string());
        }
        t.piece_hashes.push_back(swarmkeep_bencode::sha1(part));
        left -= n;
    }
    BV::List file_list;
    for (const auto& [path, size] : files) {
        BV::List components;
        for (const auto& part : path) {
            components.emplace_back(part.string());
        }
        file_list.emplace_back(BV::Dict{{"length", static_cast<std::int64_t>(size)}, {"path", std::move(components)}});
    }
    std::string table;
    for (const auto& h : t.piece_hashes) {
        table += swarmkeep_bencode::as_text(h.bytes());
    }
    const BV info = BV::Dict{{"name", name},
                             {"piece length", static_cast<std::int64_t>(piece_length)},
                             {"files", std::move(file_list)},
                             {"pieces", table}};
    t.torrent_bytes = BV(BV::Dict{{"info", info}}).encode().value();
    return t;
}

fs::path DiskTorrent::write_torrent(const fs::path& path) const {
    storage_test::write_file(path, torrent_bytes);
    return path;
}

std::string DiskTorrent::compare(const fs::path& folder) const {
    PieceStream in(folder / name, files, false);
    Bytes piece(piece_length);
    std::uint64_t left = total_size(files);
    for (std::size_t index = 0; index < piece_hashes.size(); ++index) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece_length));
        const std::span<std::byte> part(piece.data(), n);
        if (!in.transfer(part)) {
            return "piece " + std::to_string(index) + ": a file is missing, short or of the wrong size";
        }
        if (swarmkeep_bencode::sha1(part) != piece_hashes[index]) {
            return "piece " + std::to_string(index) + " differs (in or after " + in.current().string() + ")";
        }
        left -= n;
    }
    return {};
}

GeneratedTorrent crash_torrent(std::uint32_t seed) {
    return generate_torrent("crash", {{"first.bin", 9000000}, {"mid/second.bin", 12000000}, {"third.bin", 4165432}},
                            262144, seed);
}

GeneratedTorrent kill_torrent(std::uint32_t seed) {
    return generate_torrent("killed",
                            {{"a.bin", 40u << 20}, {"sub/b.bin", (40u << 20) + 12345}, {"c.bin", (16u << 20) - 12345}},
                            262144, seed);
}

void GeneratedTorrent::write_data(const fs::path& folder) const {
    for (const auto& [path, bytes] : files) {
        fs::create_directories((folder / name / path).parent_path());
        storage_test::write_file(folder / name / path, bytes);
    }
}

fs::path GeneratedTorrent::write_torrent(const fs::path& path) const {
    storage_test::write_file(path, torrent_bytes);
    return path;
}

std::string GeneratedTorrent::compare(const fs::path& folder) const {
    for (const auto& [path, bytes] : files) {
        const auto full = folder / name / path;
        if (!fs::exists(full)) {
            return "missing " + path.string();
        }
        const auto got = storage_test::read_file(full);
        if (got.size() != bytes.size()) {
            return path.string() + ": " + std::to_string(got.size()) + " bytes, expected " +
                   std::to_string(bytes.size());
        }
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (got[i] != bytes[i]) {
                return path.string() + ": differs at byte " + std::to_string(i);
            }
        }
    }
    return {};
}

namespace {

// FW_TEST_LOG (a filter such as "debug") shows the engine's log on the console.
[[maybe_unused]] const bool g_log_installed = [] {
    if (const char* text = std::getenv("FW_TEST_LOG")) {
        if (auto filter = swarmkeep::log::Filter::parse(text)) {
            return swarmkeep::log::install(*filter, swarmkeep::log::Outputs{{}, true, false});
        }
    }
    return false;
}();

class TorrentView final : public swarmkeep::session::IncomingTorrent {
public:
    explicit TorrentView(std::shared_ptr<swarmkeep::ManagedTorrent> t) : m_torrent(std::move(t)) {}
    std::size_t id() const override { return m_torrent->shared().id; }
    swarmkeep::InfoHash20 info_hash() const override {
        swarmkeep::InfoHash20 out{};
        std::copy_n(m_torrent->shared().info_hash.bytes().begin(), 20, out.begin());
        return out;
    }
    std::optional<swarmkeep::InfoHash20> second_info_hash() const override { return std::nullopt; }
    boost::asio::awaitable<swarmkeep::base::Status> wait_until_initialized() override {
        co_return co_await m_torrent->wait_until_initialized();
    }
    std::shared_ptr<swarmkeep::torrent_state::live::LiveState> live() override { return m_torrent->live(); }

private:
    std::shared_ptr<swarmkeep::ManagedTorrent> m_torrent;
};

std::array<std::byte, 20> random_peer_id() {
    std::array<std::byte, 20> id{};
    const std::string prefix = "-FW0001-";
    std::random_device rd;
    for (std::size_t i = 0; i < id.size(); ++i) {
        id[i] = i < prefix.size() ? static_cast<std::byte>(prefix[i]) : static_cast<std::byte>('0' + rd() % 10);
    }
    return id;
}

boost::asio::awaitable<void> admit(std::weak_ptr<MiniSession> weak, boost::asio::ip::tcp::socket socket,
                                   SocketAddr addr) {
    auto self = weak.lock();
    if (!self) {
        co_return;
    }
    auto halves = swarmkeep::stream_connect::split_tcp(std::move(socket));
    auto checked = co_await swarmkeep::session::check_incoming_connection(
        self, addr, std::move(halves.reader), std::move(halves.writer), swarmkeep::ConnectionKind::Tcp);
    if (checked) {
        auto live = std::move(checked->live);
        (void)live->add_incoming_peer(std::move(checked->connection));
    }
}

boost::asio::awaitable<void> accept_loop(std::weak_ptr<MiniSession> weak, sds::TcpListener* listener) {
    for (;;) {
        auto one = co_await listener->accept();
        if (!one) {
            co_return;
        }
        auto self = weak.lock();
        if (!self) {
            co_return;
        }
        auto strand = boost::asio::make_strand(self->runtime().executor());
        boost::asio::co_spawn(strand, admit(weak, std::move(one->first), one->second), boost::asio::detached);
    }
}

}  // namespace

std::shared_ptr<MiniSession> MiniSession::create(std::shared_ptr<swarmkeep::bitv::BitfieldFactory> bitfields) {
    auto s = std::shared_ptr<MiniSession>(new MiniSession());
    auto link = std::make_shared<swarmkeep::SessionLink>();
    link->bitfield_factory =
        bitfields ? std::move(bitfields) : std::make_shared<swarmkeep::bitv::InMemoryBitfieldFactory>();
    link->executor = s->m_runtime.executor();
    link->peer_id = random_peer_id();
    link->connector = swarmkeep::stream_connect::StreamConnector::create({}).value();
    link->stats = swarmkeep::session_stats::SessionStats::create();
    s->m_link = std::move(link);
    // Tasks on the runtime lock their weak pointer to the session while they run; were
    // the test's release the last but one, a worker would be left to tear down the
    // runtime it runs on and join itself. The test holds an owner of its own, whose
    // release winds the session down on the test's thread and waits for those tasks.
    MiniSession* raw = s.get();
    return std::shared_ptr<MiniSession>(raw, [inner = std::move(s)](MiniSession*) mutable {
        inner->wind_down();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (inner.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        inner->m_runtime.stop();
        inner.reset();
    });
}

void MiniSession::wind_down() {
    m_link->cancellation_token.cancel();
    std::vector<std::weak_ptr<swarmkeep::torrent_state::live::LiveState>> lives;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& t : m_torrents) {
            lives.emplace_back(t->live());
            (void)t->pause();
        }
    }
    if (m_listener) {
        boost::system::error_code ec;
        m_listener->acceptor().close(ec);
    }
    // The cancelled tasks let go of their torrents while the runtime still runs:
    // one freed while the runtime is torn down would wake channels whose service
    // is gone already (Boost leaves such a channel's waiter state behind).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline &&
           std::any_of(lives.begin(), lives.end(), [](const auto& live) { return !live.expired(); })) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

MiniSession::~MiniSession() {
    m_runtime.stop();
    std::lock_guard lock(m_mutex);
    m_torrents.clear();
}

std::shared_ptr<MiniSession> MiniSession::create_persistent(const fs::path& session_folder) {
    auto s = create();
    auto store = swarmkeep::runtime::block_on(
        s->m_runtime, swarmkeep::session_persistence::JsonSessionPersistenceStore::open(
                          session_folder, swarmkeep::spawn_utils::BlockingRunner::for_runtime(s->m_runtime, 2)));
    s->m_link->bitfield_factory = std::move(store).value();
    return s;
}

std::vector<std::uint32_t> stored_pieces(const fs::path& session_folder, const GeneratedTorrent& torrent) {
    std::vector<std::uint32_t> out;
    const auto path =
        session_folder / (swarmkeep_bencode::to_hex(swarmkeep_bencode::ByteView(torrent.info_hash)) + ".bitv");
    if (!fs::exists(path)) {
        return out;
    }
    const auto bytes = storage_test::read_file(path);
    const auto pieces = torrent.metadata->lengths().total_pieces();
    for (std::uint32_t i = 0; i < pieces && i / 8 < bytes.size(); ++i) {
        if ((std::to_integer<unsigned>(bytes[i / 8]) >> (7 - i % 8)) & 1U) {
            out.push_back(i);
        }
    }
    return out;
}

std::uint16_t MiniSession::listen() { return listen(loopback(0)); }

std::uint16_t MiniSession::listen(const SocketAddr& at) {
    auto listener = sds::TcpListener::bind(m_runtime.executor(), at, {});
    if (!listener) {
        return 0;
    }
    m_listener.emplace(std::move(*listener));
    boost::asio::co_spawn(boost::asio::make_strand(m_runtime.executor()), accept_loop(weak_from_this(), &*m_listener),
                          boost::asio::detached);
    return m_listener->local_addr().port();
}

std::shared_ptr<swarmkeep::ManagedTorrent> MiniSession::add(const GeneratedTorrent& torrent, const fs::path& folder,
                                                            swarmkeep::TorrentOptions options, bool padded_tail) {
    auto shared = std::make_shared<swarmkeep::ManagedTorrentShared>();
    {
        std::lock_guard lock(m_mutex);
        shared->id = m_next_id++;
    }
    shared->info_hash = swarmkeep_bencode::sha1(torrent.metadata->info_bytes());
    shared->output_folder = folder / torrent.name;
    shared->storage_factory = std::make_shared<swarmkeep::storage::filesystem::FilesystemStorageFactory>();
    shared->session = m_link;
    shared->options = std::move(options);
    shared->padded_tail = padded_tail;
    shared->spawner = swarmkeep::spawn_utils::BlockingRunner::for_runtime(m_runtime, 4);
    auto storage =
        shared->storage_factory->create_and_init(shared->output_folder, torrent.metadata->files(), true).value();
    auto init = std::make_shared<swarmkeep::torrent_state::InitializingState>(
        shared, torrent.metadata, std::move(storage), std::nullopt, false, false);
    auto managed = swarmkeep::ManagedTorrent::create(shared, torrent.metadata, init, std::nullopt, false);
    {
        std::lock_guard lock(m_mutex);
        m_torrents.push_back(managed);
    }
    (void)managed->start(false);
    return managed;
}

std::shared_ptr<swarmkeep::torrent_state::live::LiveState> MiniSession::wait_live(swarmkeep::ManagedTorrent& torrent,
                                                                                  std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto live = torrent.live()) {
            return live;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
}

bool MiniSession::wait_finished(swarmkeep::ManagedTorrent& torrent, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto live = torrent.live(); live && live->is_finished()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::vector<swarmkeep::InfoHash20> MiniSession::collect_info_hashes() const {
    std::lock_guard lock(m_mutex);
    std::vector<swarmkeep::InfoHash20> out;
    for (const auto& t : m_torrents) {
        swarmkeep::InfoHash20 h{};
        std::copy_n(t->shared().info_hash.bytes().begin(), 20, h.begin());
        out.push_back(h);
    }
    return out;
}

std::shared_ptr<swarmkeep::session::IncomingTorrent> MiniSession::find_torrent(
    const swarmkeep::InfoHash20& hash) const {
    std::lock_guard lock(m_mutex);
    for (const auto& t : m_torrents) {
        if (std::equal(hash.begin(), hash.end(), t->shared().info_hash.bytes().begin())) {
            return std::make_shared<TorrentView>(t);
        }
    }
    return nullptr;
}

}  // namespace live_test
