// The codec against a real peer: an aria2c seeder on loopback. We handshake with
// it over a plain TCP socket and decode everything it sends, through a 32 KiB ring
// buffer like the connection's, so that messages wrap around its end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "free_port.hpp"
#include "swarmkeep/bencode/decode.hpp"
#include "swarmkeep/peer_protocol/peer_protocol.hpp"

extern char** environ;

namespace pp = swarmkeep_peer_protocol;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t piece_length = 262144;  // mktorrent -l 18
constexpr std::size_t data_size = 3 * 1000 * 1000;
constexpr std::size_t piece_count = (data_size + piece_length - 1) / piece_length;

// A child process, stopped (SIGTERM, then SIGKILL) when this goes away.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }

    // Starts argv[0] from PATH with stdout and stderr to log (or to a pipe when
    // capture is set). Returns false when it cannot be started.
    bool start(const std::vector<std::string>& argv, const fs::path& log, bool capture = false) {
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int pipe_fds[2] = {-1, -1};
        if (capture) {
            if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
                return false;
            }
            posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        const int rc = posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (capture) {
            close(pipe_fds[1]);
            m_out = pipe_fds[0];
        }
        if (rc != 0) {
            m_pid = -1;
            return false;
        }
        return true;
    }

    // Reads the captured output until the child closes it or the deadline passes,
    // then waits for the child (bounded). Returns its exit status, -1 on timeout.
    int finish(std::string& output, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        char buf[4096];
        while (m_out >= 0 && Clock::now() < deadline) {
            pollfd p{m_out, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) {
                continue;
            }
            const ssize_t n = read(m_out, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            output.append(buf, static_cast<std::size_t>(n));
        }
        while (m_pid > 0 && Clock::now() < deadline) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                close_out();
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        stop();
        return -1;
    }

    void stop() {
        close_out();
        if (m_pid <= 0) {
            return;
        }
        kill(m_pid, SIGTERM);
        for (int i = 0; i < 300; ++i) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

    [[nodiscard]] bool running() { return m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0; }

private:
    void close_out() {
        if (m_out >= 0) {
            close(m_out);
            m_out = -1;
        }
    }

    pid_t m_pid = -1;
    int m_out = -1;
};

std::string run(const std::vector<std::string>& argv, const fs::path& log, int& status) {
    Child c;
    std::string out;
    status = c.start(argv, log, true) ? c.finish(out, 30s) : -1;
    return out;
}

std::vector<std::byte> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> out(chars.size());
    std::memcpy(out.data(), chars.data(), chars.size());
    return out;
}

// One aria2c seeder of freshly made random data for the whole suite.
struct Seeder {
    fs::path dir;
    fs::path torrent;
    std::vector<std::byte> data;
    std::vector<std::byte> torrent_bytes;
    std::array<std::byte, 20> info_hash{};
    std::uint16_t port = 0;
    Child aria2;
    std::string setup_error;

    void setup() {
        const fs::path base = fs::temp_directory_path() / "fw-aria2-XXXXXX";
        std::string t = base.string();
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) {
            setup_error = "cannot make a temporary folder";
            return;
        }
        dir = buf.data();

        std::mt19937_64 rng(std::random_device{}());
        data.resize(data_size);
        for (auto& b : data) {
            b = static_cast<std::byte>(rng());
        }
        std::ofstream(dir / "data.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));

        torrent = dir / "data.torrent";
        int status = 0;
        run({"mktorrent", "-l", "18", "-o", torrent.string(), (dir / "data.bin").string()}, dir / "mktorrent.log",
            status);
        if (status != 0 || !fs::exists(torrent)) {
            setup_error = "mktorrent failed (is the mktorrent package installed?)";
            return;
        }
        torrent_bytes = read_file(torrent);
        const std::string shown = run({"transmission-show", torrent.string()}, dir / "show.log", status);
        std::smatch m;
        if (status != 0 || !std::regex_search(shown, m, std::regex("Hash: ([0-9a-f]{40})"))) {
            setup_error = "transmission-show gave no info hash: " + shown;
            return;
        }
        const std::string hex = m[1];
        for (std::size_t i = 0; i < 20; ++i) {
            info_hash[i] = static_cast<std::byte>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
        }

        port = fw_test::free_port();
        if (port == 0) {
            setup_error = "no free port";
            return;
        }
        const bool started =
            aria2.start({"aria2c", "--no-conf", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
                         "--bt-external-ip=127.0.0.1", "--listen-port=" + std::to_string(port), "--seed-ratio=0",
                         "--check-integrity=true", "--summary-interval=0", "--console-log-level=notice",
                         "--stop-with-process=" + std::to_string(getpid()), "-d", dir.string(), torrent.string()},
                        dir / "aria2c.log");
        if (!started) {
            setup_error = "aria2c did not start (is the aria2 package installed?)";
        }
    }

    void teardown() {
        aria2.stop();
        if (!dir.empty()) {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    }
};

Seeder* g_seeder = nullptr;

// A peer connection to the seeder with a receive ring of 32 KiB.
class Connection {
public:
    static constexpr std::size_t ring_size = 32768;

    ~Connection() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }

    // Connects to 127.0.0.1:port, retrying until aria2c listens (it first checks
    // the data) or the deadline passes.
    bool connect_to(std::uint16_t port, Clock::time_point deadline) {
        while (Clock::now() < deadline) {
            m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                return true;
            }
            close(m_fd);
            m_fd = -1;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    bool send_all(std::span<const std::byte> bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
        return true;
    }

    bool send_message(const pp::Message& m, pp::PeerExtendedIds ids = {}) {
        std::vector<std::byte> out(16500);
        auto n = m.serialize(out, ids);
        if (!n) {
            ADD_FAILURE() << "serialize: " << n.error().to_string();
            return false;
        }
        return send_all(std::span(out).first(*n));
    }

    // Reads until the 68-byte handshake is there.
    std::optional<pp::Handshake> read_handshake(Clock::time_point deadline) {
        for (;;) {
            const auto [first, second] = filled();
            if (!second.empty()) {
                rotate();
                continue;
            }
            auto h = pp::Handshake::deserialize(first);
            if (h) {
                consume(h->len);
                return h->value;
            }
            if (!h.error().is<pp::MessageDeserializeError::NotEnoughData>()) {
                ADD_FAILURE() << "handshake: " << h.error().to_string();
                return std::nullopt;
            }
            if (!fill(deadline)) {
                return std::nullopt;
            }
        }
    }

    // Decodes the next message and hands it to fn while its bytes are still in the
    // ring; the bytes are consumed afterwards. False on timeout, close or error.
    template <class F>
    bool next_message(Clock::time_point deadline, F&& fn) {
        for (;;) {
            const auto [first, second] = filled();
            auto d = pp::Message::deserialize(first, second, ring_size);
            if (d) {
                fn(d->value);
                consume(d->len);
                return true;
            }
            if (d.error().is<pp::MessageDeserializeError::NeedContiguous>()) {
                rotate();
                continue;
            }
            if (!d.error().is<pp::MessageDeserializeError::NotEnoughData>()) {
                ADD_FAILURE() << "decoding a message from aria2c: " << d.error().to_string();
                return false;
            }
            if (!fill(deadline)) {
                return false;
            }
        }
    }

private:
    std::pair<pp::ByteView, pp::ByteView> filled() const {
        const std::size_t first_len = std::min(m_len, ring_size - m_start);
        return {pp::ByteView(m_ring.data() + m_start, first_len), pp::ByteView(m_ring.data(), m_len - first_len)};
    }

    void consume(std::size_t n) {
        m_start = (m_start + n) % ring_size;
        m_len -= n;
    }

    void rotate() {
        std::vector<std::byte> tmp(ring_size);
        const auto [first, second] = filled();
        std::copy(first.begin(), first.end(), tmp.begin());
        std::copy(second.begin(), second.end(), tmp.begin() + static_cast<std::ptrdiff_t>(first.size()));
        m_ring = std::move(tmp);
        m_start = 0;
    }

    // One read into the free space, bounded by the deadline.
    bool fill(Clock::time_point deadline) {
        if (m_len == ring_size) {
            ADD_FAILURE() << "ring full";
            return false;
        }
        const std::size_t w = (m_start + m_len) % ring_size;
        const std::size_t free_len = std::min(ring_size - m_len, ring_size - w);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        const ssize_t n = ::recv(m_fd, m_ring.data() + w, free_len, 0);
        if (n <= 0) {
            return false;
        }
        m_len += static_cast<std::size_t>(n);
        return true;
    }

    int m_fd = -1;
    std::vector<std::byte> m_ring = std::vector<std::byte>(ring_size);
    std::size_t m_start = 0;
    std::size_t m_len = 0;
};

class Aria2Interop : public testing::Test {
protected:
    static void SetUpTestSuite() {
        g_seeder = new Seeder();
        g_seeder->setup();
    }
    static void TearDownTestSuite() {
        g_seeder->teardown();
        delete g_seeder;
        g_seeder = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(g_seeder->setup_error.empty()) << g_seeder->setup_error;
        ASSERT_TRUE(g_seeder->aria2.running()) << "aria2c exited; see its log";
    }

    // Connects, exchanges handshakes with the given reserved bits, sends our
    // extended handshake and returns the connection with aria2c's handshake read.
    std::unique_ptr<Connection> connect(std::uint64_t reserved, pp::Handshake& theirs) {
        auto c = std::make_unique<Connection>();
        if (!c->connect_to(g_seeder->port, Clock::now() + 30s)) {
            ADD_FAILURE() << "could not connect to aria2c on port " << g_seeder->port;
            return nullptr;
        }
        pp::Handshake ours;
        ours.reserved = reserved;
        ours.info_hash = g_seeder->info_hash;
        const std::string id = "-FW0408-interop00001";
        std::memcpy(ours.peer_id.data(), id.data(), 20);
        std::array<std::byte, 68> hs{};
        ours.serialize(hs);
        if (!c->send_all(hs)) {
            ADD_FAILURE() << "sending the handshake";
            return nullptr;
        }
        auto h = c->read_handshake(Clock::now() + 20s);
        if (!h) {
            ADD_FAILURE() << "no handshake from aria2c";
            return nullptr;
        }
        theirs = *h;
        pp::ExtendedHandshake ext;
        ext.m = pp::ExtendedMessageIds::ours();
        const std::string v = "Ferrowisp interop";
        ext.v = pp::ByteView(reinterpret_cast<const std::byte*>(v.data()), v.size());
        if (!c->send_message(pp::Message::Extended{pp::ExtendedMessage(ext)})) {
            return nullptr;
        }
        return c;
    }
};

// What aria2c announces in its extended handshake: the ids we must use for it,
// the size of the info dictionary and its name.
void check_extended_handshake(const pp::ExtendedHandshake& h, std::optional<pp::ExtendedMessageIds>& ids) {
    ASSERT_TRUE(h.m.ut_metadata.has_value());
    EXPECT_NE(*h.m.ut_metadata, 0);
    auto torrent = swarmkeep_bencode::decode(g_seeder->torrent_bytes);
    ASSERT_TRUE(torrent.has_value());
    const auto* info = torrent->if_dict()->find("info");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(h.metadata_size, info->raw().size());
    ASSERT_TRUE(h.v.has_value());
    const std::string v(reinterpret_cast<const char*>(h.v->data()), h.v->size());
    EXPECT_EQ(v.rfind("aria2/", 0), 0u) << v;
    EXPECT_EQ(h.p, g_seeder->port);
    ids = h.m;
}

TEST_F(Aria2Interop, PlainHandshakeGetsBitfieldAndExtendedHandshake) {
    pp::Handshake theirs;
    auto c = connect(pp::reserved_bits::extension_protocol, theirs);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(theirs.info_hash, g_seeder->info_hash);
    EXPECT_TRUE(theirs.supports_extension_protocol());

    bool got_bitfield = false;
    bool got_ext = false;
    std::optional<pp::ExtendedMessageIds> ids;
    const auto deadline = Clock::now() + 20s;
    while (!(got_bitfield && got_ext)) {
        ASSERT_TRUE(c->next_message(deadline, [&](const pp::Message& m) {
            if (const auto* b = m.get_if<pp::Message::Bitfield>()) {
                got_bitfield = true;
                // A seeder has every piece; the spare bits of the last byte are 0.
                ASSERT_EQ(b->bytes.size(), (piece_count + 7) / 8);
                for (std::size_t i = 0; i < b->bytes.size() * 8; ++i) {
                    const bool bit = (std::to_integer<unsigned>(b->bytes[i / 8]) >> (7 - i % 8)) & 1;
                    EXPECT_EQ(bit, i < piece_count) << "bit " << i;
                }
            } else if (const auto* e = m.get_if<pp::Message::Extended>()) {
                const auto* h = e->message.get_if<pp::ExtendedHandshake>();
                ASSERT_NE(h, nullptr) << m.to_string();
                got_ext = true;
                check_extended_handshake(*h, ids);
            } else {
                // Without the fast extension only keep-alives and state messages may come.
                EXPECT_TRUE(m.is<pp::Message::KeepAlive>() || m.is<pp::Message::Unchoke>() ||
                            m.is<pp::Message::Choke>())
                    << m.to_string();
            }
        })) << "waiting for the bitfield and extended handshake";
    }
}

TEST_F(Aria2Interop, FastExtensionGetsHaveAllAllowedFastAndServesData) {
    pp::Handshake theirs;
    auto c = connect(pp::reserved_bits::extension_protocol | pp::reserved_bits::fast_extension, theirs);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(theirs.supports_fast_extension());

    bool got_have = false;
    bool got_ext = false;
    std::vector<std::uint32_t> allowed;
    std::optional<pp::ExtendedMessageIds> ids;
    auto deadline = Clock::now() + 20s;
    while (!(got_have && got_ext && !allowed.empty())) {
        ASSERT_TRUE(c->next_message(deadline, [&](const pp::Message& m) {
            if (m.is<pp::Message::HaveAll>()) {
                got_have = true;
            } else if (const auto* b = m.get_if<pp::Message::Bitfield>()) {
                got_have = true;
                EXPECT_EQ(b->bytes.size(), (piece_count + 7) / 8);
            } else if (const auto* a = m.get_if<pp::Message::AllowedFast>()) {
                EXPECT_LT(a->index, piece_count);
                allowed.push_back(a->index);
            } else if (const auto* e = m.get_if<pp::Message::Extended>()) {
                if (const auto* h = e->message.get_if<pp::ExtendedHandshake>()) {
                    got_ext = true;
                    check_extended_handshake(*h, ids);
                }
            }
        })) << "waiting for have-all, allowed-fast and the extended handshake";
    }
    ASSERT_TRUE(ids.has_value());

    // An allowed-fast piece may be requested while choked (BEP 6); ask for two
    // full blocks so that the ring wraps, and for the first metadata piece.
    const std::uint32_t piece = allowed.front();
    ASSERT_TRUE(c->send_message(pp::Message::Interested{}));
    ASSERT_TRUE(c->send_message(pp::Message::Request{{piece, 0, 16384}}));
    ASSERT_TRUE(c->send_message(pp::Message::Request{{piece, 16384, 16384}}));
    const auto peer_ids = [&ids]() { return ids; };
    ASSERT_TRUE(c->send_message(pp::Message::Extended{pp::ExtendedMessage(pp::UtMetadata(pp::UtMetadata::Request{0}))},
                                peer_ids));

    auto torrent = swarmkeep_bencode::decode(g_seeder->torrent_bytes);
    ASSERT_TRUE(torrent.has_value());
    const pp::ByteView info = torrent->if_dict()->find("info")->raw();

    int blocks = 0;
    bool got_metadata = false;
    deadline = Clock::now() + 30s;
    while (blocks < 2 || !got_metadata) {
        ASSERT_TRUE(c->next_message(deadline, [&](const pp::Message& m) {
            if (const auto* p = m.get_if<pp::Message::Piece>()) {
                EXPECT_EQ(p->index, piece);
                ASSERT_EQ(p->block.size(), 16384u);
                std::vector<std::byte> block(16384);
                p->block.copy_to(block);
                const std::size_t at = std::size_t{piece} * piece_length + p->begin;
                EXPECT_TRUE(
                    std::equal(block.begin(), block.end(), g_seeder->data.begin() + static_cast<std::ptrdiff_t>(at)))
                    << "block at " << p->begin;
                ++blocks;
            } else if (const auto* r = m.get_if<pp::Message::RejectRequest>()) {
                FAIL() << "aria2c rejected " << m.to_string() << " " << r->index;
            } else if (const auto* e = m.get_if<pp::Message::Extended>()) {
                if (const auto* um = e->message.get_if<pp::UtMetadata>()) {
                    const auto* d = um->get_if<pp::UtMetadataData>();
                    ASSERT_NE(d, nullptr) << um->to_string();
                    EXPECT_EQ(d->piece, 0u);
                    EXPECT_EQ(d->total_size, info.size());
                    std::vector<std::byte> got(d->len());
                    d->copy_to(got);
                    EXPECT_TRUE(std::equal(got.begin(), got.end(), info.begin(), info.end()));
                    got_metadata = true;
                }
            }
        })) << "waiting for the blocks and the metadata piece";
    }
}

}  // namespace
