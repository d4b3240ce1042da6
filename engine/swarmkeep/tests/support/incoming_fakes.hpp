// A session and torrents of the tests' own for the incoming connection check.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "session/incoming_check.hpp"
#include "support/conn_support.hpp"

namespace conn_test {

namespace ss = swarmkeep::session;
using swarmkeep::ip_ranges::IpRanges;
using swarmkeep::torrent_state::live::LiveState;

enum class Init { Ready, Failed, Never, After200ms };

class FakeTorrent final : public ss::IncomingTorrent {
public:
    FakeTorrent(std::size_t id, conn_test::Id20 hash, std::optional<conn_test::Id20> second, Init init, bool live)
        : m_id(id), m_hash(hash), m_second(second), m_init(init), m_live(live) {}

    std::size_t id() const override { return m_id; }
    swarmkeep::InfoHash20 info_hash() const override { return m_hash; }
    std::optional<swarmkeep::InfoHash20> second_info_hash() const override { return m_second; }
    boost::asio::awaitable<swarmkeep::base::Status> wait_until_initialized() override {
        switch (m_init) {
        case Init::Ready:
            co_return swarmkeep::base::Status{};
        case Init::Failed:
            co_return swarmkeep::base::fail("disk full");
        case Init::Never:
            co_await sleep_for(std::chrono::hours(1));
            co_return swarmkeep::base::Status{};
        case Init::After200ms:
            co_await sleep_for(std::chrono::milliseconds(200));
            m_live = true;
            co_return swarmkeep::base::Status{};
        }
        co_return swarmkeep::base::Status{};
    }
    // The check only passes the live state on: a stand-in object is enough.
    std::shared_ptr<LiveState> live() override {
        if (!m_live) {
            return nullptr;
        }
        return std::shared_ptr<LiveState>(m_token, reinterpret_cast<LiveState*>(m_token.get()));
    }
    const void* live_identity() const { return m_token.get(); }

private:
    std::size_t m_id;
    conn_test::Id20 m_hash;
    std::optional<conn_test::Id20> m_second;
    Init m_init;
    bool m_live;
    std::shared_ptr<int> m_token = std::make_shared<int>(0);
};

class FakeSession final : public ss::IncomingCheckSession {
public:
    std::optional<std::chrono::nanoseconds> read_write_timeout() const override { return timeout; }
    const IpRanges& block_list() const override { return blocked; }
    const IpRanges* allow_list() const override { return allowed ? &*allowed : nullptr; }
    void count_blocked_incoming_connection() override { ++blocked_count; }
    std::shared_ptr<const swarmkeep::IncomingStreamTransform> incoming_transform() const override { return transform; }
    std::vector<swarmkeep::InfoHash20> collect_info_hashes() const override {
        std::vector<swarmkeep::InfoHash20> out;
        for (const auto& t : torrents) {
            out.push_back(t->info_hash());
        }
        return out;
    }
    std::shared_ptr<ss::IncomingTorrent> find_torrent(const swarmkeep::InfoHash20& hash) const override {
        for (const auto& t : torrents) {
            if (t->info_hash() == hash || t->second_info_hash() == hash) {
                return t;
            }
        }
        return nullptr;
    }
    std::array<std::byte, 20> peer_id() const override { return our_id; }
    ss::IncomingCheckGate& incoming_check_gate() override { return gate; }

    std::optional<std::chrono::nanoseconds> timeout = std::chrono::seconds(2);
    Id20 our_id = id_from_text("-FW0001-ourselves123");
    IpRanges blocked;
    std::optional<IpRanges> allowed;
    int blocked_count = 0;
    std::shared_ptr<const swarmkeep::IncomingStreamTransform> transform;
    std::vector<std::shared_ptr<FakeTorrent>> torrents;
    ss::IncomingCheckGate gate{4};
};

}  // namespace conn_test
