// The failures of the socket layer: one kind per failing step, most carrying the
// operating-system error that caused them. Printed as one line ("error binding:
// Address already in use (os error 98)"), or in debug form for diagnostics.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "swarmkeep/base/error.hpp"

namespace swarmkeep_dualstack_sockets {

class Error {
public:
    enum class Kind : unsigned char {
        SocketNew,                            // creating the socket failed (system error)
        Bind,                                 // bind() failed (system error)
        OnlyV6,                               // setting IPV6_V6ONLY failed (value, system error)
        ReuseAddress,                         // setting SO_REUSEADDR failed (system error)
        LocalAddr,                            // getsockname() failed (system error)
        AsSocket,                             // the local address is neither IPv4 nor IPv6
        SetNonblocking,                       // switching to non-blocking mode failed (system error)
        LocalBindAddrMismatch,                // the local address has another family than the bind address
        Listen,                               // listen() failed (system error, not printed)
        RegisterWithRuntime,                  // handing the socket to the runtime failed (system error, not printed)
        MulticastJoinFail,                    // no multicast group could be joined
        ProvidedLinkLocalAddrIsntLinkLocal,   // the link-local group is not a link-local multicast address
        NoNics,                               // no usable network interface
        ProvidedSiteLocalAddrIsNotSiteLocal,  // the site-local group is not a site-local multicast address
        SetMulticastIpv6,                     // IPV6_MULTICAST_IF failed (system error, not printed)
        SetMulticastIpv4,                     // IP_MULTICAST_IF failed (system error, not printed)
        SendMulticastMsgProtocolMismatch,     // interface address and group of different families
        Send,                                 // sending a datagram failed (system error)
        BindDeviceNotSupported,               // the bind device has no address of the needed family
        BindDeviceInvalid,                    // the bind device name matches no usable interface
        Connect,                              // an outgoing TCP connection failed (system error)
    };

    // A kind without cause.
    explicit Error(Kind kind) noexcept : m_kind(kind) {}
    // A kind carrying a system error.
    Error(Kind kind, std::error_code os_error) noexcept : m_kind(kind), m_os_error(os_error) {}
    // OnlyV6 with the value that was being set.
    static Error only_v6(bool value, std::error_code os_error) noexcept;
    // errno as it stands after a failed system call.
    static Error last_os_error(Kind kind) noexcept;

    [[nodiscard]] Kind kind() const noexcept { return m_kind; }
    // The carried system error; empty (value 0) for kinds that carry none.
    [[nodiscard]] const std::error_code& os_error() const noexcept { return m_os_error; }
    // The value OnlyV6 was setting.
    [[nodiscard]] bool value() const noexcept { return m_value; }

    // The one-line text of this error (causes that the text shows are included).
    [[nodiscard]] std::string message() const;
    // "Bind(Os { code: 98, message: \"Address already in use\" })".
    [[nodiscard]] std::string debug() const;
    // As the engine's general error: this message, then the source (OnlyV6 only) as cause.
    // Kinds that carry a system error are marked ErrorKind::system with its code.
    [[nodiscard]] swarmkeep::base::Error to_base() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    Kind m_kind;
    std::error_code m_os_error;
    bool m_value = false;
};

[[nodiscard]] std::string_view kind_name(Error::Kind kind) noexcept;

// The text of a system error as the socket layer prints it: "Connection refused (os error 111)".
[[nodiscard]] std::string os_error_text(const std::error_code& ec);
// Its debug form: Os { code: 111, message: "Connection refused" }.
[[nodiscard]] std::string os_error_debug(const std::error_code& ec);

template <class T>
using Result = std::expected<T, Error>;

}  // namespace swarmkeep_dualstack_sockets
