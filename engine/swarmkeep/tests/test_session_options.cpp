// The default session options: what a caller gets before setting anything.
#include "swarmkeep/session/options.hpp"

#include <gtest/gtest.h>

namespace {

using swarmkeep::session::SessionOptions;

TEST(SessionOptions, DefaultRecordHasAPersistentDhtNodeAndNothingElse) {
    const SessionOptions o;
    ASSERT_TRUE(o.dht.has_value());
    EXPECT_FALSE(o.dht->bootstrap_addrs.has_value());
    EXPECT_FALSE(o.dht->port.has_value());
    ASSERT_TRUE(o.dht->persistence.has_value());
    EXPECT_FALSE(o.dht->persistence->config_filename.has_value());
    EXPECT_FALSE(o.dht->persistence->dump_interval.has_value());

    EXPECT_FALSE(o.listen.has_value());
    EXPECT_FALSE(o.persistence.has_value());
    EXPECT_FALSE(o.connect.has_value());
    EXPECT_FALSE(o.cancellation_token.has_value());
    EXPECT_FALSE(o.peer_id.has_value());
    EXPECT_FALSE(o.http_user_agent.has_value());
    EXPECT_FALSE(o.blocklist_url.has_value());
    EXPECT_FALSE(o.allowlist_url.has_value());
    EXPECT_FALSE(o.bind_device_name.has_value());
    EXPECT_FALSE(o.concurrent_init_limit.has_value());
    EXPECT_FALSE(o.blocking_task_limit.has_value());
    EXPECT_FALSE(o.default_peer_limit.has_value());
    EXPECT_TRUE(o.trackers.empty());
    EXPECT_EQ(o.ratelimits, (swarmkeep::limits::ByteRates{0, 0}));
    EXPECT_EQ(o.outgoing_stream_transform, nullptr);
    EXPECT_EQ(o.incoming_stream_transform, nullptr);
    for (const bool flag : {o.disable_trackers, o.fastresume, o.disable_lsd, o.ipv4_only, o.disable_pex,
                            o.anonymous_mode, o.proxy_peers, o.proxy_trackers, o.proxy_hostnames}) {
        EXPECT_FALSE(flag);
    }
}

TEST(SessionOptions, SetConnectionOptionsAllowTcpUntilSwitchedOff) {
    // A caller that only sets a proxy must not lose outgoing TCP by doing so.
    const swarmkeep::session::ConnectionOptions c;
    EXPECT_TRUE(c.enable_tcp);
    EXPECT_FALSE(c.proxy_url.has_value());
    EXPECT_FALSE(c.peer_opts.has_value());
}

TEST(ListenerOptions, FreshRecordListensOnEveryAddressAnyPortTcpOnly) {
    const swarmkeep::listen::ListenerOptions l;
    EXPECT_EQ(l.listen_addr.to_string(), "[::]:0");
    EXPECT_EQ(l.max_pending_incoming, 256U);
    EXPECT_FALSE(l.announce_port.has_value());
    EXPECT_FALSE(l.enable_upnp_port_forwarding);
    EXPECT_FALSE(l.ipv4_only);
    EXPECT_EQ(l.mode, swarmkeep::listen::ListenerMode::TcpOnly);
}

}  // namespace
