// The web interface's error subscription while no page reads it: the events
// that wait are bounded, the oldest go first, and the next reader learns how
// many error messages it missed before it gets the ones that stayed.
#include <gtest/gtest.h>

#include "bittorrent/session_events.hpp"
#include "webui/remote/documents.hpp"

namespace {

namespace bs = bittorrent::session;

struct Feed {
    bs::Subscribers subscribers;
    webui::AppState state;
    Feed() { state.events = std::make_shared<webui::SharedEvents>(subscribers.subscribe(webui::k_waiting_events)); }
    void error(std::size_t n) { subscribers.emit(bs::event::Error{bs::UserMessage::literal("e" + std::to_string(n))}); }
};

TEST(ErrorFeed, BeyondTheBoundTheOldestErrorsGoAndAreCounted) {
    Feed feed;
    for (std::size_t n = 0; n < webui::k_waiting_events + 5; ++n) {
        feed.error(n);
    }
    const auto texts = webui::drain_errors(feed.state);
    ASSERT_EQ(texts.size(), webui::k_waiting_events + 1);
    EXPECT_EQ(texts.front(), "5 older error messages were dropped while no page was reading them");
    EXPECT_EQ(texts[1], "e5");
    EXPECT_EQ(texts.back(), "e" + std::to_string(webui::k_waiting_events + 4));
    // Told once; the next read starts afresh.
    EXPECT_TRUE(webui::drain_errors(feed.state).empty());
    feed.error(1);
    EXPECT_EQ(webui::drain_errors(feed.state), std::vector<std::string>{"e1"});
}

TEST(ErrorFeed, OtherEventsPushedOutAreNotCountedAsErrors) {
    Feed feed;
    feed.subscribers.emit(bs::event::TorrentAdded{"00", "a"});
    for (std::size_t n = 0; n < webui::k_waiting_events; ++n) {
        feed.error(n);
    }
    const auto texts = webui::drain_errors(feed.state);
    ASSERT_EQ(texts.size(), webui::k_waiting_events);
    EXPECT_EQ(texts.front(), "e0");
}

TEST(ErrorFeed, WithinTheBoundNothingIsDropped) {
    Feed feed;
    for (std::size_t n = 0; n < 3; ++n) {
        feed.error(n);
    }
    EXPECT_EQ(webui::drain_errors(feed.state), (std::vector<std::string>{"e0", "e1", "e2"}));
}

}  // namespace
