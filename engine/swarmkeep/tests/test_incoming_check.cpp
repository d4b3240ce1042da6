// The check of accepted streams: lists, transform, handshake, our own id, the
// torrent lookup and its state, the in-flight cap, each with its outcome, over
// real loopback streams and a session of the test's own.
#include <gtest/gtest.h>

#include <ostream>

#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "session/incoming_check.hpp"
#include "stream_connect/tcp_halves.hpp"
#include "support/conn_support.hpp"
#include "support/incoming_fakes.hpp"

namespace {

// Test listings show a case by its name.
template <class Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

namespace asio = boost::asio;
namespace pp = swarmkeep_peer_protocol;
namespace sds = swarmkeep_dualstack_sockets;
namespace ss = swarmkeep::session;
using swarmkeep::ip_ranges::IpRange;
using swarmkeep::ip_ranges::IpRanges;
using swarmkeep::torrent_state::live::LiveState;
using asio::experimental::awaitable_operators::operator&&;
using conn_test::Bytes;
using conn_test::tcp;
using namespace std::chrono_literals;

const conn_test::Id20 k_hash = conn_test::id_from_text("info-hash-0123456789");
const conn_test::Id20 k_second = conn_test::id_from_text("second-hash-01234567");
const conn_test::Id20 k_unknown = conn_test::id_from_text("unknown-hash-0123456");
const conn_test::Id20 k_ours = conn_test::id_from_text("-FW0001-ourselves123");
const conn_test::Id20 k_theirs = conn_test::id_from_text("-TR3000-theirs123456");

IpRanges ranges(const char* first, const char* last) {
    return IpRanges({IpRange{*sds::IpAddr::parse(first), *sds::IpAddr::parse(last)}});
}

using conn_test::FakeSession;
using conn_test::FakeTorrent;
using conn_test::Init;

struct Checked {
    static Checked failed(std::string e) {
        Checked c;
        c.error = std::move(e);
        return c;
    }
    std::string error;  // empty on success
    std::optional<pp::Handshake> handshake;
    std::size_t unread = 0;
    std::string addr;
    swarmkeep::ConnectionKind kind = swarmkeep::ConnectionKind::Tcp;
    const void* live = nullptr;
};

class IncomingCheck : public ::testing::Test {
protected:
    IncomingCheck() {
        session->torrents.push_back(std::make_shared<FakeTorrent>(3, k_hash, k_second, Init::Ready, true));
    }

    // A peer dials us, sends `bytes` and waits for us to close; we check the stream.
    asio::awaitable<Checked> check_one(Bytes bytes, std::optional<sds::SocketAddr> claimed = std::nullopt) {
        auto peer = [&]() -> asio::awaitable<void> {
            tcp::socket s(io);
            co_await s.async_connect(listener.acceptor().local_endpoint(), asio::use_awaitable);
            if (!bytes.empty()) {
                co_await conn_test::send_all(s, bytes);
            }
            (void)co_await conn_test::wait_for_eof(s, 10000ms);
        };
        auto ours = [&]() -> asio::awaitable<Checked> {
            auto socket = co_await listener.accept();
            const auto ep = socket.remote_endpoint();
            const sds::SocketAddr addr =
                claimed.value_or(sds::SocketAddr(sds::IpAddr::v4(ep.address().to_v4().to_bytes()), ep.port()));
            auto halves = swarmkeep::stream_connect::split_tcp(std::move(socket));
            auto r = co_await ss::check_incoming_connection(session, addr, std::move(halves.reader),
                                                            std::move(halves.writer), swarmkeep::ConnectionKind::Utp);
            if (!r) {
                co_return Checked::failed(r.error().chain());
            }
            Checked out;
            out.handshake = r->connection.handshake;
            out.unread = r->connection.read_buf.len();
            out.addr = r->connection.addr.to_string();
            out.kind = r->connection.kind;
            out.live = r->live.get();
            co_return out;
        };
        co_return co_await (ours() && peer());
    }

    Checked run(Bytes bytes, std::optional<sds::SocketAddr> claimed = std::nullopt) {
        auto r = conn_test::run_to_end(io, check_one(std::move(bytes), claimed), 30s);
        EXPECT_TRUE(r.ended) << "a task or socket was left behind";
        return r.value.value_or(Checked::failed("<no result>"));
    }

    static Bytes handshake_for(const conn_test::Id20& hash, const conn_test::Id20& id = k_theirs) {
        return conn_test::handshake_bytes(0x100004, hash, id);
    }

    asio::io_context io;
    conn_test::Listener listener{io};
    std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
};

TEST_F(IncomingCheck, PassesWithTheBytesAfterTheHandshakeStillUnread) {
    const Bytes bitfield = conn_test::message_bytes(pp::Message::Bitfield{conn_test::bytes_of("\xff")});
    auto got = run(conn_test::concat({handshake_for(k_hash), bitfield}));
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.handshake->info_hash, k_hash);
    EXPECT_EQ(got.handshake->peer_id, k_theirs);
    EXPECT_EQ(got.unread, bitfield.size());
    EXPECT_EQ(got.kind, swarmkeep::ConnectionKind::Utp);
    EXPECT_EQ(got.live, session->torrents[0]->live_identity());
    EXPECT_EQ(session->gate.in_flight(), 0u);
}

TEST_F(IncomingCheck, ATorrentsSecondInfoHashFindsIt) { EXPECT_EQ(run(handshake_for(k_second)).error, ""); }

struct ListCase {
    const char* name;
    std::optional<std::pair<const char*, const char*>> block;
    std::optional<std::pair<const char*, const char*>> allow;
    const char* claimed;  // the address the listener reports
    const char* error;
};

class IncomingLists : public IncomingCheck, public ::testing::WithParamInterface<ListCase> {};

TEST_P(IncomingLists, RefuseBeforeReadingAndCount) {
    const ListCase& c = GetParam();
    if (c.block) {
        session->blocked = ranges(c.block->first, c.block->second);
    }
    if (c.allow) {
        session->allowed = ranges(c.allow->first, c.allow->second);
    }
    // The peer sends nothing: the check must not wait for it.
    auto got = run({}, sds::SocketAddr::parse(c.claimed));
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(session->blocked_count, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IncomingLists,
    ::testing::Values(ListCase{"blocked", std::pair("127.0.0.0", "127.255.255.255"), std::nullopt, "127.0.0.1:5000",
                               "Incoming ip 127.0.0.1 is in blocklist"},
                      ListCase{"not_allowed", std::nullopt, std::pair("10.0.0.0", "10.255.255.255"), "127.0.0.1:5000",
                               "Incoming ip 127.0.0.1 is not in allowlist"},
                      ListCase{"blocked_and_allowed", std::pair("127.0.0.1", "127.0.0.1"),
                               std::pair("127.0.0.1", "127.0.0.1"), "127.0.0.1:5000",
                               "Incoming ip 127.0.0.1 is in blocklist"},
                      // An IPv4-mapped address meets the IPv4 ranges and is written as IPv4.
                      ListCase{"mapped_address", std::pair("127.0.0.0", "127.255.255.255"), std::nullopt,
                               "[::ffff:127.0.0.1]:5000", "Incoming ip 127.0.0.1 is in blocklist"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(IncomingCheck, WithoutAnAllowListEveryUnblockedAddressPasses) {
    session->blocked = ranges("10.0.0.0", "10.255.255.255");
    EXPECT_EQ(run(handshake_for(k_hash)).error, "");
    EXPECT_EQ(session->blocked_count, 0);
}

TEST_F(IncomingCheck, ThePassedAddressIsTheIpv4One) {
    auto got = run(handshake_for(k_hash), sds::SocketAddr::parse("[::ffff:127.0.0.1]:5000"));
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.addr, "127.0.0.1:5000");
}

struct RefuseCase {
    const char* name;
    std::function<void(FakeSession&)> setup;
    std::function<Bytes()> bytes;
    const char* error;
};

class IncomingRefused : public IncomingCheck, public ::testing::WithParamInterface<RefuseCase> {};

TEST_P(IncomingRefused, WithItsError) {
    GetParam().setup(*session);
    EXPECT_EQ(run(GetParam().bytes()).error, GetParam().error);
    EXPECT_EQ(session->gate.in_flight(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IncomingRefused,
    ::testing::Values(
        RefuseCase{"silent", [](FakeSession& s) { s.timeout = 300ms; }, [] { return Bytes{}; },
                   "error reading handshake: timeout reading"},
        RefuseCase{"not_a_handshake", [](FakeSession&) {}, [] { return Bytes(68, std::byte{'x'}); },
                   "error reading handshake: error deserializing handshake: pstr should be 19 bytes long but got 120: "
                   "pstr should be 19 bytes long but got 120"},
        RefuseCase{"ourselves", [](FakeSession&) {},
                   [] { return conn_test::handshake_bytes(0x100004, k_hash, k_ours); },
                   "seems like we are connecting to ourselves, ignoring"},
        RefuseCase{"unknown_torrent", [](FakeSession&) {},
                   [] { return conn_test::handshake_bytes(0x100004, k_unknown, k_theirs); },
                   "didn't find a matching torrent 756e6b6e6f776e2d686173682d30313233343536"},
        RefuseCase{"paused",
                   [](FakeSession& s) {
                       s.torrents[0] = std::make_shared<FakeTorrent>(3, k_hash, std::nullopt, Init::Ready, false);
                   },
                   [] { return conn_test::handshake_bytes(0x100004, k_hash, k_theirs); },
                   "torrent 3 is not live, ignoring connection"},
        RefuseCase{"failed",
                   [](FakeSession& s) {
                       s.torrents[0] = std::make_shared<FakeTorrent>(3, k_hash, std::nullopt, Init::Failed, false);
                   },
                   [] { return conn_test::handshake_bytes(0x100004, k_hash, k_theirs); },
                   "torrent 3 is not live, ignoring connection"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(IncomingCheck, ATorrentThatTurnsLiveWithinTheWaitIsAccepted) {
    session->torrents[0] = std::make_shared<FakeTorrent>(3, k_hash, std::nullopt, Init::After200ms, false);
    EXPECT_EQ(run(handshake_for(k_hash)).error, "");
}

TEST_F(IncomingCheck, ATorrentStillInitializingAfterFiveSecondsIsRefused) {
    session->torrents[0] = std::make_shared<FakeTorrent>(3, k_hash, std::nullopt, Init::Never, true);
    EXPECT_EQ(run(handshake_for(k_hash)).error, "torrent 3 is not live, ignoring connection");
}

// Reads a 4-byte prefix the peer's "encryption" adds, or fails, or never finishes.
class PrefixTransform final : public swarmkeep::IncomingStreamTransform {
public:
    enum class Mode { Strip, Fail, Hang };
    explicit PrefixTransform(Mode mode) : m_mode(mode) {}
    std::string debug_text() const override { return "prefix"; }
    asio::awaitable<swarmkeep::base::Result<swarmkeep::StreamHalves>> transform(
        sds::SocketAddr, std::vector<swarmkeep::InfoHash20> info_hashes,
        swarmkeep::StreamHalves stream) const override {
        seen_hashes = std::move(info_hashes);
        if (m_mode == Mode::Fail) {
            co_return swarmkeep::base::fail("nope");
        }
        if (m_mode == Mode::Hang) {
            co_await conn_test::sleep_for(std::chrono::hours(1));
        }
        std::array<std::byte, 4> prefix{};
        std::size_t got = 0;
        while (got < prefix.size()) {
            auto n = co_await stream.reader->read_some(std::span(prefix).subspan(got));
            if (!n || *n == 0) {
                co_return swarmkeep::base::fail("short prefix");
            }
            got += *n;
        }
        co_return std::move(stream);
    }
    mutable std::vector<swarmkeep::InfoHash20> seen_hashes;

private:
    Mode m_mode;
};

TEST_F(IncomingCheck, TheTransformsHalvesCarryTheHandshake) {
    session->torrents.push_back(std::make_shared<FakeTorrent>(4, k_unknown, std::nullopt, Init::Ready, true));
    auto transform = std::make_shared<PrefixTransform>(PrefixTransform::Mode::Strip);
    session->transform = transform;
    auto got = run(conn_test::concat({conn_test::bytes_of("MSE!"), handshake_for(k_hash)}));
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(transform->seen_hashes, (std::vector<swarmkeep::InfoHash20>{k_hash, k_unknown}));
}

TEST_F(IncomingCheck, AFailingTransformEndsTheCheck) {
    session->transform = std::make_shared<PrefixTransform>(PrefixTransform::Mode::Fail);
    EXPECT_EQ(run(handshake_for(k_hash)).error, "incoming stream transform failed: nope");
}

TEST_F(IncomingCheck, AStuckTransformRunsOutOfTime) {
    session->timeout = 300ms;
    session->transform = std::make_shared<PrefixTransform>(PrefixTransform::Mode::Hang);
    EXPECT_EQ(run(handshake_for(k_hash)).error, "incoming stream transform failed: timeout transforming stream");
}

TEST_F(IncomingCheck, ChecksBeyondTheCapAreRefusedAtOnce) {
    session->gate.~IncomingCheckGate();
    new (&session->gate) ss::IncomingCheckGate(1);
    session->timeout = 500ms;
    auto both = [&]() -> asio::awaitable<std::pair<Checked, Checked>> {
        auto first = [&]() -> asio::awaitable<Checked> {
            Bytes nothing;
            co_return co_await check_one(std::move(nothing));
        };
        auto second = [&]() -> asio::awaitable<Checked> {
            co_await conn_test::sleep_for(100ms);
            co_return co_await check_one(handshake_for(k_hash));
        };
        auto [a, b] = co_await (first() && second());
        co_return std::pair(std::move(a), std::move(b));
    };
    auto r = conn_test::run_to_end(io, both(), 30s);
    EXPECT_TRUE(r.ended);
    ASSERT_TRUE(r.value);
    EXPECT_EQ(r.value->first.error, "error reading handshake: timeout reading");
    EXPECT_EQ(r.value->second.error, "too many incoming connections being checked");
    EXPECT_EQ(session->gate.in_flight(), 0u);
}

}  // namespace
