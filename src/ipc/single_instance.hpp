// Single-instance hand-off: the first run of a profile takes the profile's lock
// and listens on a local socket of its own, in the user's runtime folder (else
// in the profile), reachable by its owner only; a later launch of the same
// profile finds the lock taken, sends its arguments to that socket and ends.
// Every user and every profile thus has its own instance and its own socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "core/app_error.hpp"
#include "ipc/args_channel.hpp"
#include "platform/local_socket.hpp"

namespace core {
class Profile;
}

namespace ipc {

// The most that is read of one forwarded message, and the time one connection may take.
inline constexpr std::size_t message_limit = 1048576;
inline constexpr std::chrono::seconds connection_time_limit{5};
// Connections served at once; when all are taken, a new one pushes out the
// oldest, so that silent callers cannot hold up a real hand-off.
inline constexpr std::size_t max_connections = 16;
// How long a second launch keeps trying a running instance whose socket is not
// there yet (it took the lock a moment ago).
inline constexpr std::chrono::milliseconds connect_wait{2000};

// The socket file of a profile: "ferrowisp-" + 16 hexadecimal digits of the
// profile folder's 64-bit FNV-1a hash + ".sock" in the runtime folder when
// there is one, else "ipc.sock" in the profile folder.
[[nodiscard]] std::filesystem::path socket_path(const std::filesystem::path& profile_folder,
                                                const std::optional<std::filesystem::path>& runtime_folder);
// The same with this user's runtime folder.
[[nodiscard]] std::filesystem::path instance_address(const core::Profile& profile);

// Where runs before this one kept their instance token; it is removed on claim.
[[nodiscard]] std::filesystem::path legacy_token_path(const std::filesystem::path& profile_folder);

// The second launch's arguments as they travel: magnet links and options
// unchanged, anything else made absolute against `current_folder` (left as it is
// when that is unknown or the argument is empty); all as valid UTF-8 text.
[[nodiscard]] ArgumentList prepare_arguments(const ArgumentList& args,
                                             const std::optional<std::filesystem::path>& current_folder);

// The message: a compact JSON array of strings ("[]" for none).
[[nodiscard]] std::string encode_arguments(const ArgumentList& args);
// The list of a message; none for anything but a JSON array of strings.
[[nodiscard]] std::optional<ArgumentList> decode_arguments(std::string_view message);

// The body of "wr-ipc": serves up to max_connections connections at once,
// forever. A connection from another user is refused (logged at most once a
// second, with the number refused); everything else that is wrong (a read
// error, the time limit, a message that is no list, a connection pushed out)
// drops it silently.
void serve(platform::UniqueFd listener, ArgsSender sender);

// Starts the thread "wr-ipc" serving the listener; the receiver gets each
// forwarded list. The process stops with a fatal error when the thread cannot
// be started.
[[nodiscard]] ArgsReceiver start_serving(platform::UniqueFd listener);

// A running instance's hold on its profile: the profile's lock and its socket
// file. Released (socket file removed first, then the lock) when dropped.
class Instance {
public:
    Instance() = default;
    Instance(platform::FolderLock lock, const platform::LocalListener& listener);
    explicit Instance(platform::FolderLock lock);
    Instance(Instance&& other) noexcept;
    Instance& operator=(Instance&& other) noexcept;
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    ~Instance();

    // Removes the socket file and lets the profile go; later calls do nothing.
    void release() noexcept;

private:
    std::optional<platform::FolderLock> m_lock;
    std::filesystem::path m_socket;
    dev_t m_device = 0;
    ino_t m_inode = 0;
};

enum class ForwardStep : unsigned char {
    connect,  // no connection to the socket
    write,    // the message could not be written
};

struct ForwardError {
    ForwardStep step;
    core::AppError cause;
};

// The second launch's side: connects to the socket (trying for up to
// connect_wait while it is missing or refuses), sends the message of the
// (already prepared) arguments, shuts down the sending direction and closes.
// Waits for no answer.
[[nodiscard]] std::expected<void, ForwardError> forward_arguments(const ArgumentList& prepared,
                                                                  const std::filesystem::path& socket);

enum class ClaimOutcome : unsigned char {
    instance,   // this run is the instance; the receiver delivers forwarded lists
    forwarded,  // the arguments went to the running instance
};

struct Claim {
    ClaimOutcome outcome;
    ArgsReceiver receiver;
    // Held for the whole run by the instance; empty after a forward.
    Instance instance;
};

// Claims the profile for this run, or hands the arguments to the run that has it.
// Errors: the profile is taken but nothing usable answers on its socket (the
// messages name the socket and the causes).
[[nodiscard]] core::Result<Claim> claim_or_forward(const ArgumentList& args, const core::Profile& profile);
// The same with the profile folder and socket given.
[[nodiscard]] core::Result<Claim> claim_or_forward(const ArgumentList& args,
                                                   const std::filesystem::path& profile_folder,
                                                   const std::filesystem::path& socket);

// True while a run holds the profile.
[[nodiscard]] bool another_instance_running(const core::Profile& profile);
[[nodiscard]] bool another_instance_running(const std::filesystem::path& profile_folder);

}  // namespace ipc
