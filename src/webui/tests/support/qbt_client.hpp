// For the compatibility API tests: .torrent files made from random data, a
// running web server with the API switched on over a quiet torrent service, and
// a client that logs in once and sends form and multipart requests with its
// session cookie.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/server_harness.hpp"
#include "support/web_service.hpp"

namespace webui_test {

// A .torrent (v1) over files written into folder: one file gives a single-file
// torrent named after it, several give a torrent named `name` whose files lie
// in folder/name. Piece length 16 KiB.
struct MadeTorrent {
    std::string bytes;
    std::string info_hash;  // lower-case hex
};
MadeTorrent make_torrent(const std::filesystem::path& folder, const std::string& name,
                         const std::vector<std::pair<std::string, std::size_t>>& files, std::uint64_t seed,
                         const std::string& announce = {});

// "a=1&b=2" with both sides percent-encoded.
std::string form(const std::vector<std::pair<std::string, std::string>>& fields);

struct Upload {
    std::string field;
    std::string filename;
    std::string bytes;
};
// A multipart/form-data body and its Content-Type value.
std::pair<std::string, std::string> multipart(const std::vector<std::pair<std::string, std::string>>& fields,
                                              const std::vector<Upload>& uploads);

// One request on a fresh connection; the answer, or a failed test's empty one.
Answer http(std::uint16_t port, const std::string& method, const std::string& target,
            const std::map<std::string, std::string>& headers = {}, const std::string& body = {});

class QbtServer {
public:
    // `prepare` changes settings before the service starts.
    explicit QbtServer(bool start_service = true, const std::function<void(const core::Configuration&)>& prepare = {},
                       webui::ServerTuning tuning = {});
    ~QbtServer();

    // POST of a form (or GET with the form as the query) with the session cookie.
    Answer post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields = {});
    Answer get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields = {});
    Answer upload(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields,
                  const std::vector<Upload>& uploads);
    // Logs in with the right account; the SID, or empty.
    std::string login();

    WebService service;
    std::unique_ptr<TestServer> server;
    std::string sid;
    [[nodiscard]] std::uint16_t port() const { return server->port(); }
};

}  // namespace webui_test
