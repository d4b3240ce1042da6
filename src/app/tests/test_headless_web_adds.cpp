// Adds through the web remote and the compatibility API of a headless run of
// the real ferrowisp-gui: an add is acknowledged only once it is stored, so a
// kill -9 right after the answer loses nothing on the restart, and a torrent
// the service refuses is answered with its error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <random>
#include <thread>

#include "core/configuration.hpp"
#include "core/database.hpp"
#include "core/settings.hpp"
#include "program_runner.hpp"
#include "quiet_profile.hpp"
#include "swarmkeep/bencode/sha.hpp"
#include "temp_dir.hpp"
#include "webui/server/auth.hpp"

namespace {

namespace fs = std::filesystem;
namespace settings = core::settings;
using namespace std::chrono_literals;

using program_test::free_loopback_port;

constexpr const char* k_basic = "Basic YWRtaW46bG9uZyBlbm91Z2g=";  // admin:long enough

std::string bstr(std::string_view s) { return std::to_string(s.size()) + ":" + std::string(s); }

// A .torrent of files that need not exist (the torrents are added stopped): one
// file under `name`, or two in a folder `name` when `folder` is set.
struct Made {
    std::string bytes;
    std::string info_hash;
};
Made make_torrent(const std::string& name, std::uint64_t seed, bool folder = false) {
    std::mt19937_64 random(seed);
    std::string pieces;
    for (int n = 0; n < 20 * 2; ++n) {
        pieces += static_cast<char>(random() & 0xff);
    }
    std::string info = "d";
    if (folder) {
        info += bstr("files") + "ld" + bstr("length") + "i20000e" + bstr("path") + "l" + bstr("a.bin") + "ee" + "d" +
                bstr("length") + "i12768e" + bstr("path") + "l" + bstr("b.bin") + "eee";
    } else {
        info += bstr("length") + "i32768e";
    }
    info += bstr("name") + bstr(name) + bstr("piece length") + "i16384e" + bstr("pieces") + bstr(pieces) + "e";
    const auto digest = swarmkeep_bencode::sha1(swarmkeep_bencode::as_bytes(info));
    return Made{"d" + bstr("info") + info + "e", digest.to_hex()};
}

std::string base64(std::string_view bytes) {
    static constexpr char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size()) {
            n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        }
        if (i + 2 < bytes.size()) {
            n |= static_cast<unsigned char>(bytes[i + 2]);
        }
        out += k_alphabet[(n >> 18) & 63];
        out += k_alphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? k_alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? k_alphabet[n & 63] : '=';
    }
    return out;
}

struct Reply {
    int status = 0;  // 0 when nothing answered
    std::string body;
};

// One request on its own connection, read to the server's close, every wait bounded.
Reply request(std::uint16_t port, const std::string& method, const std::string& target, const std::string& type = {},
              const std::string& body = {}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    Reply reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                           "Authorization: " + k_basic + "\r\n";
        if (!type.empty()) {
            text += "Content-Type: " + type + "\r\n";
        }
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        // Read up to the end of the body its Content-Length announces.
        std::string all;
        char buffer[4096];
        std::optional<std::size_t> total;
        while (!total || all.size() < *total) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            all.append(buffer, static_cast<std::size_t>(n));
            const auto end = all.find("\r\n\r\n");
            if (!total && end != std::string::npos) {
                std::string head = all.substr(0, end);
                for (char& c : head) {
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                }
                const auto at = head.find("\r\ncontent-length: ");
                total = end + 4 + (at == std::string::npos ? 0 : std::stoul(head.substr(at + 18)));
            }
        }
        if (all.size() >= 12 && all.starts_with("HTTP/1.1 ")) {
            reply.status = std::atoi(all.c_str() + 9);
            const auto end = all.find("\r\n\r\n");
            reply.body = end == std::string::npos ? std::string() : all.substr(end + 4);
        }
    }
    ::close(fd);
    return reply;
}

// A multipart/form-data body of text fields and uploaded .torrent files.
std::pair<std::string, std::string> multipart(const std::vector<std::pair<std::string, std::string>>& fields,
                                              const std::vector<std::string>& files) {
    const std::string boundary = "fwBoundary7MA4YWxk";
    std::string body;
    for (const auto& [name, value] : fields) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    }
    for (std::size_t n = 0; n < files.size(); ++n) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"torrents\"; filename=\"t" +
                std::to_string(n) + ".torrent\"\r\nContent-Type: application/x-bittorrent\r\n\r\n" + files[n] + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return {body, "multipart/form-data; boundary=" + boundary};
}

class HeadlessAdds : public testing::Test {
protected:
    fw_test::TempDir root;
    fs::path app = root.path() / "app";
    fs::path program;
    std::uint16_t web_port = free_loopback_port();
    pid_t pid = -1;

    void SetUp() override {
        program = program_test::place_program(FW_GUI_BINARY, app);
        ASSERT_EQ(program_test::prepare_quiet_profile(app, root.path() / "downloads", free_loopback_port()), "");
        auto opened = core::database::open(app);
        ASSERT_TRUE(opened) << opened.error().chain();
        const core::DatabaseHandle handle(std::move(*opened));
        const core::Configuration config(handle);
        settings::webui::enabled.set(config, true);
        settings::webui::port.set(config, web_port);
        settings::webui::tls_mode.set(config, "off");
        settings::webui::qbittorrent_api.set(config, true);
        settings::webui::username.set(config, "admin");
        settings::webui::password_hash.set(config, *webui::auth::hash_password("long enough"));
    }
    void TearDown() override {
        kill_run();
        if (HasFailure()) {
            std::cerr << program_test::read_file(log());
        }
    }

    fs::path log() const { return root.path() / "out.log"; }

    // Starts the headless run and waits until its web interface answers.
    void start() {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> env{"HOME=" + (root.path() / "home").string(),
                                     "LOCALAPPDATA=" + (root.path() / "lad").string(),
                                     "FERROWISP_PORTABLE=", "NO_COLOR=1"};
        for (const char* kept : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* v = std::getenv(kept)) {
                env.push_back(std::string(kept) + "=" + v);
            }
        }
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        std::string arg0 = program.string();
        std::string arg1 = "--headless";
        char* argv[] = {arg0.data(), arg1.data(), nullptr};
        ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < until) {
            if (request(web_port, "GET", "/api/session").status == 200) {
                return;
            }
            std::this_thread::sleep_for(100ms);
        }
        FAIL() << "the web interface did not answer\n" << program_test::read_file(log());
    }

    void kill_run() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }

    std::string listed() { return request(web_port, "GET", "/api/torrents").body; }

    Reply add_web(const std::string& json) {
        return request(web_port, "POST", "/api/torrents", "application/json", json);
    }
    Reply add_compat(const std::vector<std::pair<std::string, std::string>>& fields,
                     const std::vector<std::string>& files = {}) {
        const auto [body, type] = multipart(fields, files);
        return request(web_port, "POST", "/api/v2/torrents/add", type, body);
    }
};

TEST_F(HeadlessAdds, AKillRightAfterTheAnswerLosesNoAcknowledgedAdd) {
    std::vector<std::string> acknowledged;
    const auto check_all_listed = [&] {
        const std::string list = listed();
        for (const auto& hash : acknowledged) {
            EXPECT_NE(list.find("\"info_hash\":\"" + hash + "\""), std::string::npos) << hash << " is gone\n" << list;
        }
    };
    std::uint64_t seed = 1;
    // Each round acknowledges a few adds, is killed at once, and the next start
    // must list everything acknowledged so far.
    const std::vector<std::function<void()>> rounds = {
        [&] {
            std::string batch = "[";
            std::vector<std::string> hashes;
            for (int n = 0; n < 4; ++n) {
                const auto made = make_torrent("web-file-" + std::to_string(n), seed++);
                batch += std::string(n == 0 ? "" : ",") + R"({"torrent_file":")" + base64(made.bytes) +
                         R"(","start":false})";
                hashes.push_back(made.info_hash);
            }
            const auto a = add_web(batch + "]");
            kill_run();
            ASSERT_EQ(a.status, 202) << a.body;
            EXPECT_EQ(a.body, R"({"count":4,"status":"accepted"})");
            acknowledged.insert(acknowledged.end(), hashes.begin(), hashes.end());
        },
        [&] {
            const std::string hash = make_torrent("web-magnet", seed++).info_hash;
            const auto a = add_web(R"({"magnet":"magnet:?xt=urn:btih:)" + hash + R"(&dn=web-magnet","start":false})");
            kill_run();
            ASSERT_EQ(a.status, 202) << a.body;
            acknowledged.push_back(hash);
        },
        [&] {
            std::vector<std::string> files;
            std::vector<std::string> hashes;
            for (int n = 0; n < 3; ++n) {
                const auto made = make_torrent("compat-file-" + std::to_string(n), seed++);
                files.push_back(made.bytes);
                hashes.push_back(made.info_hash);
            }
            const std::string magnet = make_torrent("compat-magnet", seed++).info_hash;
            const auto a = add_compat({{"paused", "true"}, {"urls", "magnet:?xt=urn:btih:" + magnet}}, files);
            kill_run();
            ASSERT_EQ(a.status, 200);
            ASSERT_EQ(a.body, "Ok.");
            acknowledged.insert(acknowledged.end(), hashes.begin(), hashes.end());
            acknowledged.push_back(magnet);
        },
    };
    for (const auto& round : rounds) {
        start();
        ASSERT_FALSE(HasFatalFailure());
        check_all_listed();
        round();
        ASSERT_FALSE(HasFatalFailure());
    }
    start();
    ASSERT_FALSE(HasFatalFailure());
    check_all_listed();
    EXPECT_EQ(acknowledged.size(), 9U);
}

// A torrent the engine refuses once it reads the whole metainfo (its folder
// name would lead out of the save folder) is answered with the reason.
TEST_F(HeadlessAdds, ARefusedTorrentIsAnsweredWithItsError) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    const auto bad = make_torrent("..", 1, true);
    const auto good = make_torrent("fine", 2);
    const auto a = add_web("[" + std::string(R"({"torrent_file":")") + base64(good.bytes) + R"(","start":false},)" +
                           R"({"torrent_file":")" + base64(bad.bytes) + R"(","start":false}])");
    EXPECT_EQ(a.status, 400);
    EXPECT_TRUE(a.body.starts_with("torrent 2: could not add the torrent: ")) << a.body;
    EXPECT_NE(a.body.find("path traversal"), std::string::npos) << a.body;
    const std::string list = listed();
    EXPECT_NE(list.find(good.info_hash), std::string::npos) << list;
    EXPECT_EQ(list.find(bad.info_hash), std::string::npos) << list;

    // The compatibility API's own reading of an upload finds this one already.
    const auto compat = add_compat({{"paused", "true"}}, {bad.bytes});
    EXPECT_EQ(compat.status, 415);
    EXPECT_EQ(compat.body, "Error: an uploaded file is not a valid torrent file.");
}

// Adds sent together wait for the engine without holding the threads it needs
// to store them: every one is acknowledged.
TEST_F(HeadlessAdds, AddsSentTogetherAreAllStoredAndAcknowledged) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    constexpr int k_web = 8;
    constexpr int k_compat = 4;
    std::vector<Made> made;
    for (int n = 0; n < k_web + k_compat; ++n) {
        made.push_back(make_torrent("together-" + std::to_string(n), 200 + n));
    }
    std::vector<Reply> replies(made.size());
    std::vector<std::thread> senders;
    for (int n = 0; n < k_web + k_compat; ++n) {
        senders.emplace_back([&, n] {
            replies[n] = n < k_web ? add_web(R"({"torrent_file":")" + base64(made[n].bytes) + R"(","start":false})")
                                   : add_compat({{"paused", "true"}}, {made[n].bytes});
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    const std::string list = listed();
    for (int n = 0; n < k_web + k_compat; ++n) {
        EXPECT_EQ(replies[n].status, n < k_web ? 202 : 200) << n << ": " << replies[n].body;
        if (n >= k_web) {
            EXPECT_EQ(replies[n].body, "Ok.") << n;
        }
        EXPECT_NE(list.find(made[n].info_hash), std::string::npos) << n;
    }
}

}  // namespace
