// SOCKS5 negotiation over a fresh TCP connection to the proxy.
#include "stream_connect/socks5.hpp"

#include <array>
#include <cstring>
#include <vector>

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "swarmkeep/dualstack_sockets/connect.hpp"

namespace swarmkeep::stream_connect {

namespace asio = boost::asio;
namespace sds = swarmkeep_dualstack_sockets;
using tcp = asio::ip::tcp;

namespace {

// Opens a TCP connection to a proxy and negotiates on it until it carries the target's byte
// stream, then hands the socket to the caller. socks5_connect runs the steps in a fixed order:
// check the credentials, connect to the proxy, agree on a method, request the target. The steps
// share one socket and read each answer to its exact length, since a leftover byte would be taken
// for part of the next answer or for peer data. The first negotiation error ends the attempt.
constexpr std::uint8_t version = 5;
constexpr std::uint8_t method_none = 0x00;
constexpr std::uint8_t method_password = 0x02;
constexpr std::uint8_t method_refused = 0xff;
constexpr std::uint8_t password_version = 1;
constexpr std::uint8_t command_connect = 1;
constexpr std::uint8_t atyp_v4 = 1;
constexpr std::uint8_t atyp_name = 3;
constexpr std::uint8_t atyp_v6 = 4;

std::string reply_text(std::uint8_t rep) {
    switch (rep) {
    case 1:
        return "general SOCKS server failure";
    case 2:
        return "connection not allowed by ruleset";
    case 3:
        return "network unreachable";
    case 4:
        return "host unreachable";
    case 5:
        return "connection refused";
    case 6:
        return "TTL expired";
    case 7:
        return "command not supported";
    case 8:
        return "address type not supported";
    default:
        return fmt::format("unknown reply code {}", rep);
    }
}

// A close by the proxy gets plain wording, because async_read reports it as eof when the answer is
// cut short. Other errors keep the system error as their cause.
base::Error io_error(std::string_view what, const boost::system::error_code& ec) {
    if (ec == asio::error::eof) {
        return base::Error(std::string(what) + ": the proxy closed the connection");
    }
    return base::Error(std::string(what), base::Error::system(std::error_code(ec)));
}

// async_write goes on until the whole span is sent or an error occurs, so the count n needs no
// check. The span is not copied: the caller's buffer must live until the await ends. as_tuple
// delivers errors as a value instead of an exception.
asio::awaitable<base::Status> send(tcp::socket& socket, std::span<const std::uint8_t> bytes, std::string_view what) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) {
        co_return base::fail(io_error(what, ec));
    }
    co_return base::Status{};
}

// Succeeds only when the whole span is filled, so callers size it to exactly the bytes they expect
// next.
asio::awaitable<base::Status> receive(tcp::socket& socket, std::span<std::uint8_t> bytes, std::string_view what) {
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(bytes.data(), bytes.size()),
                                             asio::as_tuple(asio::use_awaitable));
    if (ec) {
        co_return base::fail(io_error(what, ec));
    }
    co_return base::Status{};
}

// 255 is the limit because choose_method sends each length as a single byte; a name of 256 bytes
// would announce itself as 0.
base::Status check_credentials(const std::optional<SocksProxyCredentials>& credentials) {
    if (!credentials) {
        return {};
    }
    if (credentials->username.empty() || credentials->username.size() > 255) {
        return base::fail("SOCKS5 user name must be 1 to 255 bytes long");
    }
    if (credentials->password.empty() || credentials->password.size() > 255) {
        return base::fail("SOCKS5 password must be 1 to 255 bytes long");
    }
    return {};
}

// Turns "[::1]" into "::1" and leaves other hosts alone. The size test must come first, as front()
// and back() are undefined on an empty string.
std::string strip_brackets(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

// The proxy's addresses: the literal itself, or what the resolver finds.
asio::awaitable<base::Result<std::vector<sds::SocketAddr>>> proxy_addresses(const std::string& host,
                                                                            std::uint16_t port) {
    if (auto ip = sds::IpAddr::parse(host)) {
        co_return std::vector<sds::SocketAddr>{sds::SocketAddr(*ip, port)};
    }
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] =
        co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    if (ec) {
        co_return base::fail(
            base::Error(fmt::format("error resolving proxy host {}", host), base::Error::system(std::error_code(ec))));
    }
    std::vector<sds::SocketAddr> out;
    for (const auto& entry : results) {
        const auto ep = entry.endpoint();
        const auto a = ep.address();
        if (a.is_v4()) {
            out.emplace_back(sds::IpAddr::v4(a.to_v4().to_bytes()), ep.port());
        } else {
            // The scope id is kept because a link-local IPv6 address is ambiguous without its
            // interface.
            out.emplace_back(sds::IpAddr::v6(a.to_v6().to_bytes()), ep.port(), 0, a.to_v6().scope_id());
        }
    }
    // open_proxy relies on this: with an empty list its loop would not run, and it would
    // dereference an unset error.
    if (out.empty()) {
        co_return base::fail(fmt::format("proxy host {} has no address", host));
    }
    co_return out;
}

// Tries the addresses in the resolver's order and returns the first connection. Each failure
// replaces the one before, so when all fail the caller sees only the last address's error.
asio::awaitable<base::Result<tcp::socket>> open_proxy(const std::string& host, std::uint16_t port) {
    auto addresses = co_await proxy_addresses(host, port);
    if (!addresses) {
        co_return std::unexpected(std::move(addresses.error()));
    }
    std::optional<base::Error> last;
    for (const auto& addr : *addresses) {
        auto socket = co_await sds::tcp_connect(sds::canonical_socket_addr(addr), nullptr, std::nullopt);
        if (socket) {
            co_return std::move(*socket);
        }
        last = base::Error(fmt::format("error connecting to proxy {}", addr.to_string()), socket.error().to_base());
    }
    co_return base::fail(std::move(*last));
}

// Appends the address type, the address and the port with its high byte first: port 6881 (0x1AE1)
// becomes 0x1A, 0xE1. The type follows the canonical form of the address, not the form passed in.
base::Status append_target(std::vector<std::uint8_t>& out, const Socks5Target& target) {
    if (const auto* addr = std::get_if<sds::SocketAddr>(&target)) {
        const sds::SocketAddr a = sds::canonical_socket_addr(*addr);
        if (a.is_v4()) {
            out.push_back(atyp_v4);
            const auto o = a.ip().v4_octets();
            out.insert(out.end(), o.begin(), o.end());
        } else {
            out.push_back(atyp_v6);
            const auto& o = a.ip().bytes();
            out.insert(out.end(), o.begin(), o.end());
        }
        out.push_back(static_cast<std::uint8_t>(a.port() >> 8));
        out.push_back(static_cast<std::uint8_t>(a.port() & 0xff));
        return {};
    }
    const auto& name = std::get<Socks5HostName>(target);
    // The length travels in one byte, so the check must precede the cast below. The name
    // "example.org" gives 3, 11, its 11 characters and two port bytes, 15 in all.
    if (name.name.empty() || name.name.size() > 255) {
        return base::fail("SOCKS5 target host name must be 1 to 255 bytes long");
    }
    out.push_back(atyp_name);
    out.push_back(static_cast<std::uint8_t>(name.name.size()));
    out.insert(out.end(), name.name.begin(), name.name.end());
    out.push_back(static_cast<std::uint8_t>(name.port >> 8));
    out.push_back(static_cast<std::uint8_t>(name.port & 0xff));
    return {};
}

// Sends 5, 1, 0 without credentials and 5, 2, 0, 2 with them. The proxy decides, so it may pick no
// authentication even when credentials were offered, and they are then not sent.
asio::awaitable<base::Status> choose_method(tcp::socket& socket, const std::optional<SocksProxyCredentials>& cred) {
    std::vector<std::uint8_t> greeting{version};
    if (cred) {
        // The first number counts the methods after it and must change together with the list.
        greeting.insert(greeting.end(), {2, method_none, method_password});
    } else {
        greeting.insert(greeting.end(), {1, method_none});
    }
    if (auto sent = co_await send(socket, greeting, "error sending SOCKS5 greeting"); !sent) {
        co_return sent;
    }
    std::array<std::uint8_t, 2> choice{};
    if (auto got = co_await receive(socket, choice, "error reading SOCKS5 method choice"); !got) {
        co_return got;
    }
    // Tested before the method byte, which means nothing from another kind of server: one
    // answering "HTTP" is reported as version 72, the code of 'H'.
    if (choice[0] != version) {
        co_return base::fail(fmt::format("not a SOCKS5 proxy (version {} in its answer)", choice[0]));
    }
    if (choice[1] == method_none) {
        co_return base::Status{};
    }
    // Testing cred guards the dereferences below and sends a password choice that was not offered
    // on to the last error.
    if (choice[1] == method_password && cred) {
        // Each string is preceded by its length, which check_credentials has limited to one byte.
        // User "ab" with password "xyz" is sent as 1, 2, a, b, 3, x, y, z.
        std::vector<std::uint8_t> auth{password_version, static_cast<std::uint8_t>(cred->username.size())};
        auth.insert(auth.end(), cred->username.begin(), cred->username.end());
        auth.push_back(static_cast<std::uint8_t>(cred->password.size()));
        auth.insert(auth.end(), cred->password.begin(), cred->password.end());
        if (auto sent = co_await send(socket, auth, "error sending SOCKS5 credentials"); !sent) {
            co_return sent;
        }
        std::array<std::uint8_t, 2> status{};
        if (auto got = co_await receive(socket, status, "error reading SOCKS5 authentication reply"); !got) {
            co_return got;
        }
        if (status[1] != 0) {
            co_return base::fail("the SOCKS5 proxy refused our user name and password");
        }
        co_return base::Status{};
    }
    if (choice[1] == method_refused) {
        co_return base::fail("the SOCKS5 proxy accepts none of our authentication methods");
    }
    co_return base::fail(
        fmt::format("the SOCKS5 proxy chose authentication method {}, which we did not offer", choice[1]));
}

// On success the whole reply has been consumed, and the next byte read from the socket belongs to
// the target.
asio::awaitable<base::Status> request_connect(tcp::socket& socket, const Socks5Target& target) {
    std::vector<std::uint8_t> request{version, command_connect, 0};
    if (auto ok = append_target(request, target); !ok) {
        co_return ok;
    }
    if (auto sent = co_await send(socket, request, "error sending SOCKS5 connect request"); !sent) {
        co_return sent;
    }
    // These four bytes are version, reply code, a reserved byte and address type. The reply's full
    // length depends on the type, so it cannot be read in one go.
    std::array<std::uint8_t, 4> head{};
    if (auto got = co_await receive(socket, head, "error reading SOCKS5 connect reply"); !got) {
        co_return got;
    }
    if (head[0] != version) {
        co_return base::fail(fmt::format("not a SOCKS5 proxy (version {} in its answer)", head[0]));
    }
    // The rest of a refusal is left unread, since socks5_connect drops the socket on error.
    if (head[1] != 0) {
        co_return base::fail("the SOCKS5 proxy could not connect: " + reply_text(head[1]));
    }
    // The bound address follows; read it whole so that no byte of it reaches the peer stream.
    std::size_t rest = 0;
    // The added 2 is the port, here and in the other cases.
    if (head[3] == atyp_v4) {
        rest = 4 + 2;
    } else if (head[3] == atyp_v6) {
        rest = 16 + 2;
    } else if (head[3] == atyp_name) {
        // A name carries its own length byte first; a value of 11 leaves 13 bytes to read.
        std::array<std::uint8_t, 1> len{};
        if (auto got = co_await receive(socket, len, "error reading SOCKS5 connect reply"); !got) {
            co_return got;
        }
        rest = std::size_t{len[0]} + 2;
    } else {
        co_return base::fail(fmt::format("the SOCKS5 proxy answered with address type {}", head[3]));
    }
    // The bytes are read only to be discarded; the bound address is not reported to the caller.
    std::vector<std::uint8_t> bound(rest);
    co_return co_await receive(socket, bound, "error reading SOCKS5 connect reply");
}

}  // namespace

// Parameters are taken by value so that they live in the coroutine frame across suspensions; the
// helpers hold references into it while they are awaited.
asio::awaitable<base::Result<tcp::socket>> socks5_connect(std::string proxy_host, std::uint16_t proxy_port,
                                                          Socks5Target target,
                                                          std::optional<SocksProxyCredentials> credentials) {
    // Comes before any network work, so unusable credentials cost no connection. A target name of
    // bad length is noticed only in request_connect, after the method exchange.
    if (auto ok = check_credentials(credentials); !ok) {
        co_return std::unexpected(std::move(ok.error()));
    }
    auto socket = co_await open_proxy(strip_brackets(std::move(proxy_host)), proxy_port);
    if (!socket) {
        co_return std::unexpected(std::move(socket.error()));
    }
    // A failure from here on does not go back to the proxy's remaining addresses; those are tried
    // only while connecting.
    if (auto ok = co_await choose_method(*socket, credentials); !ok) {
        co_return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = co_await request_connect(*socket, target); !ok) {
        co_return std::unexpected(std::move(ok.error()));
    }
    co_return std::move(*socket);
}

}  // namespace swarmkeep::stream_connect
