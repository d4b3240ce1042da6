// The accept loop over a real loopback TCP listener: checks run beside each other
// up to the limit, an accept error pauses accepting but not the checks under way,
// and a gone session ends the loop.
#include "session/accept_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "listen/accept_source.hpp"
#include "support/incoming_fakes.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/runtime/cancellation.hpp"
#include "swarmkeep/runtime/spawn.hpp"

namespace {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;
namespace ss = swarmkeep::session;
namespace sds = swarmkeep_dualstack_sockets;
using conn_test::Bytes;
using conn_test::FakeSession;
using conn_test::FakeTorrent;
using conn_test::Init;

const conn_test::Id20 k_hash = conn_test::id_from_text("accept-loop-hash....");
const conn_test::Id20 k_theirs = conn_test::id_from_text("-XX0001-theirs123456");

// Wraps the TCP source: counts accepts and can fail the n-th one.
class ScriptedSource final : public swarmkeep::listen::AcceptSource {
public:
    ScriptedSource(std::unique_ptr<swarmkeep::listen::AcceptSource> inner, int fail_at)
        : m_inner(std::move(inner)), m_fail_at(fail_at) {}
    asio::awaitable<swarmkeep::base::Result<swarmkeep::listen::Accepted>> accept() override {
        const int n = ++*accepts;
        if (n == m_fail_at) {
            co_return swarmkeep::base::fail(
                swarmkeep::base::Error("error accepting TCP", swarmkeep::base::Error("too many open files")));
        }
        co_return co_await m_inner->accept();
    }
    swarmkeep::ConnectionKind kind() const noexcept override { return swarmkeep::ConnectionKind::Tcp; }
    std::shared_ptr<int> accepts = std::make_shared<int>(0);

private:
    std::unique_ptr<swarmkeep::listen::AcceptSource> m_inner;
    int m_fail_at;
};

struct Admitted {
    std::vector<std::string> addrs;
};

class AcceptLoop : public testing::Test {
protected:
    AcceptLoop() {
        session->torrents.push_back(std::make_shared<FakeTorrent>(3, k_hash, std::nullopt, Init::Ready, true));
        session->timeout = std::chrono::milliseconds(600);
        auto listener = sds::TcpListener::bind(io.get_executor(), sds::SocketAddr::parse("127.0.0.1:0").value(), {});
        port = listener->local_addr().port();
        tcp = swarmkeep::listen::tcp_accept_source(std::move(*listener));
    }

    ss::AcceptLoopHooks hooks() {
        ss::AcceptLoopHooks h;
        h.upgrade_session = [this]() -> std::shared_ptr<ss::IncomingCheckSession> {
            if (session_gone) {
                return nullptr;
            }
            return session;
        };
        h.admit = [this](ss::CheckedIncoming checked) {
            admitted.addrs.push_back(checked.connection.addr.to_string());
        };
        return h;
    }

    // A client that connects at once and sends its handshake after `delay`.
    void client(std::chrono::milliseconds delay, bool good = true) {
        asio::co_spawn(
            io,
            [this, delay, good]() -> asio::awaitable<void> {
                conn_test::tcp::socket s(io);
                co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
                asio::steady_timer t(io, delay);
                co_await t.async_wait(asio::use_awaitable);
                const Bytes hs =
                    good ? conn_test::handshake_bytes(0x100004, k_hash, k_theirs) : Bytes(68, std::byte{'x'});
                co_await conn_test::send_all(s, hs);
                asio::steady_timer hold(io, std::chrono::seconds(3));
                co_await hold.async_wait(asio::use_awaitable);
            },
            asio::detached);
    }

    bool run_until(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (!done() && std::chrono::steady_clock::now() < end) {
            io.run_for(std::chrono::milliseconds(10));
        }
        return done();
    }

    asio::io_context io;
    std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
    bool session_gone = false;
    std::uint16_t port = 0;
    std::unique_ptr<swarmkeep::listen::AcceptSource> tcp;
    Admitted admitted;
};

TEST_F(AcceptLoop, GoodPeersAreAdmittedBadOnesLoggedAndDropped) {
    swarmkeep::log::Capture capture;
    swarmkeep::runtime::CancellationToken stop;
    asio::co_spawn(io, ss::accept_incoming(hooks(), std::move(tcp), 16) || stop.cancelled(), asio::detached);
    client(std::chrono::milliseconds(0));
    client(std::chrono::milliseconds(0), false);
    client(std::chrono::milliseconds(50));
    ASSERT_TRUE(run_until([&] {
        return admitted.addrs.size() == 2 &&
               capture.contains(swarmkeep::log::Level::debug, "error checking incoming connection");
    }));
    for (const auto& a : admitted.addrs) {
        EXPECT_TRUE(a.starts_with("127.0.0.1:")) << a;
    }
    stop.cancel();
    io.run_for(std::chrono::milliseconds(50));
}

TEST_F(AcceptLoop, AFullSetOfChecksHoldsBackTheNextAccept) {
    auto source = std::make_unique<ScriptedSource>(std::move(tcp), 0);
    const auto accepts = source->accepts;
    swarmkeep::runtime::CancellationToken stop;
    asio::co_spawn(io, ss::accept_incoming(hooks(), std::move(source), 1) || stop.cancelled(), asio::detached);
    client(std::chrono::seconds(60));  // never sends in time: its check times out
    ASSERT_TRUE(run_until([&] { return *accepts == 1; }));
    client(std::chrono::milliseconds(0));
    // While the silent peer's check runs no second accept starts.
    io.run_for(std::chrono::milliseconds(200));
    EXPECT_EQ(*accepts, 1);
    EXPECT_TRUE(admitted.addrs.empty());
    ASSERT_TRUE(run_until([&] { return admitted.addrs.size() == 1; }));
    EXPECT_GE(*accepts, 2);
    stop.cancel();
    io.run_for(std::chrono::milliseconds(50));
}

TEST_F(AcceptLoop, ChecksGoOnDuringThePauseAfterAnAcceptError) {
    swarmkeep::log::Capture capture;
    auto source = std::make_unique<ScriptedSource>(std::move(tcp), 2);
    const auto accepts = source->accepts;
    swarmkeep::runtime::CancellationToken stop;
    asio::co_spawn(io, ss::accept_incoming(hooks(), std::move(source), 8, std::chrono::seconds(30)) || stop.cancelled(),
                   asio::detached);
    client(std::chrono::milliseconds(300));  // its handshake comes after the error
    ASSERT_TRUE(run_until([&] { return admitted.addrs.size() == 1; }));
    // The error came, the loop pauses, and the check already under way finished.
    EXPECT_EQ(*accepts, 2);
    EXPECT_TRUE(
        capture.contains(swarmkeep::log::Level::warn, "error accepting: error accepting TCP: too many open files"));
    stop.cancel();
    io.run_for(std::chrono::milliseconds(50));
}

// The session's stop cancels the loop as it cancels every task of its own: the
// accept it cuts short is the loop's end, not an error to warn of at every stop.
TEST_F(AcceptLoop, AStopEndsTheLoopWithoutAWarning) {
    swarmkeep::log::Capture capture;
    swarmkeep::runtime::CancellationToken stop;
    swarmkeep::runtime::spawn_task(io.get_executor(), stop, "accept-loop-test", "tcp_listen",
                                   ss::accept_incoming(hooks(), std::move(tcp), 4));
    client(std::chrono::milliseconds(0));
    ASSERT_TRUE(run_until([&] { return admitted.addrs.size() == 1; }));
    stop.cancel();
    ASSERT_TRUE(
        run_until([&] { return capture.contains(swarmkeep::log::Level::debug, "tcp_listen: task cancelled"); }));
    EXPECT_FALSE(capture.contains(swarmkeep::log::Level::warn, "error accepting"));
}

TEST_F(AcceptLoop, EndsWhenAConnectionArrivesAfterTheSessionIsGone) {
    session_gone = true;
    std::optional<swarmkeep::base::Status> result;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { result = co_await ss::accept_incoming(hooks(), std::move(tcp), 4); },
        asio::detached);
    client(std::chrono::milliseconds(0));
    ASSERT_TRUE(run_until([&] { return result.has_value(); }));
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message(), "session is dead");
}

}  // namespace
