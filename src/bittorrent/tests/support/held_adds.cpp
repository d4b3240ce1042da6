#include "support/held_adds.hpp"

#include "bittorrent/detail/service.hpp"

namespace bittorrent::testing {

HeldAddRecords::HeldAddRecords(bittorrent::session::Session& service, std::optional<std::string> only) {
    service.service()->hold_add_records([holding = m_holding, held = m_held, released = m_release.get_future().share(),
                                         only = std::move(only)](const std::string& info_hash) {
        if (only && info_hash != *only) {
            return;
        }
        *holding = true;
        ++*held;
        released.wait();
    });
}

HeldAddRecords::~HeldAddRecords() { release(); }

void HeldAddRecords::release() {
    if (!m_released) {
        m_released = true;
        m_release.set_value();
    }
}

std::size_t engine_work_held(bittorrent::session::Session& service) { return service.service()->engine_work_held(); }

}  // namespace bittorrent::testing
