#include "support/qbt_client.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "swarmkeep/bencode/sha.hpp"
#include "webui/server/auth.hpp"

namespace webui_test {

namespace fs = std::filesystem;

namespace {

std::string bstr(std::string_view s) { return std::to_string(s.size()) + ":" + std::string(s); }
std::string bint(std::uint64_t n) { return "i" + std::to_string(n) + "e"; }

std::string percent(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    return out;
}

}  // namespace

MadeTorrent make_torrent(const fs::path& folder, const std::string& name,
                         const std::vector<std::pair<std::string, std::size_t>>& files, std::uint64_t seed,
                         const std::string& announce) {
    constexpr std::size_t piece = 16 * 1024;
    std::mt19937_64 random(seed);
    std::string all;
    const bool single = files.size() == 1;
    std::string file_list;
    for (const auto& [path, size] : files) {
        std::string data(size, '\0');
        for (char& c : data) {
            c = static_cast<char>(random() & 0xff);
        }
        const fs::path target = single ? folder / path : folder / name / path;
        fs::create_directories(target.parent_path());
        std::ofstream(target, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
        all += data;
        if (!single) {
            std::string components = "l";
            for (const auto& part : fs::path(path)) {
                components += bstr(part.string());
            }
            components += "e";
            file_list += "d" + bstr("length") + bint(size) + bstr("path") + components + "e";
        }
    }
    std::string pieces;
    for (std::size_t at = 0; at < all.size(); at += piece) {
        const auto chunk = std::string_view(all).substr(at, piece);
        const auto digest = swarmkeep_bencode::sha1(swarmkeep_bencode::as_bytes(chunk));
        pieces += swarmkeep_bencode::as_text(digest.bytes());
    }
    std::string info = "d";
    if (single) {
        info += bstr("length") + bint(files.front().second) + bstr("name") + bstr(files.front().first);
    } else {
        info += bstr("files") + "l" + file_list + "e" + bstr("name") + bstr(name);
    }
    info += bstr("piece length") + bint(piece) + bstr("pieces") + bstr(pieces) + "e";
    MadeTorrent made;
    made.bytes = "d";
    if (!announce.empty()) {
        made.bytes += bstr("announce") + bstr(announce);
    }
    made.bytes += bstr("info") + info + "e";
    made.info_hash = swarmkeep_bencode::sha1(swarmkeep_bencode::as_bytes(info)).to_hex();
    return made;
}

std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) {
            out += '&';
        }
        out += percent(name) + "=" + percent(value);
    }
    return out;
}

std::pair<std::string, std::string> multipart(const std::vector<std::pair<std::string, std::string>>& fields,
                                              const std::vector<Upload>& uploads) {
    const std::string boundary = "----fwboundary7MA4YWxkTrZu0gW";
    std::string body;
    for (const auto& [name, value] : fields) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    }
    for (const auto& u : uploads) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + u.field + "\"; filename=\"" +
                u.filename + "\"\r\nContent-Type: application/x-bittorrent\r\n\r\n" + u.bytes + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return {body, "multipart/form-data; boundary=" + boundary};
}

Answer http(std::uint16_t port, const std::string& method, const std::string& target,
            const std::map<std::string, std::string>& headers, const std::string& body) {
    Client client(port);
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) {
        request += name + ": " + value + "\r\n";
    }
    if (!body.empty() || method == "POST") {
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n" + body;
    EXPECT_TRUE(client.send(request));
    auto answer = client.answer(std::chrono::seconds(60), method == "HEAD");
    EXPECT_TRUE(answer) << method << " " << target << " got no answer";
    return answer.value_or(Answer{});
}

QbtServer::QbtServer(bool start_service, const std::function<void(const core::Configuration&)>& prepare,
                     webui::ServerTuning tuning) {
    if (prepare) {
        prepare(*service.config);
    }
    webui::ServeInputs in;
    in.listen_address = "127.0.0.1:0";
    if (start_service) {
        in.session = service.session();
    }
    in.config = service.config;
    in.profile = service.profile;
    in.credentials = std::make_shared<webui::auth::Credentials>("admin", admin_hash());
    in.settings.qbittorrent_api = true;
    in.settings.auth_max_failures = 3;
    server = std::make_unique<TestServer>(std::move(in), tuning);
}

QbtServer::~QbtServer() { server.reset(); }

std::string QbtServer::login() {
    const auto a = http(port(), "POST", "/api/v2/auth/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
                        form({{"username", "admin"}, {"password", "s3cret-pass"}}));
    const auto cookie = a.header("Set-Cookie");
    if (!cookie || !cookie->starts_with("SID=")) {
        return {};
    }
    sid = cookie->substr(4, cookie->find(';') - 4);
    return sid;
}

Answer QbtServer::post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields) {
    return http(port(), "POST", "/api/v2" + path,
                {{"Content-Type", "application/x-www-form-urlencoded"}, {"Cookie", "SID=" + sid}}, form(fields));
}

Answer QbtServer::get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields) {
    const std::string query = fields.empty() ? std::string() : "?" + form(fields);
    return http(port(), "GET", "/api/v2" + path + query, {{"Cookie", "SID=" + sid}});
}

Answer QbtServer::upload(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields,
                         const std::vector<Upload>& uploads) {
    auto [body, type] = multipart(fields, uploads);
    return http(port(), "POST", "/api/v2" + path, {{"Content-Type", type}, {"Cookie", "SID=" + sid}}, body);
}

}  // namespace webui_test
