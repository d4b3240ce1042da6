// Taking back adds that landed after their route answered that they failed.
#include "webui/remote/late_adds.hpp"

namespace webui {

void LateAdds::given_up() {
    const std::lock_guard lock(m_lock);
    ++m_outstanding;
}

bool LateAdds::landed(const std::string& info_hash, bool stored, Clock::time_point given_up) {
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
        return false;
    }
    m_removing.insert(info_hash);
    return true;
}

void LateAdds::removed(const std::string& info_hash) {
    const std::lock_guard lock(m_lock);
    m_removing.erase(info_hash);
}

bool LateAdds::acknowledge(const std::string& info_hash) {
    const std::lock_guard lock(m_lock);
    if (m_removing.contains(info_hash)) {
        return false;
    }
    if (m_outstanding > 0) {
        m_acknowledged[info_hash] = Clock::now();
    }
    return true;
}

}  // namespace webui
