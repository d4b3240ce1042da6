// A recording stand-in for the plugin host: it installs the plugin API's script
// functions (the names, parameter kinds and permission gates of the plugin API)
// into an engine, records every call, and answers from data the test sets up.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "rhai/engine.hpp"

namespace rhai_test {

class FakeHost {
public:
    // Installs the functions that `granted` permissions allow, in the plugin API's
    // order; permission names as the plugin header writes them.
    void install(rhai::Engine& engine, const std::set<std::string>& granted);

    // Every call as `name(arg, ...)`, the arguments in debug form.
    std::vector<std::string> calls;
    [[nodiscard]] bool called(const std::string& call) const;
    [[nodiscard]] std::vector<std::string> named(const std::string& name) const;
    [[nodiscard]] std::size_t count(const std::string& name) const { return named(name).size(); }
    void clear() { calls.clear(); }

    // What the functions answer.
    std::string os_name = "windows";
    std::int64_t clock = 1'700'000'000;
    rhai::Array torrent_list;
    std::map<std::string, rhai::Value> torrent_by_hash;
    rhai::Map rates;
    std::map<std::string, std::string> data;
    bool data_full = false;
    std::map<std::string, rhai::Value> http_replies;   // url -> http_get map
    std::map<std::string, rhai::Value> xml_documents;  // body -> parse_xml result
    bool add_result = true;
    std::string stream = "http://127.0.0.1:8080/api/torrents/h/files/0/stream?token=t";
    std::set<std::string> startable;  // programs that `run` starts
    bool open_result = true;
};

// An element map as parse_xml gives it.
rhai::Value element(const std::string& tag, rhai::Map attrs, const std::string& text, rhai::Array children);

}  // namespace rhai_test
