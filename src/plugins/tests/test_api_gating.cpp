// Which script functions a plugin's engine holds for each grant, against the
// real torrent service on a temporary profile: a function appears exactly when
// its permissions are granted, and a call of one that is not granted fails with
// the engine's function-not-found error.
#include <gtest/gtest.h>

#include <set>

#include "bittorrent/session.hpp"
#include "core/settings.hpp"
#include "plugins/api.hpp"
#include "plugins/loader.hpp"
#include "support/service_fixture.hpp"
#include "swarmkeep/base/log.hpp"

namespace {

using plugins::Permission;
using plugins::PermissionSet;

// Every installation with a harmless call of it: unknown torrents, a program
// that is not there, URLs that are refused before any request.
struct Installation {
    const char* name;
    const char* call;
};
const std::string k_hash(40, '0');

const std::vector<Installation>& installations() {
    static const std::vector<Installation> all = {
        {"os", "os()"},
        {"t", R"(t("k"))"},
        {"t", R"(t("k", "a"))"},
        {"t", R"(t("k", "a", "b"))"},
        {"log", R"(log("x"))"},
        {"torrents", "torrents()"},
        {"torrent", "torrent(H)"},
        {"exists", "exists(H)"},
        {"files", "files(H)"},
        {"peers", "peers(H)"},
        {"trackers", "trackers(H)"},
        {"share_limits", "share_limits(H)"},
        {"magnet_uri", "magnet_uri(H)"},
        {"stream_url", "stream_url(H, 0)"},
        {"dht_nodes", "dht_nodes()"},
        {"listen_port", "listen_port()"},
        {"session_rates", "session_rates()"},
        {"pause", "pause(H)"},
        {"resume", "resume(H)"},
        {"recheck", "recheck(H)"},
        {"reannounce", "reannounce(H)"},
        {"queue_move", R"(queue_move(H, "top"))"},
        {"set_file_priority", "set_file_priority(H, -1, 1)"},
        {"set_share_limits", "set_share_limits(H, (), ())"},
        {"remove", "remove(H)"},
        {"remove", "remove(H, false)"},
        {"add_tracker", R"(add_tracker(H, "ftp://x", 0))"},
        {"edit_tracker", R"(edit_tracker(H, "a", "ftp://x"))"},
        {"remove_tracker", R"(remove_tracker(H, "udp://x:1"))"},
        {"move_storage", R"(move_storage(H, "/nonexistent"))"},
        {"set_location", R"(set_location(H, "/nonexistent"))"},
        {"set_label", "set_label(H, 1)"},
        {"clear_label", "clear_label(H)"},
        {"add_magnet", R"(add_magnet("not a link"))"},
        {"add_magnet", R"(add_magnet("not a link", ""))"},
        {"add_torrent_file", R"(add_torrent_file("!"))"},
        {"add_torrent_file", R"(add_torrent_file("!", ""))"},
        {"run", R"(run("/nonexistent/program", []))"},
        {"run", R"(run("/nonexistent/program"))"},
        {"open", R"(open(""))"},
        {"notify", R"(notify("t", "b"))"},
        {"http_get", R"(http_get("ftp://x"))"},
        {"add_torrent_url", R"(add_torrent_url("ftp://x"))"},
        {"add_torrent_url", R"(add_torrent_url("ftp://x", ""))"},
        {"add_torrent_url", R"(add_torrent_url("ftp://x", #{}))"},
        {"data_get", R"(data_get("k"))"},
        {"data_set", R"(data_set("k", "v"))"},
        {"data_remove", R"(data_remove("k"))"},
        {"data_keys", "data_keys()"},
        {"ui_window", R"(ui_window("w"))"},
        {"ui_status", R"(ui_status("s"))"},
        {"ui_input", R"(ui_input("i"))"},
        {"ui_buttons", "ui_buttons([])"},
        {"ui_rows", "ui_rows([])"},
        {"ui_groups", "ui_groups([])"},
        {"ui_show", "ui_show()"},
        {"ui_file_menu", "ui_file_menu([])"},
        {"ui_menu", R"(ui_menu("m", []))"},
        {"ui_form", R"(ui_form("f", "t", []))"},
        {"ui_form_close", "ui_form_close()"},
        {"ui_configurable", "ui_configurable(false)"},
        {"ui_icon", R"(ui_icon(""))"},
        {"now", "now()"},
        {"parse_json", R"(parse_json("1"))"},
        {"regex_match", R"(regex_match("a", "a"))"},
        {"regex_find", R"(regex_find("a", "a"))"},
        {"regex_captures", R"(regex_captures("a", "a"))"},
        {"parse_xml", R"(parse_xml("<a/>"))"},
    };
    return all;
}

const std::set<std::string> k_always = {"os",         "t",           "log",        "ui_icon",        "now",
                                        "parse_json", "regex_match", "regex_find", "regex_captures", "parse_xml"};

struct GateCase {
    const char* name;
    PermissionSet granted;
    std::set<std::string> adds;  // besides the functions every plugin has
};
std::ostream& operator<<(std::ostream& os, const GateCase& c) { return os << c.name; }

class ServiceTest : public testing::Test {
protected:
    void SetUp() override {
        // Nothing opens or starts on the desktop while the calls run.
        setenv("PATH", "", 1);
        service = fixture.start();
        ASSERT_TRUE(service);
    }

    fw_test::ServiceFixture fixture;
    std::shared_ptr<bittorrent::session::Session> service;
};

class Gating : public ServiceTest, public testing::WithParamInterface<GateCase> {};

// Each installation is present or missing as a whole; a missing one is not found.
std::set<std::string> present(rhai::Engine& engine, std::vector<std::string>* wrong = nullptr) {
    std::set<std::string> out;
    std::map<std::string, int> found;
    std::map<std::string, int> total;
    for (const auto& i : installations()) {
        const std::string script = "const H = \"" + k_hash + "\"; " + i.call;
        const auto r = engine.eval(script);
        ++total[i.name];
        const bool missing = !r && r.error().kind == rhai::ErrorKind::FunctionNotFound;
        if (!r && !missing && wrong) {
            wrong->push_back(std::string(i.call) + ": " + r.error().to_string());
        }
        if (!missing) {
            ++found[i.name];
        }
    }
    for (const auto& [name, n] : found) {
        if (wrong && n != total[name]) {
            wrong->push_back(name + " is installed in only some of its forms");
        }
        out.insert(name);
    }
    return out;
}

TEST_P(Gating, FunctionsAppearExactlyWhenGranted) {
    rhai::Engine engine;
    engine.set_limits(plugins::plugin_limits());
    plugins::api::register_api(engine, {service, fixture.config(), "p", GetParam().granted,
                                        std::make_shared<const plugins::strings::LocaleTable>()});
    std::vector<std::string> wrong;
    std::set<std::string> expected = k_always;
    expected.insert(GetParam().adds.begin(), GetParam().adds.end());
    EXPECT_EQ(present(engine, &wrong), expected);
    EXPECT_TRUE(wrong.empty()) << testing::PrintToString(wrong);
}

const std::set<std::string> k_read = {"torrents",   "torrent",   "exists",       "files",
                                      "peers",      "trackers",  "share_limits", "magnet_uri",
                                      "stream_url", "dht_nodes", "listen_port",  "session_rates"};
const std::set<std::string> k_control = {
    "pause", "resume", "recheck", "reannounce", "queue_move", "set_file_priority", "set_share_limits"};
const std::set<std::string> k_ui = {"ui_window", "ui_status", "ui_input",      "ui_buttons",
                                    "ui_rows",   "ui_groups", "ui_show",       "ui_file_menu",
                                    "ui_menu",   "ui_form",   "ui_form_close", "ui_configurable"};

std::set<std::string> join(std::initializer_list<std::set<std::string>> sets) {
    std::set<std::string> out;
    for (const auto& s : sets) {
        out.insert(s.begin(), s.end());
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Grants, Gating,
    testing::Values(
        GateCase{"none", {}, {}}, GateCase{"read", {Permission::read}, k_read},
        GateCase{"control", {Permission::control}, k_control},
        GateCase{"add", {Permission::add}, {"add_magnet", "add_torrent_file"}},
        GateCase{"labels", {Permission::labels}, {"set_label", "clear_label"}},
        GateCase{"storage", {Permission::storage}, {"move_storage", "set_location"}},
        GateCase{"remove", {Permission::remove}, {"remove"}}, GateCase{"notify", {Permission::notify}, {"notify"}},
        GateCase{"network", {Permission::network}, {"http_get"}},
        GateCase{"data", {Permission::data}, {"data_get", "data_set", "data_remove", "data_keys"}},
        GateCase{"ui", {Permission::ui}, k_ui}, GateCase{"execute", {Permission::execute}, {"run", "open"}},
        GateCase{"control_and_network",
                 {Permission::control, Permission::network},
                 join({k_control, {"add_tracker", "edit_tracker", "remove_tracker", "http_get"}})},
        GateCase{"network_and_add",
                 {Permission::network, Permission::add},
                 {"http_get", "add_torrent_url", "add_magnet", "add_torrent_file"}},
        GateCase{"all",
                 {Permission::read, Permission::control, Permission::add, Permission::labels, Permission::storage,
                  Permission::remove, Permission::notify, Permission::network, Permission::data, Permission::ui,
                  Permission::execute},
                 join({k_read,
                       k_control,
                       k_ui,
                       {"add_magnet", "add_torrent_file", "set_label", "clear_label", "move_storage", "set_location",
                        "remove", "notify", "http_get", "add_torrent_url", "add_tracker", "edit_tracker",
                        "remove_tracker", "data_get", "data_set", "data_remove", "data_keys", "run", "open"}})}),
    [](const testing::TestParamInfo<GateCase>& p) { return std::string(p.param.name); });

TEST_F(ServiceTest, AFunctionNotGrantedIsNotFound) {
    rhai::Engine engine;
    plugins::api::register_api(
        engine,
        {service, fixture.config(), "p", {Permission::read}, std::make_shared<const plugins::strings::LocaleTable>()});
    const auto r = engine.eval(R"(run("/bin/true", []))");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, rhai::ErrorKind::FunctionNotFound);
    EXPECT_EQ(r.error().message, "Function not found: run (string, array)");
}

TEST_F(ServiceTest, ArgumentKindsAreNotConverted) {
    rhai::Engine engine;
    plugins::api::register_api(
        engine, {service,
                 fixture.config(),
                 "p",
                 {Permission::read, Permission::remove, Permission::network, Permission::add, Permission::control},
                 std::make_shared<const plugins::strings::LocaleTable>()});
    for (const char* call : {"stream_url(\"h\", 1.0)", "remove(\"h\", 1)", "add_torrent_url(\"ftp://x\", 5)",
                             "set_file_priority(\"h\", 1.0, 1)"}) {
        const auto r = engine.eval(call);
        ASSERT_FALSE(r) << call;
        EXPECT_EQ(r.error().kind, rhai::ErrorKind::FunctionNotFound) << call;
    }
    // "any" takes every kind, () included; a shared variable reads as what it holds.
    EXPECT_TRUE(engine.eval(R"(set_share_limits("h", "x", ()))"));
    EXPECT_TRUE(engine.eval(R"(let h = "h"; let f = || h; stream_url(h, 0))"));
}

// A proxy the client cannot use leaves the network functions out, and only them.
TEST_F(ServiceTest, WithoutAnHttpClientOnlyTheNetworkFunctionsAreMissing) {
    core::configuration::set_i64(fixture.config(), "libtorrent.proxy_type", 1);
    core::configuration::set_string(fixture.config(), "libtorrent.proxy_host", "bad host\n");
    core::configuration::set_i64(fixture.config(), "libtorrent.proxy_port", 1080);
    swarmkeep::log::Capture capture;
    rhai::Engine engine;
    plugins::api::register_api(engine, {service,
                                        fixture.config(),
                                        "feeds",
                                        {Permission::network, Permission::add},
                                        std::make_shared<const plugins::strings::LocaleTable>()});
    const auto records = capture.records();
    const bool logged = std::any_of(records.begin(), records.end(), [](const auto& r) {
        return r.level == swarmkeep::log::Level::error && r.target == "ferrowisp_gui::plugins::api" &&
               r.message.starts_with("plugin feeds: no HTTP client (") &&
               r.message.ends_with("); network is unavailable");
    });
    EXPECT_TRUE(logged);
    std::set<std::string> expected = k_always;
    expected.insert({"add_magnet", "add_torrent_file"});
    EXPECT_EQ(present(engine), expected);
}

}  // namespace
