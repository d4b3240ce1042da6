// The intents of adds under way, stored before the engine's store.
#include "bittorrent/add_intents.hpp"

#include <charconv>
#include <cmath>

#include "core/records.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "swarmkeep/runtime/semaphore.hpp"

namespace bittorrent::session {

namespace {

// Takes the text only if the whole of it is one number: "12" reads, while "12x", " 12" and an
// empty text give none, and so does a value too large for T.
template <class T>
std::optional<T> number(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Without a precision, to_chars writes the shortest text that from_chars reads back as the same
// value, so a ratio survives being stored. The longest double or 64-bit integer fits the 32 bytes.
template <class T>
std::string field(const std::optional<T>& value) {
    if (!value) {
        return "-";
    }
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *value);
    return ec == std::errc() ? std::string(buffer, end) : std::string("-");
}

// One field: "-" for none, else a number that must read whole.
template <class T>
bool read_field(std::string_view text, std::optional<T>& out) {
    // Leaves `out` as it was, so the caller must pass an optional that is still empty.
    if (text == "-") {
        return true;
    }
    out = number<T>(text);
    return out.has_value();
}

// Empty words between doubled spaces are dropped. The views point into the caller's text and last
// only as long as it does.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    while (!line.empty()) {
        const auto space = line.find(' ');
        if (const auto word = line.substr(0, space); !word.empty()) {
            out.push_back(word);
        }
        line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    }
    return out;
}

}  // namespace

std::optional<AddIntent> add_intent_of(const AddTorrentOptions& options) {
    AddIntent intent{.label_id = options.label_id,
                     .tag_ids = options.tag_ids,
                     .ratio_limit = options.ratio_limit,
                     .seed_time_limit = options.seed_time_limit};
    // Compared with a default intent, so a field added to AddIntent counts here as soon as it is
    // filled in above.
    if (intent == AddIntent{}) {
        return std::nullopt;
    }
    return intent;
}

std::string add_intents_text(const std::map<std::string, AddIntent>& intents) {
    std::string text;
    for (const auto& [hash, intent] : intents) {
        std::string tags;
        for (const auto id : intent.tag_ids) {
            tags += (tags.empty() ? "" : ",") + std::to_string(id);
        }
        // Label 3, tags 1 and 2, no ratio and 60 minutes give "<hash> 3 1,2 - 60". An add without
        // tags must write "-": an empty field would vanish in words(), and the line, now of four
        // words, would be skipped on reading.
        text += hash + ' ' + field(intent.label_id) + ' ' + (tags.empty() ? std::string("-") : tags) + ' ' +
                field(intent.ratio_limit) + ' ' + field(intent.seed_time_limit) + '\n';
    }
    return text;
}

std::map<std::string, AddIntent> read_add_intents(std::string_view text) {
    std::map<std::string, AddIntent> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = words(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.size() != 5 || !is_info_hash_text(line[0])) {
            continue;
        }
        AddIntent intent;
        bool read = read_field(line[1], intent.label_id) && read_field(line[3], intent.ratio_limit) &&
                    read_field(line[4], intent.seed_time_limit);
        // from_chars also accepts "inf" and "nan" for a double; such a limit drops the whole line.
        if (intent.ratio_limit && !std::isfinite(*intent.ratio_limit)) {
            read = false;
        }
        // One unreadable id drops the line rather than only that tag: "1,x" fails, and so does
        // "1,,2" on its empty middle part.
        if (read && line[2] != "-") {
            std::string_view tags = line[2];
            while (read && !tags.empty()) {
                const auto comma = tags.find(',');
                const auto id = number<std::int32_t>(tags.substr(0, comma));
                read = id.has_value();
                if (id) {
                    intent.tag_ids.push_back(*id);
                }
                tags = comma == std::string_view::npos ? std::string_view() : tags.substr(comma + 1);
            }
        }
        if (read) {
            // Of two lines for the same hash, the later one wins.
            out.insert_or_assign(std::string(line[0]), std::move(intent));
        }
    }
    return out;
}

// The first add to arrive becomes the writer and the others wait for it. Say A takes change 1 and
// starts writing, and B and C take 2 and 3 meanwhile: A's second pass writes all three intents at
// version 3, releases B and C, finds nothing newer and returns.
boost::asio::awaitable<void> AddIntents::store(boost::asio::thread_pool& pool, std::string info_hash,
                                               AddIntent intent) {
    std::shared_ptr<swarmkeep::runtime::AsyncSemaphore> written;
    {
        const std::lock_guard lock(m_lock);
        m_intents.insert_or_assign(std::move(info_hash), std::move(intent));
        const std::uint64_t mine = ++m_changes;
        // Queued under the same lock that numbered the change, so the writer cannot leave between
        // the two and strand this add.
        if (m_writing) {
            written = std::make_shared<swarmkeep::runtime::AsyncSemaphore>(0);
            m_waiting.emplace_back(mine, written);
        } else {
            m_writing = true;
        }
    }
    if (written) {
        co_await written->acquire();
        co_return;
    }
    // This add writes for every add that asks while it does, until none is left.
    for (;;) {
        std::string text;
        std::uint64_t version = 0;
        {
            const std::lock_guard lock(m_lock);
            // The check and the clearing of m_writing share one lock: a later add either is seen
            // here or finds no writer and becomes it.
            if (m_stored >= m_changes) {
                m_writing = false;
                co_return;
            }
            // Text and version are taken together, so the version tells exactly which changes the
            // text holds.
            text = add_intents_text(m_intents);
            version = m_changes;
        }
        // The write owns its text and runs on the pool without the lock, so other adds can
        // register while the database works.
        auto write = [database = m_database, text = std::move(text)] {
            core::log_write_failure("persistent_object", std::string(add_intents_key),
                                    core::database::put_persistent_object(database, add_intents_key, text));
        };
        co_await swarmkeep::runtime::spawn_blocking(pool, std::move(write));
        std::vector<std::shared_ptr<swarmkeep::runtime::AsyncSemaphore>> ready;
        {
            const std::lock_guard lock(m_lock);
            // Set whatever the outcome of the write: a failed one is not tried again by this loop,
            // and its adds go on.
            m_stored = version;
            // With version 3, the adds waiting on changes 2 and 3 are taken out and one on 4 stays
            // for the next pass.
            std::erase_if(m_waiting, [&](auto& waiting) {
                if (waiting.first > version) {
                    return false;
                }
                ready.push_back(std::move(waiting.second));
                return true;
            });
        }
        for (const auto& waiter : ready) {
            waiter->release();
        }
    }
}

// Does not raise m_changes, so it starts no write of its own: the stored text may name this
// torrent until another add is stored. A hash that has no intent is ignored.
void AddIntents::ended(const std::string& info_hash) {
    const std::lock_guard lock(m_lock);
    m_intents.erase(info_hash);
}

}  // namespace bittorrent::session
