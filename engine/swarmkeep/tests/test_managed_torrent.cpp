// The managed torrent's states and operations: pause, fatal errors, the file
// selection, waiting for initialization, and pause and resume through the live
// state.
#include "managed_torrent.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/torrent_fixtures.hpp"
#include "swarmkeep/base/log.hpp"
#include "torrent_state/live/live_state.hpp"

namespace {

using swarmkeep::ManagedTorrent;
using swarmkeep::StartOutcome;
using swarmkeep::base::Error;
using swarmkeep::log::Level;
using swarmkeep::torrent_state::InitializingState;
using swarmkeep::torrent_state::NoneState;
using swarmkeep::torrent_state::PausedState;
using swarmkeep::torrent_state::TorrentState;
using swarmkeep::torrent_state::live::LiveState;
using torrent_test::bits_of;
using torrent_test::set_bits;

enum class Kind { initializing, paused, live, error, none };

class ManagedTorrentTest : public testing::Test, protected torrent_test::TorrentFixture {
protected:
    TorrentState state_of(Kind kind) const {
        switch (kind) {
        case Kind::initializing:
            return initializing();
        case Kind::paused:
            return paused(bits_of({0, 1}));
        case Kind::live:
            return LiveState::create(paused(bits_of({0, 1})));
        case Kind::error:
            return Error("error checking files", Error("disk is gone"));
        case Kind::none:
            return NoneState{};
        }
        return NoneState{};
    }

    std::shared_ptr<ManagedTorrent> torrent(Kind kind, bool is_paused = false) const {
        return ManagedTorrent::create(shared, metadata, state_of(kind), std::nullopt, is_paused);
    }

    // The state's chunk tracker selection in bytes, paused or live.
    static std::uint64_t selected_bytes(ManagedTorrent& t) {
        return t.modify_state([](TorrentState& state, bool&) -> std::uint64_t {
            if (auto* p = std::get_if<PausedState>(&state)) {
                return p->chunk_tracker.byte_counts().selected_bytes;
            }
            if (auto* l = std::get_if<std::shared_ptr<LiveState>>(&state)) {
                return (*l)->with_chunk_tracker([](const auto& ct) { return ct.byte_counts().selected_bytes; }).value();
            }
            return 0;
        });
    }
};

struct PauseCase {
    std::string name;
    Kind from;
    std::string error;  // empty: succeeds
    std::string after;  // state name afterwards
};

class PauseTest : public ManagedTorrentTest, public testing::WithParamInterface<PauseCase> {};

TEST_P(PauseTest, PausesOrRefusesByState) {
    const auto t = torrent(GetParam().from);
    const auto result = t->pause();
    if (GetParam().error.empty()) {
        EXPECT_TRUE(result.has_value()) << result.error().chain();
        EXPECT_TRUE(t->is_paused());
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().chain(), GetParam().error);
        EXPECT_FALSE(t->is_paused());
    }
    EXPECT_EQ(t->state_name(), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    States, PauseTest,
    testing::Values(PauseCase{"initializing_stays_initializing", Kind::initializing, "", "initializing"},
                    PauseCase{"paused_is_refused", Kind::paused, "torrent is already paused", "paused"},
                    PauseCase{"live_becomes_paused", Kind::live, "", "paused"},
                    // A torrent stopped by its error stays so, now also marked paused.
                    PauseCase{"error_is_marked_paused", Kind::error, "", "error"},
                    PauseCase{"none_is_a_bug", Kind::none, "bug: torrent is in empty state", "<invalid: none>"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(ManagedTorrentTest, ASecondPauseInTheErrorStateIsRefused) {
    const auto t = torrent(Kind::error);
    ASSERT_TRUE(t->pause().has_value());
    const auto again = t->pause();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().chain(), "torrent is already paused");
    EXPECT_EQ(t->state_name(), "error");
}

TEST_F(ManagedTorrentTest, PausingAnInitializingTorrentAsksItsCheckToStop) {
    const auto init = initializing();
    const auto t = ManagedTorrent::create(shared, metadata, init, std::nullopt, false);
    ASSERT_TRUE(t->pause().has_value());
    EXPECT_TRUE(init->pause_requested.load());
    // A second pause while still initializing is no error either.
    EXPECT_TRUE(t->pause().has_value());
}

TEST_F(ManagedTorrentTest, PauseAndResumeThroughTheLiveStateKeepThePiecesAndTheFiles) {
    write_all_files();
    const auto t = torrent(Kind::paused, true);
    // Resume: the paused state goes live.
    t->modify_state([](TorrentState& state, bool& is_paused) {
        state = LiveState::create(std::get<PausedState>(std::move(state)));
        is_paused = false;
    });
    const auto live = t->live();
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(live->with_chunk_tracker([](const auto& ct) { return set_bits(ct.have_bits()); }).value(),
              (std::vector<std::size_t>{0, 1}));

    ASSERT_TRUE(t->pause().has_value());
    EXPECT_EQ(t->state_name(), "paused");
    EXPECT_EQ(t->live(), nullptr);
    t->modify_state([](TorrentState& state, bool&) {
        const auto& p = std::get<PausedState>(state);
        EXPECT_EQ(set_bits(p.chunk_tracker.have_bits()), (std::vector<std::size_t>{0, 1}));
        EXPECT_FALSE(p.check_pending);
    });
    // The files were handed back: they still read.
    std::vector<std::byte> first(16);
    const auto read = t->with_storage_and_file(
        0, [&first](const auto& storage, const swarmkeep::FileInfo&) { return storage.pread_exact(0, 0, first); });
    ASSERT_TRUE(read.has_value()) << read.error().chain();
    EXPECT_TRUE(std::equal(first.begin(), first.end(), contents[0].begin()));

    // The old live state gave everything away.
    const auto again = live->pause();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().chain(), "bug: pausing already paused torrent");
    const std::vector<std::size_t> one{0};
    const auto update = live->update_only_files(one);
    ASSERT_FALSE(update.has_value());
    EXPECT_TRUE(update.error().is<swarmkeep::Error::ChunkTrackerEmpty>());
}

struct WithStorageCase {
    std::string name;
    Kind kind;
    std::size_t file;
    std::string error;
};

class WithStorageTest : public ManagedTorrentTest, public testing::WithParamInterface<WithStorageCase> {};

TEST_P(WithStorageTest, RefusesStatesWithoutFilesAndUnknownFiles) {
    const auto t = torrent(GetParam().kind);
    const auto result = t->with_storage_and_file(
        GetParam().file,
        [](const auto&, const swarmkeep::FileInfo& f) -> swarmkeep::base::Result<std::uint64_t> { return f.length; });
    if (GetParam().error.empty()) {
        ASSERT_TRUE(result.has_value()) << result.error().chain();
        EXPECT_EQ(*result, files()[GetParam().file].length);
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().chain(), GetParam().error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    States, WithStorageTest,
    testing::Values(WithStorageCase{"paused", Kind::paused, 1, ""}, WithStorageCase{"live", Kind::live, 3, ""},
                    WithStorageCase{"file_past_the_end", Kind::paused, 4, "invalid file"},
                    WithStorageCase{"initializing", Kind::initializing, 0,
                                    "with_storage_and_file: invalid state: initializing"},
                    WithStorageCase{"error", Kind::error, 0, "with_storage_and_file: invalid state: error"}),
    [](const auto& param_info) { return param_info.param.name; });

struct OnlyFilesCase {
    std::string name;
    Kind kind;
    std::set<std::size_t> files;
    std::string error;
    std::uint64_t selected_after;  // for paused and live
};

class OnlyFilesTest : public ManagedTorrentTest, public testing::WithParamInterface<OnlyFilesCase> {};

TEST_P(OnlyFilesTest, ChecksIndicesThenUpdatesTheStateAndTheList) {
    const auto t = torrent(GetParam().kind);
    const auto result = t->update_only_files(GetParam().files);
    if (GetParam().error.empty()) {
        ASSERT_TRUE(result.has_value()) << result.error().chain();
        EXPECT_EQ(t->only_files(), std::vector<std::size_t>(GetParam().files.begin(), GetParam().files.end()));
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().chain(), GetParam().error);
        EXPECT_EQ(t->only_files(), std::nullopt);
    }
    if (GetParam().kind == Kind::paused || GetParam().kind == Kind::live) {
        EXPECT_EQ(selected_bytes(*t), GetParam().selected_after);
    }
}

constexpr std::uint64_t k_every_piece = torrent_test::k_total;
constexpr std::uint64_t k_first_file_pieces = 2ull * torrent_test::k_piece;

INSTANTIATE_TEST_SUITE_P(
    States, OnlyFilesTest,
    testing::Values(OnlyFilesCase{"paused_selects_the_first_file", Kind::paused, {0}, "", k_first_file_pieces},
                    OnlyFilesCase{"live_selects_the_first_file", Kind::live, {0}, "", k_first_file_pieces},
                    OnlyFilesCase{"index_equal_to_the_file_count",
                                  Kind::paused,
                                  {0, 4},
                                  "only_files contains invalid value 4",
                                  k_every_piece},
                    OnlyFilesCase{"initializing_stores_the_list", Kind::initializing, {0}, "", 0},
                    OnlyFilesCase{"error_only_stores_the_list", Kind::error, {1, 3}, "", 0}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(ManagedTorrentTest, AnUnresolvedTorrentRefusesWhatNeedsMetadata) {
    const auto t = ManagedTorrent::create(shared, nullptr, Error("no metadata yet"), std::nullopt, false);
    const auto update = t->update_only_files({0});
    ASSERT_FALSE(update.has_value());
    EXPECT_EQ(update.error().chain(), "torrent is not resolved");
    const auto priv = t->is_private_checked();
    ASSERT_FALSE(priv.has_value());
    EXPECT_EQ(priv.error().chain(), "torrent is not resolved");
    EXPECT_EQ(t->torrent_bytes(), nullptr);
}

TEST_F(ManagedTorrentTest, TheNameComesFromTheInfoBeforeTheAddTimeName) {
    auto named = std::make_shared<swarmkeep::ManagedTorrentShared>(*shared);
    named->name = "from the magnet";
    const auto resolved = ManagedTorrent::create(named, metadata, NoneState{}, std::nullopt, false);
    EXPECT_EQ(resolved->name(), "set");
    const auto magnet = ManagedTorrent::create(named, nullptr, NoneState{}, std::nullopt, false);
    EXPECT_EQ(magnet->name(), "from the magnet");
}

struct FatalCase {
    std::string name;
    Kind from;
    std::string warning;  // empty: none expected
};

class FatalErrorTest : public ManagedTorrentTest, public testing::WithParamInterface<FatalCase> {};

TEST_P(FatalErrorTest, EndsInTheErrorState) {
    swarmkeep::log::Capture capture;
    const auto t = torrent(GetParam().from);
    EXPECT_EQ(link->torrent_errors.load(), 0U) << "a torrent made in any state has not failed";
    t->stop_with_error(Error("fatal", Error("piece write failed")));
    EXPECT_EQ(t->state_name(), "error");
    // What the look for torrents stopped by a full disk waits for.
    EXPECT_EQ(link->torrent_errors.load(), 1U);
    EXPECT_EQ(t->live(), nullptr);
    bool warned = false;
    for (const auto& record : capture.records()) {
        warned = warned || (record.level == Level::warn && record.target == "swarmkeep::torrent_state");
    }
    if (GetParam().warning.empty()) {
        EXPECT_FALSE(warned);
    } else {
        EXPECT_TRUE(capture.contains(Level::warn, GetParam().warning));
    }
}

INSTANTIATE_TEST_SUITE_P(
    States, FatalErrorTest,
    testing::Values(FatalCase{"live", Kind::live, ""}, FatalCase{"paused", Kind::paused, ""},
                    FatalCase{"initializing", Kind::initializing, ""},
                    FatalCase{"error_again", Kind::error,
                              "bug: torrent already was in error state when trying to stop it. Previous error was: "
                              "error checking files: disk is gone"},
                    FatalCase{"none", Kind::none,
                              "bug: torrent encountered in None state during fatal error handling"}),
    [](const auto& param_info) { return param_info.param.name; });

// Runs wait_until_initialized to its end on a fresh io_context while `step` runs
// beside it; returns its result.
swarmkeep::base::Status wait_beside(const std::shared_ptr<ManagedTorrent>& t,
                                    const std::function<boost::asio::awaitable<void>()>& step) {
    boost::asio::io_context io;
    std::optional<swarmkeep::base::Status> result;
    auto waiter = [](std::shared_ptr<ManagedTorrent> torrent,
                     std::optional<swarmkeep::base::Status>* out) -> boost::asio::awaitable<void> {
        *out = co_await torrent->wait_until_initialized();
    };
    boost::asio::co_spawn(io, waiter(t, &result), boost::asio::detached);
    if (step) {
        boost::asio::co_spawn(io, step(), boost::asio::detached);
    }
    io.run();
    return result.value();
}

TEST_F(ManagedTorrentTest, WaitingEndsAtOnceForPausedAndWithTheOutermostMessageForErrors) {
    EXPECT_TRUE(wait_beside(torrent(Kind::paused), {}).has_value());
    EXPECT_TRUE(wait_beside(torrent(Kind::live), {}).has_value());
    const auto failed = wait_beside(torrent(Kind::error), {});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().chain(), "error checking files");
    const auto none = wait_beside(torrent(Kind::none), {});
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().chain(), "bug: torrent state is None");
}

TEST_F(ManagedTorrentTest, WaitingGoesOnThroughAPauseWhileInitializingUntilTheCheckEnds) {
    const auto t = torrent(Kind::initializing);
    bool changed = false;
    const auto status = wait_beside(t, [&]() -> boost::asio::awaitable<void> {
        EXPECT_TRUE(t->pause().has_value());
        // Let the waiter look at the state a few times: it must still be waiting.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        for (int i = 0; i < 3; ++i) {
            timer.expires_after(std::chrono::milliseconds(20));
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        changed = true;
        auto done = paused(bits_of({0}));
        t->modify_state([&done](TorrentState& state, bool&) { state = std::move(done); });
    });
    EXPECT_TRUE(changed);
    EXPECT_TRUE(status.has_value());
}

// A restore starts a complete seed to wait for its first peer, and then resumes
// every torrent that was running before the shut-down. A start that comes while
// the seed still reads its bitfield is taken as it is: a resume changes nothing
// (the seed still waits, its data unread, and the bitfield is read once), a pause
// holds.
struct StartWhileReadingCase {
    std::string name;
    bool pause;
    StartOutcome outcome;
    bool waits;
    swarmkeep::TorrentProgress::State state;  // afterwards
};

class StartWhileReadingTest : public ManagedTorrentTest, public testing::WithParamInterface<StartWhileReadingCase> {};

TEST_P(StartWhileReadingTest, KeepsTheSeedsWaitUnlessItPauses) {
    const auto& c = GetParam();
    write_all_files();
    store->stored.emplace(shared->info_hash.to_hex(), bits_of({0, 1, 2, 3, 4, 5, 6}));
    boost::asio::io_context io;
    link->executor = io.get_executor();
    const auto t =
        ManagedTorrent::create(shared, metadata, initializing(std::nullopt, false, true), std::nullopt, false);
    const auto first = t->start(false, true);
    ASSERT_TRUE(first.has_value()) << first.error().chain();
    EXPECT_EQ(*first, StartOutcome::started);
    const auto second = t->start(c.pause);
    ASSERT_TRUE(second.has_value()) << second.error().chain();
    EXPECT_EQ(*second, c.outcome);
    // The check runs now. A seed that no longer waited would check its files for
    // real, which reads its bitfield a second time.
    for (int step = 0; step < 1000 && t->state_name() == "initializing" && store->opened < 2; ++step) {
        if (io.run_one() == 0) {
            break;
        }
    }
    EXPECT_EQ(store->opened, 1);
    EXPECT_EQ(t->dormant(), c.waits);
    EXPECT_EQ(t->is_paused(), c.pause);
    EXPECT_EQ(t->state_name(), "paused");
    EXPECT_EQ(t->live(), nullptr);
    const auto progress = t->progress();
    EXPECT_EQ(progress.state, c.state);
    EXPECT_TRUE(progress.finished);
}

INSTANTIATE_TEST_SUITE_P(Starts, StartWhileReadingTest,
                         testing::Values(StartWhileReadingCase{"resume_changes_nothing", false, StartOutcome::under_way,
                                                               true, swarmkeep::TorrentProgress::State::live},
                                         StartWhileReadingCase{"pause_holds", true, StartOutcome::started, false,
                                                               swarmkeep::TorrentProgress::State::paused}),
                         [](const auto& param_info) { return param_info.param.name; });

// A selection changed while the torrent checks its files is the one it has once
// the check ends: the check itself ran with the list it started with.
TEST_F(ManagedTorrentTest, ASelectionChangedDuringTheCheckHoldsOnceItEnds) {
    write_all_files();
    boost::asio::io_context io;
    link->executor = io.get_executor();
    const auto t = ManagedTorrent::create(shared, metadata, initializing(), std::nullopt, false);
    const auto started = t->start(false, false);
    ASSERT_TRUE(started.has_value()) << started.error().chain();
    ASSERT_EQ(t->state_name(), "initializing");
    ASSERT_TRUE(t->update_only_files({0}).has_value());
    for (int step = 0; step < 1000 && t->state_name() == "initializing"; ++step) {
        if (io.run_one() == 0) {
            break;
        }
    }
    ASSERT_NE(t->state_name(), "initializing");
    EXPECT_EQ(t->only_files(), std::vector<std::size_t>{0});
    EXPECT_EQ(selected_bytes(*t), k_first_file_pieces);
}

TEST_F(ManagedTorrentTest, FileOrderReachesALiveStateOnly) {
    const auto t = torrent(Kind::live);
    const std::vector<std::size_t> order{3, 9, 3, 1};
    t->set_file_priority_order(order);
    EXPECT_EQ(t->live()->file_priority_order(), (std::vector<std::size_t>{3, 1, 0, 2}));
    const auto p = torrent(Kind::paused);
    p->set_file_priority_order(order);  // dropped without effect
    EXPECT_EQ(p->state_name(), "paused");
}

}  // namespace
