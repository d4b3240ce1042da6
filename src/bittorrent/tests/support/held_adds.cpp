#include "support/held_adds.hpp"

#include "bittorrent/detail/service.hpp"

namespace bittorrent::testing {

HeldAddRecords::HeldAddRecords(bittorrent::session::Session& service) {
    service.service()->hold_add_records(
        [holding = m_holding, held = m_held, released = m_release.get_future().share()] {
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

}  // namespace bittorrent::testing
