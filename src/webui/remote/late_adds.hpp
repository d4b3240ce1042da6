// The adds a route answered as failed because they were not stored in time,
// while their torrents may still land: a torrent that lands afterwards is taken
// back, since its client was told nothing was added, unless a later add of the
// same torrent was answered as added meanwhile (a client that tried again).
// What counts is the later add's answer, not its finding the torrent there: one
// that lands while such an add is still being answered waits for that answer,
// and an answer of failure takes it back. A later add that comes while the
// torrent is being taken back is not acknowledged. One lock makes each of these
// one decision.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace webui {

class LateAdds {
public:
    using Clock = std::chrono::steady_clock;

    // What becomes of a torrent that landed late, or of one whose fate waited
    // for an answer.
    enum class Fate {
        keep,          // not stored by the late add, or a later add of it was answered as added
        take_back,     // removed() says when it is gone
        await_answer,  // a later add of it is being answered: answered() decides
    };

    // A route gave up waiting for an add; its outcome will come to landed().
    void given_up();
    // The outcome of an add given up at `given_up`.
    [[nodiscard]] Fate landed(const std::string& info_hash, bool stored, Clock::time_point given_up);
    void removed(const std::string& info_hash);
    // A route is about to answer the torrent as added (stored or already there):
    // false when it is being taken back, so the add must count as failed. Each
    // true is followed by one answered() once the route has answered.
    [[nodiscard]] bool claim(const std::string& info_hash);
    // How the route that claimed the torrent answered: keep or take_back when a
    // landing waited for this answer (one of success, or the last outstanding),
    // else none.
    [[nodiscard]] std::optional<Fate> answered(const std::string& info_hash, bool added);

private:
    std::mutex m_lock;
    std::size_t m_outstanding = 0;  // given up, not landed yet
    // Answered as added while some add was outstanding: when, last.
    std::map<std::string, Clock::time_point> m_acknowledged;
    std::map<std::string, std::size_t> m_claims;  // claimed, not answered yet
    std::set<std::string> m_awaiting;             // landed late while claimed
    std::set<std::string> m_removing;
};

}  // namespace webui
