// Single-instance listener and sender over loopback TCP with blocking sockets;
// every read is bounded by poll(2) against one deadline per connection.
#include "ipc/single_instance.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <system_error>
#include <thread>

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <boost/json.hpp>

#include "core/profile.hpp"
#include "core/utils.hpp"
#include "platform/files.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/base/quote.hpp"

namespace ipc {

namespace {

using core::AppError;
using core::fail;
using core::Result;

constexpr std::string_view log_target = "ferrowisp_gui::ipc";
constexpr std::size_t token_bytes = 32;

// Closes a socket descriptor at the end of its scope.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    [[nodiscard]] int get() const { return m_fd; }

private:
    int m_fd;
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

std::string hex(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

bool is_token_text(std::string_view text) {
    return text.size() == token_length && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Compares in time independent of where the texts differ.
bool same_token(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

Result<std::string> read_token(const std::filesystem::path& folder) {
    const auto path = token_path(folder);
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        return fail(AppError::last_system());
    }
    std::array<char, token_length + 1> buffer{};
    std::size_t got = 0;
    while (got < buffer.size()) {
        const ssize_t n = ::read(fd.get(), buffer.data() + got, buffer.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail(AppError::last_system());
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    const std::string_view text(buffer.data(), got);
    if (!is_token_text(text)) {
        return fail("the file holds no instance token");
    }
    return std::string(text);
}

// Reads into `out` until it holds `want` bytes, the peer ends its sending
// direction, or the deadline passes. False on a read error or the deadline.
bool read_until(int fd, std::string& out, std::size_t want, std::chrono::steady_clock::time_point deadline) {
    char buffer[16384];
    while (out.size() < want) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, want - out.size()), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

std::string peer_text(const sockaddr_in& peer) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
}

void handle_connection(int fd, const sockaddr_in& peer, const ArgsSender& sender, const std::string& token) {
    const auto deadline = std::chrono::steady_clock::now() + connection_time_limit;
    std::string presented;
    if (!read_until(fd, presented, token_length, deadline) || presented.size() < token_length) {
        swarmkeep::log::warn(log_target, "refused a hand-off from {}: no instance token", peer_text(peer));
        return;
    }
    if (!same_token(presented, token)) {
        swarmkeep::log::warn(log_target, "refused a hand-off from {}: wrong instance token", peer_text(peer));
        return;
    }
    std::string message;
    if (!read_until(fd, message, message_limit, deadline)) {
        return;
    }
    if (auto list = decode_arguments(message)) {
        (void)sender.send(std::move(*list));
    }
}

bool send_all(int fd, std::string_view bytes, int& error) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = errno;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::string InstanceAddress::text() const { return "127.0.0.1:" + std::to_string(port); }

std::uint16_t portable_port(const std::filesystem::path& folder) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(core::utils::lossy_text(folder.native()));
    text.toLower(icu::Locale::getRoot());
    std::string lowered;
    text.toUTF8String(lowered);
    std::uint32_t h = 2166136261u;
    for (const char c : lowered) {
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    return static_cast<std::uint16_t>(37550 + h % 1000);
}

InstanceAddress instance_address(const core::Profile& profile) {
    return {profile.portable() ? portable_port(profile.folder()) : installed_port};
}

std::filesystem::path token_path(const std::filesystem::path& profile_folder) { return profile_folder / "ipc.token"; }

ArgumentList prepare_arguments(const ArgumentList& args, const std::optional<std::filesystem::path>& current_folder) {
    ArgumentList out;
    out.reserve(args.size());
    for (const auto& arg : args) {
        if (arg.starts_with("magnet:") || arg.starts_with('-') || arg.empty() || !current_folder) {
            out.push_back(core::utils::lossy_text(arg));
            continue;
        }
        std::filesystem::path path(arg);
        if (!path.is_absolute()) {
            path = *current_folder / path;
        }
        out.push_back(core::utils::lossy_text(path.lexically_normal().native()));
    }
    return out;
}

std::string encode_arguments(const ArgumentList& args) {
    std::string out = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i != 0) {
            out += ',';
        }
        out += swarmkeep::base::json_quoted(args[i]);
    }
    out += ']';
    return out;
}

std::optional<ArgumentList> decode_arguments(std::string_view message) {
    boost::system::error_code ec;
    const boost::json::value value = boost::json::parse(message, ec);
    if (ec || !value.is_array()) {
        return std::nullopt;
    }
    ArgumentList list;
    for (const auto& item : value.get_array()) {
        if (!item.is_string()) {
            return std::nullopt;
        }
        list.emplace_back(item.get_string());
    }
    return list;
}

Result<Listener> Listener::bind(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return fail(AppError::last_system());
    }
    Listener listener(fd, port);
    // As with a restart right after a crash: connections of the previous run in
    // TIME_WAIT must not keep the port; a live listener still does.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0) {
        return fail(AppError::last_system());
    }
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        listener.m_port = ntohs(address.sin_port);
    }
    return listener;
}

Listener::Listener(Listener&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)), m_port(other.m_port) {}

Listener& Listener::operator=(Listener&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = std::exchange(other.m_fd, -1);
        m_port = other.m_port;
    }
    return *this;
}

Listener::~Listener() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

Result<std::string> issue_token(const std::filesystem::path& profile_folder) {
    std::array<unsigned char, token_bytes> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail(AppError::last_system());
        }
        got += static_cast<std::size_t>(n);
    }
    std::string token = hex(bytes);
    std::error_code ec;
    std::filesystem::create_directories(profile_folder, ec);
    if (auto written = platform::write_file_atomically(token_path(profile_folder), token, 0600); !written) {
        return fail(std::move(written.error()));
    }
    return token;
}

void serve(Listener listener, ArgsSender sender, std::string token) {
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(listener.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors and the like: skip, without spinning.
            if (errno != EINTR && errno != ECONNABORTED) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            continue;
        }
        const Fd connection(fd);
        handle_connection(connection.get(), peer, sender, token);
    }
}

ArgsReceiver start_instance(Listener listener, const std::filesystem::path& profile_folder) {
    std::string token;
    if (auto issued = issue_token(profile_folder)) {
        token = std::move(*issued);
    } else {
        // Serve anyway: the port still marks the profile as taken. No sender can
        // match this token, so nothing is accepted.
        swarmkeep::log::warn(log_target,
                             "cannot write the instance token {} ({}); later launches cannot hand over "
                             "their arguments",
                             token_path(profile_folder).string(), issued.error().chain());
        std::array<unsigned char, token_bytes> unknowable{};
        (void)::getrandom(unknowable.data(), unknowable.size(), 0);
        token = hex(unknowable);
    }
    auto [sender, receiver] = args_channel();
    try {
        std::thread([listener = std::move(listener), sender = std::move(sender), token = std::move(token)]() mutable {
            ::pthread_setname_np(::pthread_self(), "wr-ipc");
            serve(std::move(listener), std::move(sender), std::move(token));
        }).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "failed to spawn IPC thread: %s\n", e.what());
        std::abort();
    }
    return std::move(receiver);
}

std::expected<void, ForwardError> forward_arguments(const ArgumentList& prepared, std::uint16_t port,
                                                    const std::filesystem::path& profile_folder) {
    const Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return std::unexpected(ForwardError{ForwardStep::connect, AppError::last_system()});
    }
    // Bounds the connect and every write: a stuck listener must not hold this launch.
    timeval limit{static_cast<time_t>(connection_time_limit.count()), 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const sockaddr_in address = loopback(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return std::unexpected(ForwardError{ForwardStep::connect, AppError::last_system()});
    }
    auto token = read_token(profile_folder);
    if (!token) {
        return std::unexpected(ForwardError{ForwardStep::token, std::move(token.error())});
    }
    const std::string message = *token + encode_arguments(prepared);
    int error = 0;
    if (!send_all(fd.get(), message, error)) {
        return std::unexpected(ForwardError{ForwardStep::write, AppError::system(error)});
    }
    ::shutdown(fd.get(), SHUT_WR);
    return {};
}

Result<Claim> claim_or_forward(const ArgumentList& args, const core::Profile& profile) {
    return claim_or_forward(args, profile.folder(), instance_address(profile).port);
}

Result<Claim> claim_or_forward(const ArgumentList& args, const std::filesystem::path& profile_folder,
                               std::uint16_t port) {
    const std::string address = InstanceAddress{port}.text();
    auto listener = Listener::bind(port);
    if (listener) {
        return Claim{ClaimOutcome::instance, start_instance(std::move(*listener), profile_folder)};
    }
    const AppError& bind_error = listener.error();
    if (bind_error.code() != EADDRINUSE) {
        swarmkeep::log::warn(log_target,
                             "cannot use {} for single-instance detection ({}); carrying on as the only instance",
                             address, bind_error.chain());
        return Claim{ClaimOutcome::instance, ArgsReceiver()};
    }
    std::error_code ec;
    std::optional<std::filesystem::path> current = std::filesystem::current_path(ec);
    if (ec) {
        current.reset();
    }
    auto forwarded = forward_arguments(prepare_arguments(args, current), port, profile_folder);
    if (forwarded) {
        return Claim{ClaimOutcome::forwarded, ArgsReceiver()};
    }
    const ForwardError& failure = forwarded.error();
    switch (failure.step) {
    case ForwardStep::connect:
        return fail("Another program is using " + address +
                    ", which Ferrowisp uses to spot a second copy of itself.\n\ncould not listen: " +
                    bind_error.chain() + "\ncould not connect: " + failure.cause.chain());
    case ForwardStep::token:
        return fail(
            "Another program is using " + address +
            ", which Ferrowisp uses to spot a second copy of itself.\n\ncould not listen: " + bind_error.chain() +
            "\ncould not read " + token_path(profile_folder).string() + ": " + failure.cause.chain());
    case ForwardStep::write:
        break;
    }
    return fail("Another program is using " + address +
                " and refused Ferrowisp's hand-off.\n\nFerrowisp uses that port to spot a second copy of "
                "itself.\n\n" +
                failure.cause.chain());
}

bool another_instance_running(const core::Profile& profile) {
    // A run that holds the profile has written its token there; without one, a
    // listener on the port is some other program that happens to use it.
    std::error_code ec;
    if (!std::filesystem::exists(token_path(profile.folder()), ec)) {
        return false;
    }
    return another_instance_running(instance_address(profile).port);
}

bool another_instance_running(std::uint16_t port) { return !Listener::bind(port).has_value(); }

}  // namespace ipc
