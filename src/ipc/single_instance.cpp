// Single-instance claim over a folder lock, and the hand-off over a local socket
// served by one thread with poll(2): every connection has its own deadline.
#include "ipc/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "core/profile.hpp"
#include "core/utils.hpp"
#include "platform/private_files.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/base/quote.hpp"

namespace ipc {

namespace {

using core::AppError;
using core::fail;
using core::Result;
using Clock = std::chrono::steady_clock;

constexpr std::string_view log_target = "ferrowisp_gui::ipc";
constexpr auto refusal_report_interval = std::chrono::seconds(1);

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

// One accepted connection while its message comes in.
struct Pending {
    platform::UniqueFd fd;
    Clock::time_point accepted;
    std::string bytes;
};

// Counts refused connections and reports them at most once a second.
class RefusalReport {
public:
    void count_other_user() { ++m_other_user; }
    void count_pushed_out() { ++m_pushed_out; }
    // Logs what was counted when a second has passed since the last report.
    void report_if_due(Clock::time_point now) {
        if (m_other_user + m_pushed_out == 0 || now - m_last < refusal_report_interval) {
            return;
        }
        if (m_other_user != 0) {
            swarmkeep::log::warn(log_target, "refused {} hand-off connection(s) from other users", m_other_user);
        }
        if (m_pushed_out != 0) {
            swarmkeep::log::warn(log_target, "dropped {} hand-off connection(s): more than {} at once", m_pushed_out,
                                 max_connections);
        }
        m_other_user = 0;
        m_pushed_out = 0;
        m_last = now;
    }
    [[nodiscard]] bool has_counts() const { return m_other_user + m_pushed_out != 0; }

private:
    std::size_t m_other_user = 0;
    std::size_t m_pushed_out = 0;
    Clock::time_point m_last{};
};

// Reads what is there without blocking. True when the connection is done: the
// peer ended its sending direction or the limit is reached (`ok` then says
// whether the bytes count), or a read failed (`ok` false).
bool read_available(Pending& p, bool& ok) {
    char buffer[16384];
    for (;;) {
        const std::size_t room = message_limit - p.bytes.size();
        if (room == 0) {
            ok = true;
            return true;
        }
        const ssize_t n = ::recv(p.fd.get(), buffer, std::min(sizeof buffer, room), MSG_DONTWAIT);
        if (n > 0) {
            p.bytes.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            ok = true;
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return false;
        }
        ok = false;
        return true;
    }
}

void accept_one(int listener, std::vector<Pending>& open, RefusalReport& refusals) {
    platform::UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
        // Out of descriptors and the like: skip, without spinning.
        if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return;
    }
    const auto user = platform::peer_user(fd.get());
    if (!user || *user != ::geteuid()) {
        refusals.count_other_user();
        return;
    }
    if (open.size() >= max_connections) {
        const auto oldest = std::min_element(
            open.begin(), open.end(), [](const Pending& a, const Pending& b) { return a.accepted < b.accepted; });
        open.erase(oldest);
        refusals.count_pushed_out();
    }
    open.push_back(Pending{std::move(fd), Clock::now(), {}});
}

int poll_timeout(const std::vector<Pending>& open, const RefusalReport& refusals, Clock::time_point now) {
    auto wait = std::chrono::milliseconds(-1);
    for (const auto& p : open) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(p.accepted + connection_time_limit - now);
        wait = wait.count() < 0 ? left : std::min(wait, left);
    }
    if (refusals.has_counts()) {
        const auto report = std::chrono::milliseconds(refusal_report_interval);
        wait = wait.count() < 0 ? report : std::min(wait, report);
    }
    return wait.count() < 0 ? -1 : static_cast<int>(std::max<std::int64_t>(wait.count(), 0));
}

std::uint64_t fnv1a64(std::string_view bytes) {
    std::uint64_t h = 14695981039346656037ull;
    for (const char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

std::filesystem::path socket_path(const std::filesystem::path& profile_folder,
                                  const std::optional<std::filesystem::path>& runtime_folder) {
    if (!runtime_folder) {
        return profile_folder / "ipc.sock";
    }
    std::error_code ec;
    auto absolute = std::filesystem::weakly_canonical(profile_folder, ec);
    if (ec) {
        absolute = std::filesystem::absolute(profile_folder, ec).lexically_normal();
    }
    char name[40];
    std::snprintf(name, sizeof name, "ferrowisp-%016llx.sock",
                  static_cast<unsigned long long>(fnv1a64(absolute.native())));
    return *runtime_folder / name;
}

std::filesystem::path instance_address(const core::Profile& profile) {
    return socket_path(profile.folder(), platform::runtime_dir());
}

std::filesystem::path legacy_token_path(const std::filesystem::path& profile_folder) {
    return profile_folder / "ipc.token";
}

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

void serve(platform::UniqueFd listener, ArgsSender sender) {
    std::vector<Pending> open;
    RefusalReport refusals;
    std::vector<pollfd> fds;
    for (;;) {
        fds.assign(1, pollfd{listener.get(), POLLIN, 0});
        for (const auto& p : open) {
            fds.push_back(pollfd{p.fd.get(), POLLIN, 0});
        }
        const int ready = ::poll(fds.data(), fds.size(), poll_timeout(open, refusals, Clock::now()));
        if (ready < 0 && errno != EINTR) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const auto now = Clock::now();
        // Walk backwards so that erasing keeps the pollfd indices in step.
        for (std::size_t i = open.size(); i-- > 0;) {
            bool finished = false;
            bool ok = false;
            if (ready > 0 && fds[i + 1].revents != 0) {
                finished = read_available(open[i], ok);
            }
            if (finished) {
                if (ok) {
                    if (auto list = decode_arguments(open[i].bytes)) {
                        (void)sender.send(std::move(*list));
                    }
                }
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
            } else if (now - open[i].accepted >= connection_time_limit) {
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
            accept_one(listener.get(), open, refusals);
        }
        refusals.report_if_due(now);
    }
}

ArgsReceiver start_serving(platform::UniqueFd listener) {
    auto [sender, receiver] = args_channel();
    try {
        std::thread([listener = std::move(listener), sender = std::move(sender)]() mutable {
            ::pthread_setname_np(::pthread_self(), "wr-ipc");
            serve(std::move(listener), std::move(sender));
        }).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "failed to spawn IPC thread: %s\n", e.what());
        std::abort();
    }
    return std::move(receiver);
}

Instance::Instance(platform::FolderLock lock, const platform::LocalListener& listener)
    : m_lock(std::move(lock)), m_socket(listener.path()), m_device(listener.device()), m_inode(listener.inode()) {}

Instance::Instance(platform::FolderLock lock) : m_lock(std::move(lock)) {}

Instance::Instance(Instance&& other) noexcept
    : m_lock(std::exchange(other.m_lock, std::nullopt)),
      m_socket(std::exchange(other.m_socket, {})),
      m_device(other.m_device),
      m_inode(other.m_inode) {}

Instance& Instance::operator=(Instance&& other) noexcept {
    if (this != &other) {
        release();
        m_lock = std::exchange(other.m_lock, std::nullopt);
        m_socket = std::exchange(other.m_socket, {});
        m_device = other.m_device;
        m_inode = other.m_inode;
    }
    return *this;
}

Instance::~Instance() { release(); }

void Instance::release() noexcept {
    // The socket goes first: a launch that takes the lock next makes its own.
    if (!m_socket.empty()) {
        platform::LocalListener::remove_socket_file(m_socket, m_device, m_inode);
        m_socket.clear();
    }
    m_lock.reset();
}

std::expected<void, ForwardError> forward_arguments(const ArgumentList& prepared, const std::filesystem::path& socket) {
    const auto give_up = Clock::now() + connect_wait;
    auto connected = platform::connect_local(socket);
    // The instance takes its lock a moment before its socket is there.
    while (!connected && (connected.error().code() == ENOENT || connected.error().code() == ECONNREFUSED) &&
           Clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        connected = platform::connect_local(socket);
    }
    if (!connected) {
        return std::unexpected(ForwardError{ForwardStep::connect, std::move(connected.error())});
    }
    // Bounds every write: a stuck listener must not hold this launch.
    timeval limit{static_cast<time_t>(connection_time_limit.count()), 0};
    ::setsockopt(connected->get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const std::string message = encode_arguments(prepared);
    int error = 0;
    if (!send_all(connected->get(), message, error)) {
        return std::unexpected(ForwardError{ForwardStep::write, AppError::system(error)});
    }
    ::shutdown(connected->get(), SHUT_WR);
    return {};
}

Result<Claim> claim_or_forward(const ArgumentList& args, const core::Profile& profile) {
    return claim_or_forward(args, profile.folder(), instance_address(profile));
}

Result<Claim> claim_or_forward(const ArgumentList& args, const std::filesystem::path& profile_folder,
                               const std::filesystem::path& socket) {
    const std::string address = socket.string();
    std::error_code ec;
    if (!std::filesystem::exists(profile_folder, ec)) {
        (void)platform::create_private_folder(profile_folder);
    }
    auto lock = platform::FolderLock::try_lock(profile_folder);
    if (!lock) {
        swarmkeep::log::warn(log_target,
                             "cannot use {} for single-instance detection ({}); carrying on as the only instance",
                             address, lock.error().chain());
        return Claim{ClaimOutcome::instance, ArgsReceiver(), Instance()};
    }
    if (*lock) {
        // A token file of an earlier version has no use any more.
        std::filesystem::remove(legacy_token_path(profile_folder), ec);
        auto listener = platform::LocalListener::bind(socket);
        if (!listener) {
            swarmkeep::log::warn(log_target,
                                 "cannot use {} for single-instance detection ({}); carrying on as the only instance",
                                 address, listener.error().chain());
            return Claim{ClaimOutcome::instance, ArgsReceiver(), Instance(std::move(**lock))};
        }
        Instance instance(std::move(**lock), *listener);
        auto receiver = start_serving(std::move(*listener).release());
        return Claim{ClaimOutcome::instance, std::move(receiver), std::move(instance)};
    }
    std::optional<std::filesystem::path> current = std::filesystem::current_path(ec);
    if (ec) {
        current.reset();
    }
    auto forwarded = forward_arguments(prepare_arguments(args, current), socket);
    if (forwarded) {
        return Claim{ClaimOutcome::forwarded, ArgsReceiver(), Instance()};
    }
    const ForwardError& failure = forwarded.error();
    if (failure.step == ForwardStep::connect) {
        // The profile's lock is what a listener's address in use stands for here.
        return fail("Another program is using " + address +
                    ", which Ferrowisp uses to spot a second copy of itself.\n\ncould not listen: " +
                    AppError::system(EADDRINUSE).chain() + "\ncould not connect: " + failure.cause.chain());
    }
    return fail("Another program is using " + address +
                " and refused Ferrowisp's hand-off.\n\nFerrowisp uses that port to spot a second copy of "
                "itself.\n\n" +
                failure.cause.chain());
}

bool another_instance_running(const core::Profile& profile) { return another_instance_running(profile.folder()); }

bool another_instance_running(const std::filesystem::path& profile_folder) {
    return platform::FolderLock::is_held(profile_folder);
}

}  // namespace ipc
