// Engine sessions for the service operation tests.
#include "support/engine_fixture.hpp"

#include <thread>
#include <variant>

#include "swarmkeep/listen/listener_options.hpp"

namespace fw_test {

namespace ss = swarmkeep::session;

std::string hash_text(const live_test::GeneratedTorrent& torrent) {
    return swarmkeep_bencode::to_hex(torrent.info_hash);
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

EngineFixture::~EngineFixture() {
    for (auto& s : m_sessions) {
        swarmkeep::runtime::block_on(m_rt, s->stop());
    }
    m_sessions.clear();
}

std::shared_ptr<ss::Session> EngineFixture::start(const std::string& name) { return start(name, {}); }

std::shared_ptr<ss::Session> EngineFixture::start(const std::string& name, ss::RestoreHook restore_hook) {
    ss::SessionOptions o;
    o.restore_hook = std::move(restore_hook);
    o.dht.reset();
    o.disable_lsd = true;
    swarmkeep::listen::ListenerOptions listen;
    listen.listen_addr = swarmkeep_dualstack_sockets::SocketAddr::parse("127.0.0.1:0").value();
    o.listen = listen;
    o.persistence = ss::SessionPersistenceConfig{dir() / (name + "-session")};
    o.fastresume = true;
    auto made =
        swarmkeep::runtime::block_on(m_rt, ss::Session::create(m_rt, dir() / (name + "-downloads"), std::move(o)));
    if (!made) {
        throw std::runtime_error(made.error().chain());
    }
    m_sessions.push_back(*made);
    return *made;
}

void EngineFixture::stop(const std::shared_ptr<ss::Session>& session) {
    std::erase(m_sessions, session);
    swarmkeep::runtime::block_on(m_rt, session->stop());
}

swarmkeep::TorrentHandle EngineFixture::add(ss::Session& session, const live_test::GeneratedTorrent& torrent,
                                            const std::filesystem::path& folder, ss::AddParams params) {
    params.output_folder = folder.string();
    params.append_default_sub_folder = true;
    params.allow_overwrite = true;
    auto bytes = std::make_shared<const swarmkeep_bencode::ByteBuffer>(torrent.torrent_bytes);
    auto added = swarmkeep::runtime::block_on(m_rt, session.add_torrent(ss::AddTorrentFileBytes{bytes}, params));
    if (!added) {
        throw std::runtime_error(added.error().chain());
    }
    return std::get<ss::AddedTorrent>(*added).handle;
}

swarmkeep::TorrentHandle EngineFixture::current(const ss::Session& session,
                                                const live_test::GeneratedTorrent& torrent) {
    auto id = swarmkeep_bencode::Id20::from_bytes(swarmkeep_bencode::ByteView(torrent.info_hash.data(), 20));
    return id ? session.get(*id) : swarmkeep::TorrentHandle{};
}

bool EngineFixture::finished(const swarmkeep::TorrentHandle& t) {
    const auto live = t ? t.live() : std::nullopt;
    return live && live->finished;
}

bool EngineFixture::wait_complete(const ss::Session& session, const live_test::GeneratedTorrent& torrent,
                                  std::chrono::seconds bound) {
    return wait_until([&] { return finished(current(session, torrent)); }, bound);
}

}  // namespace fw_test
