// What an add gives its torrent beyond a row of its own (label, tags, share
// limits), stored before the engine may store the torrent. The engine stores a
// torrent before the service writes its rows; a run that ends between the two
// leaves a torrent the next start finds without rows, and what was stored here
// gives it all of them at once, so that the add comes back whole.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bittorrent/session.hpp"
#include "core/database.hpp"

namespace boost::asio {
class thread_pool;
}

namespace swarmkeep::runtime {
class AsyncSemaphore;
}

namespace bittorrent::session {

// The persistent object that holds the intents of the adds under way.
inline constexpr std::string_view add_intents_key = "session.adding";

struct AddIntent {
    std::optional<std::int32_t> label_id;
    std::vector<std::int32_t> tag_ids;
    std::optional<double> ratio_limit;
    std::optional<std::int64_t> seed_time_limit;  // minutes
    bool operator==(const AddIntent&) const = default;
};

// None when the options give the torrent nothing that a row of its own lacks.
[[nodiscard]] std::optional<AddIntent> add_intent_of(const AddTorrentOptions& options);

// The stored form: one line per torrent, "hash label tags ratio minutes", each
// field "-" when not given, the tags as ids joined by ",".
[[nodiscard]] std::string add_intents_text(const std::map<std::string, AddIntent>& intents);
// Lines that cannot be read are left out.
[[nodiscard]] std::map<std::string, AddIntent> read_add_intents(std::string_view text);

// The intents of the adds under way, stored together: an add waits until a
// write holds its intent, and one write serves every add that asked while the
// one before it ran, so that a batch costs a few writes, not one per torrent.
// Thread-safe; store() is awaited on the service's runtime.
class AddIntents {
public:
    explicit AddIntents(core::DatabaseHandle database) : m_database(std::move(database)) {}

    // Completes once the intent is stored (or its write failed, which is logged).
    boost::asio::awaitable<void> store(boost::asio::thread_pool& pool, std::string info_hash, AddIntent intent);
    // The add has ended, its rows written or nothing stored; its intent goes with
    // the next write.
    void ended(const std::string& info_hash);

private:
    core::DatabaseHandle m_database;
    std::mutex m_lock;
    std::map<std::string, AddIntent> m_intents;
    std::uint64_t m_changes = 0;
    std::uint64_t m_stored = 0;
    bool m_writing = false;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<swarmkeep::runtime::AsyncSemaphore>>> m_waiting;
};

}  // namespace bittorrent::session
