// The settings routes on a new profile: a freshly made settings database with
// nothing set by the test, as a new user's first start leaves it. The routes
// run their reads and writes on a torrent service's blocking pool; that service
// runs on a quiet profile of its own, so that the new profile's defaults (DHT,
// local discovery, no proxy) never reach the network. With no profile given,
// the apply route leaves that service's settings alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/configuration.hpp"
#include "core/database.hpp"
#include "core/migrations.hpp"
#include "core/records.hpp"
#include "support/server_harness.hpp"
#include "support/web_service.hpp"
#include "swarmkeep/base/json_tree.hpp"
#include "swarmkeep/base/quote.hpp"
#include "temp_dir.hpp"

namespace {

using swarmkeep::base::json_quoted;
using webui_test::Answer;

struct Row {
    std::string name;
    std::string value;
};

class NewProfileSettings : public testing::Test {
protected:
    void SetUp() override {
        auto db = core::database::open(dir.path());
        ASSERT_TRUE(db) << db.error().chain();
        const core::DatabaseHandle handle(std::move(*db));
        ASSERT_TRUE(core::database::migrate(handle));
        config = std::make_shared<const core::Configuration>(handle);
        auto in = webui_test::plain_inputs();
        in.session = service.session();
        ASSERT_TRUE(in.session);
        in.config = config;
        server = std::make_unique<webui_test::TestServer>(std::move(in));
    }

    Answer send(const std::string& method, const std::string& target, const std::string& body = "") const {
        webui_test::Client client(server->port());
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
                              webui_test::basic("admin", "s3cret-pass") + "\r\n";
        if (!body.empty()) {
            request += "Content-Type: application/json\r\n";
        }
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        client.send(request);
        auto answer = client.answer();
        return answer ? *answer : Answer{};
    }

    Answer post(const std::string& name, const std::string& value) const {
        return send("POST", "/api/settings",
                    "{\"name\":" + json_quoted(name) + ",\"value\":" + json_quoted(value) + "}");
    }

    // Every setting of GET /api/settings with the value it shows.
    std::vector<Row> rows() const {
        const Answer a = send("GET", "/api/settings");
        EXPECT_EQ(a.status, 200) << a.body;
        std::vector<Row> out;
        const auto tree = swarmkeep::base::parse_json_tree(a.body, swarmkeep::base::JsonInfinity::refuse);
        EXPECT_TRUE(tree) << a.body;
        if (!tree) {
            return out;
        }
        for (const auto& section : tree->items) {
            for (std::size_t i = 0; i < section.keys.size(); ++i) {
                if (section.keys[i] != "settings") {
                    continue;
                }
                for (const auto& setting : section.items[i].items) {
                    Row row;
                    for (std::size_t k = 0; k < setting.keys.size(); ++k) {
                        if (setting.keys[k] == "name") {
                            row.name = setting.items[k].string;
                        } else if (setting.keys[k] == "value") {
                            row.value = setting.items[k].string;
                        }
                    }
                    out.push_back(std::move(row));
                }
            }
        }
        return out;
    }

    webui_test::WebService service;
    fw_test::TempDir dir;
    std::shared_ptr<const core::Configuration> config;
    std::unique_ptr<webui_test::TestServer> server;
};

// A client that saves the settings it read without changing any gets every one
// taken and nothing changed; before, the proxy port 0 (no proxy set up) and the
// "(unset)" of the empty folders, files, language and close action were
// refused, and that of the empty texts and the proxy password stored as text.
TEST_F(NewProfileSettings, EverySettingSentBackAsReadIsTakenAndChangesNothing) {
    const auto before = rows();
    ASSERT_FALSE(before.empty());
    for (const auto& row : before) {
        const Answer a = post(row.name, row.value);
        EXPECT_EQ(a.status, 200) << row.name << " = " << row.value << ": " << a.body;
    }
    const auto after = rows();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(after[i].value, before[i].value) << before[i].name;
    }
    for (const char* key : {"libtorrent.proxy_host", "libtorrent.proxy_username", "libtorrent.proxy_password",
                            "network.bind_interface", "ipfilter.file_path"}) {
        EXPECT_EQ(core::configuration::get_string(*config, key).value_or(""), "") << key;
    }
    EXPECT_EQ(core::configuration::get_i64(*config, "libtorrent.proxy_port"), 0);
}

// The new profile's proxy port reads as its stored 0 and is kept when sent
// back; a port typed is stored, and a 0 typed over it is refused with the range.
TEST_F(NewProfileSettings, TheProxyPortOfZeroIsKeptAndAPortTypedIsChecked) {
    const auto listed = rows();
    const auto port = std::ranges::find(listed, std::string("proxy-port"), &Row::name);
    ASSERT_NE(port, listed.end());
    EXPECT_EQ(port->value, "0");
    const Answer kept = post("proxy-port", "0");
    EXPECT_EQ(kept.status, 200);
    EXPECT_EQ(kept.body, R"({"name":"proxy-port","value":"0"})");
    const Answer typed = post("proxy-port", "1080");
    EXPECT_EQ(typed.status, 200);
    EXPECT_EQ(typed.body, R"({"name":"proxy-port","value":"1080"})");
    EXPECT_EQ(core::configuration::get_i64(*config, "libtorrent.proxy_port"), 1080);
    const Answer zero = post("proxy-port", "0");
    EXPECT_EQ(zero.status, 400);
    EXPECT_EQ(zero.body, "proxy-port must be a number between 1 and 65535");
    EXPECT_EQ(core::configuration::get_i64(*config, "libtorrent.proxy_port"), 1080);
    EXPECT_EQ(send("POST", "/api/settings/apply").status, 200);
}

}  // namespace
