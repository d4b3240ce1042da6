// Adding torrents for a route that acknowledges an add only once it is stored:
// the service's checks and database writes run as one blocking job for the
// whole batch, and the handler then waits for the engine's part without holding
// a thread of any pool, since the engine needs its own pool to store them.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bittorrent/session.hpp"
#include "webui/server/app.hpp"

namespace webui {

// The torrents an add's route is about to answer as added (stored, or there
// already): once the route has answered it says whether the answer said they
// were added, and an answer never said counts as failed. A torrent that landed
// late after an earlier add of it had failed waits for this answer: kept when
// it says added, else taken back (see LateAdds).
class AddAnswer {
public:
    AddAnswer(std::shared_ptr<const AppState> state, std::string log_target, std::string api);
    AddAnswer(AddAnswer&& other) noexcept;
    AddAnswer& operator=(AddAnswer&&) = delete;
    AddAnswer(const AddAnswer&) = delete;
    AddAnswer& operator=(const AddAnswer&) = delete;
    ~AddAnswer();

    // The torrent is to be answered as added: false when it is being taken back.
    [[nodiscard]] bool claim(const std::string& info_hash);
    // Called once, when the route's answer is known.
    void answered(bool added);
    // Instead of answered(): the route answered that the add failed, and the
    // torrents it stored (claimed by it) are taken back as the ones that land
    // late are, since its client was told none was added.
    void answered_taking_back(const std::vector<std::string>& stored);

private:
    std::shared_ptr<const AppState> m_state;
    std::string m_target;
    std::string m_api;
    std::vector<std::string> m_claimed;
    bool m_answered = false;
};

struct StoredAdds {
    // Per torrent, in order; none for one whose deadline passed first.
    std::vector<std::optional<bittorrent::session::StoredAdd>> outcomes;
    AddAnswer answer;
};

// Adds the torrents, in order, and waits until the service has stored or
// refused each, at most until `deadline`: the outcome of each, in order, none
// for one whose deadline passed first; or the blocking pool's failure reply.
// A route answers that an add with none failed, and a torrent that lands
// afterwards is removed again (its files kept, by a task of the service that
// nothing waits for) unless a later add of it was answered as added; an add
// that finds the torrent being removed that way also gives none (see LateAdds).
// The route tells `answer` how it answered the others.
[[nodiscard]] boost::asio::awaitable<std::expected<StoredAdds, Response>> add_when_stored(
    const RequestContext& ctx,
    std::vector<std::pair<bittorrent::session::TorrentSource, bittorrent::session::AddTorrentOptions>> torrents,
    std::chrono::steady_clock::time_point deadline, std::string_view log_target, std::string_view api);

}  // namespace webui
