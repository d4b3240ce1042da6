// Single-instance hand-off: the first run of a profile listens on a loopback TCP
// port derived from the profile; a later launch of the same profile finds the
// port taken, sends its arguments there and ends. The sender must first present
// the running instance's token, a random secret that only the owner of the
// profile can read, so that no other user or program can feed the instance.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.hpp"
#include "ipc/args_channel.hpp"

namespace core {
class Profile;
}

namespace ipc {

// The port of every installed (not portable) profile.
inline constexpr std::uint16_t installed_port = 37549;
// The most that is read of one forwarded message, and the time one connection may take.
inline constexpr std::size_t message_limit = 1048576;
inline constexpr std::chrono::seconds connection_time_limit{5};
// The token travels as this many lower-case hexadecimal digits before the message.
inline constexpr std::size_t token_length = 64;

struct InstanceAddress {
    std::uint16_t port;
    // "127.0.0.1:" + port
    [[nodiscard]] std::string text() const;
};

// 37550 + (FNV-1a of the folder's text, fully lower-cased) mod 1000.
[[nodiscard]] std::uint16_t portable_port(const std::filesystem::path& folder);
// 127.0.0.1 and the installed port, or the portable port of the profile's folder.
[[nodiscard]] InstanceAddress instance_address(const core::Profile& profile);

// The owner-only file of the profile that holds the running instance's token.
[[nodiscard]] std::filesystem::path token_path(const std::filesystem::path& profile_folder);

// The second launch's arguments as they travel: magnet links and options
// unchanged, anything else made absolute against `current_folder` (left as it is
// when that is unknown or the argument is empty); all as valid UTF-8 text.
[[nodiscard]] ArgumentList prepare_arguments(const ArgumentList& args,
                                             const std::optional<std::filesystem::path>& current_folder);

// The message: a compact JSON array of strings ("[]" for none).
[[nodiscard]] std::string encode_arguments(const ArgumentList& args);
// The list of a message; none for anything but a JSON array of strings.
[[nodiscard]] std::optional<ArgumentList> decode_arguments(std::string_view message);

// A TCP listener on 127.0.0.1 (move-only; closes its socket).
class Listener {
public:
    // Port 0 lets the system choose. Error: the system's (code() is errno).
    static core::Result<Listener> bind(std::uint16_t port);
    Listener(Listener&& other) noexcept;
    Listener& operator=(Listener&& other) noexcept;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener();

    [[nodiscard]] std::uint16_t port() const noexcept { return m_port; }
    [[nodiscard]] int native_handle() const noexcept { return m_fd; }

private:
    Listener(int fd, std::uint16_t port) : m_fd(fd), m_port(port) {}
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

// Makes a fresh token and writes it to the profile's token file (mode 0600).
// Error: the file could not be written.
[[nodiscard]] core::Result<std::string> issue_token(const std::filesystem::path& profile_folder);

// The body of "wr-ipc": serves connections one at a time, forever. A connection
// must send the token and then the message within the time limit; one without
// the right token is refused and logged; everything else that is wrong (a read
// error, the time limit, a message that is no list) drops it silently.
void serve(Listener listener, ArgsSender sender, std::string token);

// Issues the token and starts the thread "wr-ipc" serving the listener; the
// receiver gets each forwarded list. A failure to write the token is logged (no
// later launch can then hand over). The process stops with a fatal error when
// the thread cannot be started.
[[nodiscard]] ArgsReceiver start_instance(Listener listener, const std::filesystem::path& profile_folder);

enum class ForwardStep : unsigned char {
    connect,  // no connection to the port
    token,    // the profile's token file could not be read
    write,    // the message could not be written
};

struct ForwardError {
    ForwardStep step;
    core::AppError cause;
};

// The second launch's side: connects to 127.0.0.1:port, sends the token of the
// profile and the message of the (already prepared) arguments, shuts down the
// sending direction and closes. Waits for no answer.
[[nodiscard]] std::expected<void, ForwardError> forward_arguments(const ArgumentList& prepared, std::uint16_t port,
                                                                  const std::filesystem::path& profile_folder);

enum class ClaimOutcome : unsigned char {
    instance,   // this run is the instance; the receiver delivers forwarded lists
    forwarded,  // the arguments went to the running instance
};

struct Claim {
    ClaimOutcome outcome;
    ArgsReceiver receiver;
};

// Claims the profile for this run, or hands the arguments to the run that has it.
// Errors: the port is held but nothing usable answers there (the messages name
// the address and the causes).
[[nodiscard]] core::Result<Claim> claim_or_forward(const ArgumentList& args, const core::Profile& profile);
// The same on a given port.
[[nodiscard]] core::Result<Claim> claim_or_forward(const ArgumentList& args,
                                                   const std::filesystem::path& profile_folder, std::uint16_t port);

// True when the profile holds a run's token and a listener cannot be bound to
// the profile's address (for any reason).
[[nodiscard]] bool another_instance_running(const core::Profile& profile);
[[nodiscard]] bool another_instance_running(std::uint16_t port);

}  // namespace ipc
