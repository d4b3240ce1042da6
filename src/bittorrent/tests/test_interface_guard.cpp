// The bound-interface watchdog: one pause and one report per loss, nothing while
// strict mode is off, nothing resumed when the interface returns.
#include "bittorrent/interface_guard.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/settings_store.hpp"
#include "swarmkeep/base/log.hpp"

namespace {

using bittorrent::session::InterfaceGuard;

class Guard : public ::testing::Test {
protected:
    bool check() {
        return m_guard.check(
            m_store.config(),
            [this](std::string_view name) {
                m_lookups.emplace_back(name);
                return m_present;
            },
            [this](const std::string& name) { m_lost.push_back(name); });
    }

    fw_test::SettingsStore m_store;
    InterfaceGuard m_guard;
    bool m_present = true;
    std::vector<std::string> m_lookups;
    std::vector<std::string> m_lost;
};

TEST_F(Guard, StrictModeOffNeverLooksOrReports) {
    m_store.put("network.bind_interface", "\"wg0\"");
    m_store.put("network.strict", "false");
    m_present = false;
    EXPECT_TRUE(check());
    EXPECT_TRUE(m_lookups.empty());
    EXPECT_TRUE(m_lost.empty());
}

TEST_F(Guard, NoInterfaceConfiguredIsFine) {
    m_store.put("network.strict", "true");
    m_store.put("network.bind_interface", "\" \"");
    m_present = false;
    EXPECT_TRUE(check());
    EXPECT_TRUE(m_lookups.empty());
}

TEST_F(Guard, EachLossIsHandledOnce) {
    m_store.put("network.strict", "true");
    m_store.put("network.bind_interface", "\" wg0\"");
    const swarmkeep::log::Capture capture;
    EXPECT_TRUE(check());

    m_present = false;
    EXPECT_FALSE(check());
    EXPECT_FALSE(check());
    EXPECT_EQ(m_lost, std::vector<std::string>{"wg0"});
    EXPECT_TRUE(m_guard.interface_lost());
    EXPECT_TRUE(
        capture.contains(swarmkeep::log::Level::error, "network interface \"wg0\" is gone - pausing everything"));

    // Back again: fine, and nothing to do; gone again: handled again.
    m_present = true;
    EXPECT_TRUE(check());
    EXPECT_FALSE(m_guard.interface_lost());
    m_present = false;
    EXPECT_FALSE(check());
    EXPECT_EQ(m_lost, (std::vector<std::string>{"wg0", "wg0"}));
    EXPECT_EQ(m_lookups, std::vector<std::string>(5, "wg0"));
}

TEST_F(Guard, SwitchingStrictModeOffEndsALoss) {
    m_store.put("network.strict", "true");
    m_store.put("network.bind_interface", "\"wg0\"");
    m_present = false;
    EXPECT_FALSE(check());
    m_store.put("network.strict", "false");
    EXPECT_TRUE(check());
    m_store.put("network.strict", "true");
    EXPECT_FALSE(check());
    EXPECT_EQ(m_lost.size(), 2U);
}

}  // namespace
