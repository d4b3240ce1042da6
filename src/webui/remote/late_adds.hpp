// The adds a route answered as failed because they were not stored in time,
// while their torrents may still land: a torrent that lands afterwards is taken
// back, since its client was told nothing was added, unless a later add of the
// same torrent was acknowledged meanwhile (a client that tried again). A later
// add that comes while the torrent is being taken back is not acknowledged. One
// lock makes each of these one decision.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace webui {

class LateAdds {
public:
    using Clock = std::chrono::steady_clock;

    // A route gave up waiting for an add; its outcome will come to landed().
    void given_up();
    // The outcome of an add given up at `given_up`: true when its torrent is to
    // be taken back, after which removed() says it is gone.
    [[nodiscard]] bool landed(const std::string& info_hash, bool stored, Clock::time_point given_up);
    void removed(const std::string& info_hash);
    // A route is about to acknowledge the torrent as added (stored or already
    // there): false when it is being taken back, so the add must count as failed.
    [[nodiscard]] bool acknowledge(const std::string& info_hash);

private:
    std::mutex m_lock;
    std::size_t m_outstanding = 0;  // given up, not landed yet
    // Acknowledged while some add was outstanding: when, last.
    std::map<std::string, Clock::time_point> m_acknowledged;
    std::set<std::string> m_removing;
};

}  // namespace webui
