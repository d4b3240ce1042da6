// What a client that sends Basic credentials with every request (Sonarr on
// the compatibility API) pays against one that logged in and sends its session
// cookie: a real server with a quiet torrent service on a private profile, one
// login, then rounds of 100 requests of GET /api/v2/app/version each way,
// taken in turns, on one keep-alive connection each and on a fresh connection
// per request. Prints the first Basic request (the one Argon2 check), then p50, p99
// and the largest latency of each kind and the p99 ratio, as medians over the
// rounds. Build with -DFW_BUILD_BENCH=ON (Release) and run
// build/release/bench/bench_web_auth [rounds].
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bittorrent/session.hpp"
#include "core/configuration.hpp"
#include "core/database.hpp"
#include "core/migrations.hpp"
#include "core/profile.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"
#include "webui/server/auth.hpp"
#include "webui/server/detail/base64.hpp"
#include "webui/server/server.hpp"

namespace {

namespace fs = std::filesystem;
namespace settings = core::settings;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// A loopback port that was free a moment ago, for the engine's listener.
std::uint16_t free_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return probe.local_endpoint().port();
}

// A blocking HTTP/1.1 client on one connection: sends a request and reads one
// answer with a Content-Length body, each wait bounded.
class Connection {
public:
    explicit Connection(std::uint16_t port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~Connection() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The whole answer (head and body), or none on a failure or after 30 s.
    std::optional<std::string> exchange(const std::string& request) {
        if (m_fd < 0 ||
            ::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            return std::nullopt;
        }
        const auto until = Clock::now() + std::chrono::seconds(30);
        for (;;) {
            const auto end = m_buffer.find("\r\n\r\n");
            if (end != std::string::npos) {
                const auto at = m_buffer.find("Content-Length: ");
                const std::size_t length =
                    at != std::string::npos && at < end ? std::stoul(m_buffer.substr(at + 16)) : 0;
                if (m_buffer.size() >= end + 4 + length) {
                    std::string answer = m_buffer.substr(0, end + 4 + length);
                    m_buffer.erase(0, end + 4 + length);
                    return answer;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            pollfd p{m_fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
                return std::nullopt;
            }
            char buf[16384];
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0) {
                return std::nullopt;
            }
            m_buffer.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    int m_fd = -1;
    std::string m_buffer;
};

struct Figures {
    double p50 = 0;
    double p99 = 0;
    double max = 0;
};

Figures figures(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    return {at(0.50), at(0.99), ms.back()};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// 100 requests of each kind, taken in turns so that both meet the same
// machine; the latencies of each in milliseconds, or none when a request
// failed or was not answered 200.
struct Latencies {
    std::vector<double> basic;
    std::vector<double> cookie;
};
std::optional<Latencies> series(std::uint16_t port, const std::string& basic, const std::string& cookie, bool fresh) {
    Latencies out;
    std::optional<Connection> kept_basic;
    std::optional<Connection> kept_cookie;
    if (!fresh) {
        kept_basic.emplace(port);
        kept_cookie.emplace(port);
    }
    const auto one = [&](const std::string& request, std::optional<Connection>& kept, std::vector<double>& into) {
        std::optional<Connection> own;
        if (fresh) {
            own.emplace(port);
        }
        Connection& c = fresh ? *own : *kept;
        const auto started = Clock::now();
        const auto answer = c.exchange(request);
        const auto took = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        if (!answer || !answer->starts_with("HTTP/1.1 200")) {
            std::cerr << "request failed: " << answer.value_or("(no answer)").substr(0, 200) << '\n';
            return false;
        }
        into.push_back(took);
        return true;
    };
    for (int n = 0; n < 100; ++n) {
        if (!one(basic, kept_basic, out.basic) || !one(cookie, kept_cookie, out.cookie)) {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::string pattern = (fs::temp_directory_path() / "fw-bench-auth-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return 1;
    }
    const fs::path folder = pattern;
    auto db = core::database::open(folder);
    if (!db) {
        std::cerr << db.error().chain() << '\n';
        return 1;
    }
    const core::DatabaseHandle handle(std::move(*db));
    if (!core::database::migrate(handle)) {
        return 1;
    }
    auto config = std::make_shared<const core::Configuration>(handle);
    auto profile = std::make_shared<const core::Profile>(folder, std::chrono::system_clock::now(), false);
    settings::libtorrent::enable_dht.set(*config, false);
    settings::libtorrent::enable_lsd.set(*config, false);
    settings::network::strict.set(*config, true);
    settings::libtorrent::proxy_type.set(*config, 1);
    settings::libtorrent::proxy_host.set(*config, "127.0.0.1");
    settings::libtorrent::proxy_port.set(*config, 9);
    settings::default_save_path.set(*config, (folder / "downloads").string());
    const auto rows = core::database::list_listen_interfaces(handle);
    (void)core::database::upsert_listen_interface(handle, rows && !rows->empty() ? rows->front().id : 1, "127.0.0.1",
                                                  free_port());
    auto session = bittorrent::session::Session::start(*profile, handle, *config);
    if (!session) {
        std::cerr << session.error().chain() << '\n';
        return 1;
    }

    const std::string password = "bench-password";
    webui::ServeInputs in;
    in.listen_address = "127.0.0.1:0";
    in.session = *session;
    in.config = config;
    in.profile = profile;
    in.credentials = std::make_shared<webui::auth::Credentials>("admin", *webui::auth::hash_password(password));
    in.settings = webui::WebSettings::load(*config);
    in.settings.qbittorrent_api = true;
    asio::io_context io(1);
    auto running = webui::serve(io, in);
    if (!running) {
        std::cerr << running.error().chain() << '\n';
        return 1;
    }
    std::thread accept([&io] { io.run(); });
    const std::uint16_t port = running->handle.port();

    int status = 0;
    const std::string target = "GET /api/v2/app/version HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::string basic =
        target + "Authorization: Basic " + webui::detail::encode_base64("admin:" + password) + "\r\n\r\n";
    // The first Basic request pays the one Argon2 check; the login after it
    // finds the pair remembered.
    Connection first(port);
    const auto started = Clock::now();
    const auto answered = first.exchange(basic);
    const double first_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    {
        const std::string form = "username=admin&password=" + password;
        Connection login(port);
        const auto answer = login.exchange(
            "POST /api/v2/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
            "application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(form.size()) + "\r\n\r\n" + form);
        const auto at = answer ? answer->find("SID=") : std::string::npos;
        if (at == std::string::npos) {
            std::cerr << "login failed\n";
            status = 1;
        } else {
            const std::string sid = answer->substr(at + 4, 64);
            const std::string cookie = target + "Cookie: SID=" + sid + "\r\n\r\n";
            std::cout << "cores: " << std::thread::hardware_concurrency() << ", rounds: " << rounds
                      << ", 100 requests each\n";
            std::printf("first Basic request (its Argon2 check): %.2f ms (%s)\n", first_ms,
                        answered ? "answered" : "no answer");
            for (const bool fresh : {false, true}) {
                std::vector<double> basic_p50, basic_p99, basic_max, cookie_p50, cookie_p99, cookie_max;
                for (int round = 0; round < rounds && status == 0; ++round) {
                    const auto taken = series(port, basic, cookie, fresh);
                    if (!taken) {
                        status = 1;
                        break;
                    }
                    const Figures fb = figures(taken->basic);
                    const Figures fc = figures(taken->cookie);
                    basic_p50.push_back(fb.p50);
                    basic_p99.push_back(fb.p99);
                    basic_max.push_back(fb.max);
                    cookie_p50.push_back(fc.p50);
                    cookie_p99.push_back(fc.p99);
                    cookie_max.push_back(fc.max);
                }
                if (status != 0) {
                    break;
                }
                const char* how = fresh ? "a new connection per request" : "one keep-alive connection";
                std::printf("%s:\n", how);
                std::printf("  basic:  p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", median(basic_p50), median(basic_p99),
                            median(basic_max));
                std::printf("  cookie: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", median(cookie_p50), median(cookie_p99),
                            median(cookie_max));
                std::printf("  p99 basic / cookie: %.2f\n", median(basic_p99) / median(cookie_p99));
            }
        }
    }

    running->handle.stop();
    accept.join();
    (*session)->save_running_state();
    fs::remove_all(folder);
    return status;
}
