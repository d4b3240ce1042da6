// Reading, steering and adding torrents through the script API of a plugin
// holding every permission, against the real torrent service on a temporary
// profile with a torrent whose data lies in the save folder.
#include <gtest/gtest.h>

#include "bittorrent/session.hpp"
#include "core/database.hpp"
#include "core/settings.hpp"
#include "core/stream_links.hpp"
#include "plugins/api.hpp"
#include "plugins/loader.hpp"
#include "support/plugin_fixtures.hpp"
#include "support/programs.hpp"
#include "support/quiet_service.hpp"
#include "support/service_fixture.hpp"
#include "swarmkeep/base/log.hpp"

namespace {

namespace bs = bittorrent::session;
namespace fs = std::filesystem;
using plugins::Permission;
using rhai::Value;
using namespace std::chrono_literals;

const plugins::PermissionSet k_all = {Permission::read,    Permission::control, Permission::add,
                                      Permission::labels,  Permission::storage, Permission::remove,
                                      Permission::network, Permission::data,    Permission::execute};

class Torrents : public testing::Test {
protected:
    void SetUp() override {
        if (!bittorrent::testing::have_program("mktorrent")) {
            GTEST_SKIP() << "mktorrent is not installed";
        }
        made = plugins_test::make_torrent(fixture.downloads(), "data.bin", 100000, "http://127.0.0.1:1/announce", 5);
        ASSERT_FALSE(made.hash.empty());
        service = fixture.start();
        ASSERT_TRUE(service);
        engine.set_limits(plugins::plugin_limits());
        plugins::api::register_api(
            engine, {service, fixture.config(), "p", k_all, std::make_shared<const plugins::strings::LocaleTable>()});
        ASSERT_TRUE(service->add_torrent(bs::TorrentFile{made.bytes}, bs::AddTorrentOptions{}));
        ASSERT_TRUE(bittorrent::testing::wait_for_row(
            *service, made.hash, [](const bs::TorrentSummary& r) { return r.state == bs::TorrentStatus::Uploading; },
            60s));
    }
    Value eval(const std::string& script) {
        auto r = engine.eval("const H = \"" + made.hash + "\"; " + script);
        EXPECT_TRUE(r) << script << ": " << r.error().to_string();
        return r ? *r : Value();
    }
    std::string debug(const std::string& script) { return eval(script).to_debug(); }

    fw_test::ServiceFixture fixture;
    plugins_test::MadeTorrent made;
    std::shared_ptr<bs::Session> service;
    rhai::Engine engine;
};

TEST_F(Torrents, TheTorrentMapHasItsEighteenEntries) {
    EXPECT_EQ(debug("torrents().len()"), "1");
    const Value t = eval("torrents()[0]");
    ASSERT_TRUE(t.is_map());
    const auto& m = t.as_map();
    EXPECT_EQ(m.size(), 18u);
    EXPECT_EQ(m.at("hash"), Value(made.hash));
    EXPECT_EQ(m.at("name"), Value("data.bin"));
    EXPECT_EQ(m.at("save_path"), Value(fixture.downloads().string()));
    EXPECT_EQ(m.at("label"), Value(""));
    EXPECT_EQ(m.at("error"), Value(""));
    EXPECT_EQ(m.at("progress"), Value(1.0));
    EXPECT_EQ(m.at("size"), Value(100000));
    EXPECT_EQ(m.at("remaining"), Value(0));
    EXPECT_EQ(m.at("paused"), Value(false));
    EXPECT_EQ(m.at("state"), Value("Uploading"));
    for (const char* key : {"ratio"}) {
        EXPECT_TRUE(m.at(key).is_float()) << key;
    }
    for (const char* key :
         {"downloaded", "uploaded", "download_rate", "upload_rate", "peers", "seeds", "queue_position"}) {
        EXPECT_TRUE(m.at(key).is_int()) << key;
    }
}

TEST_F(Torrents, LookupsCompareTheHashByteForByte) {
    std::string upper = made.hash;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(debug("type_of(torrent(H))"), "\"map\"");
    EXPECT_EQ(debug("torrent(\"" + upper + "\")"), "()");
    EXPECT_EQ(debug("exists(H)"), "true");
    EXPECT_EQ(debug("exists(\"" + std::string(40, '0') + "\")"), "false");
    EXPECT_EQ(eval("magnet_uri(H)"), Value(bs::magnet_uri(made.hash, "data.bin")));
    EXPECT_EQ(debug("magnet_uri(\"" + std::string(40, '0') + "\")"), "\"\"");
    EXPECT_EQ(debug("files(\"x\")"), "[]");
    EXPECT_EQ(debug("peers(H)"), "[]");
}

TEST_F(Torrents, FilesCarryTheStoredPriority) {
    EXPECT_EQ(debug("files(H)"),
              R"([#{"index": 0, "length": 100000, "name": "data.bin", "priority": 1, "progress": 1.0}])");
    eval("set_file_priority(H, 0, 7)");
    EXPECT_EQ(debug("files(H)[0].priority"), "3");
    eval("set_file_priority(H, -1, 0)");
    EXPECT_EQ(debug("files(H)[0].priority"), "3");
    eval("set_file_priority(H, 0, -2)");
    EXPECT_EQ(debug("files(H)[0].priority"), "0");
}

TEST_F(Torrents, TrackersAndTheirEdits) {
    EXPECT_EQ(debug("trackers(H)"), R"(["http://127.0.0.1:1/announce"])");
    EXPECT_EQ(debug(R"(add_tracker(H, "  udp://127.0.0.1:2/announce ", 0))"), "true");
    EXPECT_EQ(debug("trackers(H)"), R"(["http://127.0.0.1:1/announce", "udp://127.0.0.1:2/announce"])");
    EXPECT_EQ(debug(R"(add_tracker(H, "udp://127.0.0.1:2/announce", 99))"), "true");
    EXPECT_EQ(debug("trackers(H).len()"), "2");
    EXPECT_EQ(debug(R"(add_tracker(H, "ftp://127.0.0.1/x", 0))"), "false");
    EXPECT_EQ(debug(R"(add_tracker(H, "udp://127.0.0.1:3/announce", -1))"), "false");
    EXPECT_EQ(debug(R"(edit_tracker(H, "http://nowhere/", "udp://127.0.0.1:4/announce"))"), "false");
    EXPECT_EQ(debug(R"(edit_tracker(H, "http://127.0.0.1:1/announce", "udp://127.0.0.1:4/announce"))"), "true");
    eval(R"(remove_tracker(H, "udp://127.0.0.1:2/announce"))");
    EXPECT_EQ(debug("trackers(H)"), R"(["udp://127.0.0.1:4/announce"])");
}

TEST_F(Torrents, ShareLimitsTakeOnlyFloatsAndInts) {
    EXPECT_EQ(debug("share_limits(H)"), R"(#{"ratio": (), "seed_minutes": ()})");
    eval("set_share_limits(H, 1.5, ())");
    EXPECT_EQ(debug("share_limits(H)"), R"(#{"ratio": 1.5, "seed_minutes": ()})");
    eval(R"(set_share_limits(H, "2.0", 30))");
    EXPECT_EQ(debug("share_limits(H)"), R"(#{"ratio": (), "seed_minutes": 30})");
    eval("set_share_limits(H, 2, 60)");
    EXPECT_EQ(debug("share_limits(H)"), R"(#{"ratio": (), "seed_minutes": 60})");
    eval("set_share_limits(H, (), ())");
    EXPECT_EQ(debug("share_limits(H)"), R"(#{"ratio": (), "seed_minutes": ()})");
}

TEST_F(Torrents, StreamUrlsThroughTheWebInterface) {
    const std::string zero(40, '0');
    core::stream_links::install_store(std::make_shared<core::stream_links::TokenStore>());
    EXPECT_EQ(debug("stream_url(H, 0)"), "\"\"");
    core::settings::webui::enabled.set(fixture.config(), true);
    core::settings::webui::tls_mode.set(fixture.config(), "off");
    core::settings::webui::port.set(fixture.config(), 9443);
    const std::string url = eval("stream_url(H, 0)").to_string();
    const std::string prefix = "http://127.0.0.1:9443/api/torrents/" + made.hash + "/files/0/stream?token=";
    ASSERT_TRUE(url.starts_with(prefix)) << url;
    EXPECT_EQ(url.size(), prefix.size() + 64);
    EXPECT_EQ(debug("stream_url(H, -1)"), "\"\"");
    core::settings::webui::tls_mode.set(fixture.config(), "self-signed");
    EXPECT_TRUE(eval("stream_url(\"" + zero + "\", 3)")
                    .to_string()
                    .starts_with("https://127.0.0.1:9443/api/torrents/" + zero + "/files/3/stream?token="));
    EXPECT_TRUE(eval(R"(stream_url("ABCDEF0123456789ABCDEF0123456789ABCDEF01", 0))")
                    .to_string()
                    .starts_with("https://127.0.0.1:9443/api/torrents/ABCDEF0123456789ABCDEF0123456789ABCDEF01/"));
    EXPECT_EQ(debug(R"(stream_url("not a hash", 0))"), "\"\"");
    core::stream_links::clear_store();
    EXPECT_EQ(debug("stream_url(H, 0)"), "\"\"");
}

TEST_F(Torrents, SessionFigures) {
    EXPECT_EQ(debug("dht_nodes()"), "0");
    EXPECT_EQ(eval("listen_port()"), Value(static_cast<std::int64_t>(fixture.listen_port())));
    EXPECT_EQ(debug("session_rates()"), R"(#{"download": 0, "upload": 0})");
}

TEST_F(Torrents, QueueStepsArePreciseWords) {
    EXPECT_EQ(debug(R"(queue_move(H, "Top"))"), "false");
    EXPECT_EQ(debug(R"(queue_move(H, "top"))"), "true");
    EXPECT_EQ(debug("queue_move(\"" + std::string(40, '0') + "\", \"bottom\")"), "true");
}

TEST_F(Torrents, PauseResumeAndLabels) {
    eval("pause(H)");
    EXPECT_TRUE(plugins_test::eventually([&] { return eval("torrent(H).paused").to_debug() == "true"; }));
    eval("resume(H)");
    EXPECT_TRUE(plugins_test::eventually([&] { return eval("torrent(H).paused").to_debug() == "false"; }));
    core::Label label;
    label.name = "Linux";
    core::configuration::save_label(fixture.config(), label);
    const auto id = service->label_id_by_name("Linux");
    ASSERT_TRUE(id);
    eval("set_label(H, " + std::to_string(*id) + ")");
    EXPECT_EQ(debug("torrent(H).label"), "\"Linux\"");
    eval("set_label(H, 4294967296)");
    EXPECT_EQ(debug("torrent(H).label"), "\"\"");
    eval("set_label(H, " + std::to_string(*id) + "); clear_label(H)");
    EXPECT_EQ(debug("torrent(H).label"), "\"\"");
}

// A change the store refuses is an error the script sees, not a silent success.
TEST_F(Torrents, ARefusedWriteIsAnErrorTheScriptCanCatch) {
    core::Label label;
    label.name = "Linux";
    core::configuration::save_label(fixture.config(), label);
    const auto id = service->label_id_by_name("Linux");
    ASSERT_TRUE(id);
    ASSERT_TRUE(core::database::access(fixture.config().database(), [](core::sqlite::Connection& c) {
        return c.exec("create trigger no_change before update on torrent begin select raise(abort, 'refused'); end");
    }));
    for (const std::string& call : {"set_label(H, " + std::to_string(*id) + ")", std::string("clear_label(H)"),
                                    std::string("set_share_limits(H, 1.5, 30)")}) {
        const std::string caught = eval("try { " + call + "; \"stored\" } catch (e) { `${e}` }").to_string();
        EXPECT_NE(caught.find("could not store the"), std::string::npos) << call << ": " << caught;
    }
    EXPECT_EQ(debug("torrent(H).label"), "\"\"");
}

TEST_F(Torrents, RemovingKeepsTheDataUnlessAsked) {
    eval("remove(H, false)");
    EXPECT_TRUE(plugins_test::eventually([&] { return eval("exists(H)").to_debug() == "false"; }));
    EXPECT_TRUE(fs::exists(made.data));
    ASSERT_TRUE(service->add_torrent(bs::TorrentFile{made.bytes}, bs::AddTorrentOptions{}));
    ASSERT_TRUE(plugins_test::eventually([&] { return eval("exists(H)").to_debug() == "true"; }));
    eval("remove(H, true)");
    EXPECT_TRUE(plugins_test::eventually([&] { return !fs::exists(made.data); }));
}

TEST_F(Torrents, AddingMagnetsAndFiles) {
    const std::string other(40, 'b');
    EXPECT_EQ(debug("add_magnet(\"magnet:?xt=urn:btih:" + other + "&dn=x\")"), "true");
    EXPECT_EQ(debug("exists(\"" + other + "\")"), "true");
    const auto bytes = plugins_test::many_files_torrent("many", 3);
    std::string text = plugins_test::base64(bytes);
    EXPECT_EQ(debug("add_torrent_file(\"  " + text + "\\n\")"), "true");
    const std::string hash = plugins_test::info_hash_of(bytes);
    EXPECT_TRUE(plugins_test::eventually([&] { return debug("exists(\"" + hash + "\")") == "true"; }));
    // A file the service cannot read is no success.
    EXPECT_EQ(debug(R"(add_torrent_file("bm90IGEgdG9ycmVudA=="))"), "false");
    EXPECT_EQ(debug(R"(add_torrent_file("-_-_"))"), "false");
}

// Ten thousand files of one torrent reach the script whole.
TEST_F(Torrents, TenThousandFiles) {
    const auto bytes = plugins_test::many_files_torrent("many", 10000);
    bs::AddTorrentOptions paused;
    paused.start = false;
    ASSERT_TRUE(service->add_torrent(bs::TorrentFile{bytes}, paused));
    const std::string hash = plugins_test::info_hash_of(bytes);
    ASSERT_TRUE(plugins_test::eventually([&] { return service->files(hash).size() == 10000; }, 60s));
    EXPECT_EQ(debug("let f = files(\"" + hash + "\"); let n = 0; for x in f { n += x.length; } n"), "10000");
}

}  // namespace
