// Two engine sessions with TCP off on both sides: the leecher dials the seeder's
// uTP socket and downloads multi-file data byte for byte.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/utp_sessions.hpp"
#include "swarmkeep/listen/listener_options.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "temp_dir.hpp"

namespace {

using namespace utp_sessions;
using namespace std::chrono_literals;

class UtpTransfer : public testing::Test {
protected:
    swarmkeep::base::Result<std::shared_ptr<ss::SessionImpl>> start(const std::string& name) {
        return swarmkeep::runtime::block_on(rt, ss::SessionImpl::create(rt, dir.path() / name, utp_only_options()));
    }
    void TearDown() override {
        for (auto& s : sessions) {
            swarmkeep::runtime::block_on(rt, s->stop());
        }
    }

    // Seeds torrent from a session that takes uTP only and returns its address.
    std::optional<swarmkeep_dualstack_sockets::SocketAddr> start_seeder(const live_test::GeneratedTorrent& torrent) {
        torrent.write_data(dir.path() / "seed");
        auto seeder = start("seed-downloads");
        EXPECT_TRUE(seeder) << seeder.error().chain();
        if (!seeder) {
            return std::nullopt;
        }
        sessions.push_back(*seeder);
        ss::AddParams params;
        params.output_folder = (dir.path() / "seed").string();
        params.append_default_sub_folder = true;
        params.allow_overwrite = true;
        auto seeded = swarmkeep::runtime::block_on(rt, (*seeder)->add_torrent(bytes_source(torrent), params));
        EXPECT_TRUE(seeded) << seeded.error().chain();
        if (!seeded || !wait_for([&] { return finished(std::get<ss::AddedTorrent>(*seeded).handle.managed()); }, 30s)) {
            return std::nullopt;
        }
        return (*seeder)->listen_addr();
    }

    // Adds torrent, with its data under folder, to a seeding session; true once it is complete.
    bool seed(ss::SessionImpl& seeder, const live_test::GeneratedTorrent& torrent, const std::string& folder) {
        torrent.write_data(dir.path() / folder);
        ss::AddParams params;
        params.output_folder = (dir.path() / folder).string();
        params.append_default_sub_folder = true;
        params.allow_overwrite = true;
        auto seeded = swarmkeep::runtime::block_on(rt, seeder.add_torrent(bytes_source(torrent), params));
        EXPECT_TRUE(seeded) << seeded.error().chain();
        return seeded && wait_for([&] { return finished(std::get<ss::AddedTorrent>(*seeded).handle.managed()); }, 30s);
    }

    fw_test::TempDir dir;
    swarmkeep::runtime::Runtime rt{4};
    std::vector<std::shared_ptr<ss::SessionImpl>> sessions;
};

TEST_F(UtpTransfer, TwoSessionsTransferATorrentOverUtpOnly) {
    // Pieces of 64 KiB over about 5 MiB in five files, one empty-ish, the last
    // piece shorter, and files that start and end inside pieces.
    const auto torrent = live_test::generate_torrent(
        "utp-set",
        {{"a.bin", 1500000}, {"sub/b.bin", 1}, {"sub/deep/c.bin", 3000001}, {"d.bin", 65536}, {"z.txt", 777777}}, 65536,
        29);
    torrent.write_data(dir.path() / "seed");

    auto seeder = start("seed-downloads");
    ASSERT_TRUE(seeder) << seeder.error().chain();
    sessions.push_back(*seeder);
    const auto seed_addr = (*seeder)->listen_addr();
    ASSERT_TRUE(seed_addr);
    // Nothing listens for TCP on the session's port.
    EXPECT_FALSE(tcp_accepts("127.0.0.1", seed_addr->port()));

    ss::AddParams seed_params;
    seed_params.output_folder = (dir.path() / "seed").string();
    seed_params.append_default_sub_folder = true;
    seed_params.allow_overwrite = true;
    auto seeded = swarmkeep::runtime::block_on(rt, (*seeder)->add_torrent(bytes_source(torrent), seed_params));
    ASSERT_TRUE(seeded) << seeded.error().chain();
    const auto seed_handle = std::get<ss::AddedTorrent>(*seeded).handle.managed();
    ASSERT_TRUE(wait_for([&] { return finished(seed_handle); }, 30s));

    auto leecher = start("leech-downloads");
    ASSERT_TRUE(leecher) << leecher.error().chain();
    sessions.push_back(*leecher);
    ss::AddParams leech_params;
    leech_params.output_folder = (dir.path() / "leech").string();
    leech_params.append_default_sub_folder = true;
    leech_params.initial_peers = std::vector<swarmkeep_dualstack_sockets::SocketAddr>{*seed_addr};
    auto leeching = swarmkeep::runtime::block_on(rt, (*leecher)->add_torrent(bytes_source(torrent), leech_params));
    ASSERT_TRUE(leeching) << leeching.error().chain();
    const auto leech_handle = std::get<ss::AddedTorrent>(*leeching).handle.managed();
    ASSERT_TRUE(wait_for([&] { return finished(leech_handle); }, 90s));
    EXPECT_EQ(torrent.compare(dir.path() / "leech"), "");

    const auto dialled = outgoing_v4(**leecher);
    EXPECT_EQ(dialled.tcp, 0u);
    EXPECT_GE(dialled.utp_successes, 1u);
}

// A leecher that dials over TCP first, as sessions do by default, reaches a peer
// that takes uTP only: its refused TCP attempt hands over to uTP at once.
TEST_F(UtpTransfer, APeerThatRefusesTcpIsReachedOverUtp) {
    const auto torrent = live_test::generate_torrent("utp-fallback", {{"x.bin", 2500000}}, 65536, 31);
    const auto seed_addr = start_seeder(torrent);
    ASSERT_TRUE(seed_addr);
    ASSERT_FALSE(tcp_accepts("127.0.0.1", seed_addr->port()));

    auto options = utp_only_options();
    options.listen->mode = swarmkeep::listen::ListenerMode::TcpAndUtp;
    options.connect->enable_tcp = true;
    auto leecher =
        swarmkeep::runtime::block_on(rt, ss::SessionImpl::create(rt, dir.path() / "leech-downloads", options));
    ASSERT_TRUE(leecher) << leecher.error().chain();
    sessions.push_back(*leecher);
    ss::AddParams params;
    params.output_folder = (dir.path() / "leech").string();
    params.append_default_sub_folder = true;
    params.initial_peers = std::vector<swarmkeep_dualstack_sockets::SocketAddr>{*seed_addr};
    auto leeching = swarmkeep::runtime::block_on(rt, (*leecher)->add_torrent(bytes_source(torrent), params));
    ASSERT_TRUE(leeching) << leeching.error().chain();
    ASSERT_TRUE(wait_for([&] { return finished(std::get<ss::AddedTorrent>(*leeching).handle.managed()); }, 60s));
    EXPECT_EQ(torrent.compare(dir.path() / "leech"), "");
    const auto dialled = outgoing_v4(**leecher);
    EXPECT_GE(dialled.tcp, 1u);
    EXPECT_GE(dialled.utp_successes, 1u);
}

// Accepts TCP connections on a port and closes each at once, as a peer that
// takes uTP only does; counts them. Stopped and joined when it goes.
class ClosingTcpListener {
public:
    explicit ClosingTcpListener(std::uint16_t port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_ok = ::bind(m_fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && ::listen(m_fd, 16) == 0;
        m_thread = std::thread([this] {
            while (!m_stop.load()) {
                pollfd p{m_fd, POLLIN, 0};
                if (::poll(&p, 1, 20) == 1) {
                    const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c >= 0) {
                        ::close(c);
                        ++m_accepted;
                    }
                }
            }
        });
    }
    ~ClosingTcpListener() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    ClosingTcpListener(const ClosingTcpListener&) = delete;
    ClosingTcpListener& operator=(const ClosingTcpListener&) = delete;

    [[nodiscard]] bool ok() const noexcept { return m_ok; }
    [[nodiscard]] int accepted() const noexcept { return m_accepted.load(); }

private:
    int m_fd = -1;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::thread m_thread;
};

// A peer that takes uTP only but still accepts TCP and closes it at once (as
// libtorrent does with only uTP switched on): the leecher's TCP stream closes
// before the peer's handshake, so the connection is made again over uTP and the
// download completes. The peer is remembered: a second torrent from it is dialled
// with uTP ahead and no further TCP connection reaches it.
TEST_F(UtpTransfer, APeerThatClosesTcpAtOnceIsReachedOverUtpAndRemembered) {
    const auto first = live_test::generate_torrent("utp-closing-1", {{"x.bin", 1500000}}, 65536, 33);
    const auto second = live_test::generate_torrent("utp-closing-2", {{"y.bin", 900000}}, 65536, 34);
    // The seeder's uTP port is the kernel's choice; another test may hold the
    // same number over TCP, so a seeder whose number is taken is given up.
    std::optional<ClosingTcpListener> listener;
    std::optional<swarmkeep_dualstack_sockets::SocketAddr> seed_addr;
    for (int attempt = 0; attempt < 10 && !(listener && listener->ok()); ++attempt) {
        listener.reset();
        auto seeder = start("seed-downloads-" + std::to_string(attempt));
        ASSERT_TRUE(seeder) << seeder.error().chain();
        sessions.push_back(*seeder);
        const auto listening = (*seeder)->listen_addr();
        ASSERT_TRUE(listening);
        seed_addr = *listening;
        listener.emplace(listening->port());
        if (listener->ok()) {
            ASSERT_TRUE(seed(**seeder, first, "seed1"));
            ASSERT_TRUE(seed(**seeder, second, "seed2"));
        }
    }
    ASSERT_TRUE(listener && listener->ok());
    ClosingTcpListener& closing = *listener;

    auto options = utp_only_options();
    options.listen->mode = swarmkeep::listen::ListenerMode::TcpAndUtp;
    options.connect->enable_tcp = true;
    auto leecher =
        swarmkeep::runtime::block_on(rt, ss::SessionImpl::create(rt, dir.path() / "leech-downloads", options));
    ASSERT_TRUE(leecher) << leecher.error().chain();
    sessions.push_back(*leecher);
    auto download = [&](const live_test::GeneratedTorrent& torrent, const std::string& folder) {
        ss::AddParams params;
        params.output_folder = (dir.path() / folder).string();
        params.append_default_sub_folder = true;
        params.initial_peers = std::vector<swarmkeep_dualstack_sockets::SocketAddr>{*seed_addr};
        auto added = swarmkeep::runtime::block_on(rt, (*leecher)->add_torrent(bytes_source(torrent), params));
        EXPECT_TRUE(added) << added.error().chain();
        return added && wait_for([&] { return finished(std::get<ss::AddedTorrent>(*added).handle.managed()); }, 30s) &&
               torrent.compare(dir.path() / folder) == "";
    };
    ASSERT_TRUE(download(first, "leech1"));
    EXPECT_GE(closing.accepted(), 1);
    const auto after_first = outgoing_v4(**leecher);
    EXPECT_GE(after_first.tcp, 1u);
    EXPECT_GE(after_first.utp_successes, 1u);

    const int accepted = closing.accepted();
    ASSERT_TRUE(download(second, "leech2"));
    const auto after_second = outgoing_v4(**leecher);
    EXPECT_EQ(after_second.tcp, after_first.tcp) << "the remembered peer was dialled over TCP first";
    EXPECT_EQ(closing.accepted(), accepted);
    EXPECT_GT(after_second.utp_successes, after_first.utp_successes);
}

}  // namespace
