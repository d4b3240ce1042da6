// Taking back adds that landed after their route answered that they failed.
#include "webui/remote/late_adds.hpp"

namespace webui {

void LateAdds::given_up() {
    const std::lock_guard lock(m_lock);
    ++m_outstanding;
}

LateAdds::Fate LateAdds::landed(const std::string& info_hash, bool stored, Clock::time_point given_up) {
    const std::lock_guard lock(m_lock);
    if (m_outstanding > 0) {
        --m_outstanding;
    }
    const auto acknowledged = m_acknowledged.find(info_hash);
    const bool kept = acknowledged != m_acknowledged.end() && acknowledged->second >= given_up;
    if (m_outstanding == 0) {
        // Only an outstanding add can ask for these.
        m_acknowledged.clear();
    }
    if (!stored || kept) {
        return Fate::keep;
    }
    if (m_claims.contains(info_hash)) {
        // Its answer comes after this landing, so it is the one the client keeps.
        m_awaiting.insert(info_hash);
        return Fate::await_answer;
    }
    m_removing.insert(info_hash);
    return Fate::take_back;
}

void LateAdds::removed(const std::string& info_hash) {
    const std::lock_guard lock(m_lock);
    m_removing.erase(info_hash);
}

bool LateAdds::claim(const std::string& info_hash) {
    const std::lock_guard lock(m_lock);
    if (m_removing.contains(info_hash)) {
        return false;
    }
    ++m_claims[info_hash];
    return true;
}

std::optional<LateAdds::Fate> LateAdds::answered(const std::string& info_hash, bool added) {
    const std::lock_guard lock(m_lock);
    const auto claims = m_claims.find(info_hash);
    if (claims != m_claims.end() && --claims->second == 0) {
        m_claims.erase(claims);
    }
    if (added && m_outstanding > 0) {
        m_acknowledged[info_hash] = Clock::now();
    }
    if (!m_awaiting.contains(info_hash)) {
        return std::nullopt;
    }
    if (added) {
        m_awaiting.erase(info_hash);
        return Fate::keep;
    }
    if (m_claims.contains(info_hash)) {
        return std::nullopt;  // another add of it is still to be answered
    }
    m_awaiting.erase(info_hash);
    m_removing.insert(info_hash);
    return Fate::take_back;
}

}  // namespace webui
