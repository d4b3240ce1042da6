// Texts and debug forms of the socket layer's errors.
#include "swarmkeep/dualstack_sockets/error.hpp"

#include <cerrno>

#include <fmt/core.h>

#include "swarmkeep/base/quote.hpp"

namespace swarmkeep_dualstack_sockets {

namespace {

bool is_os_category(const std::error_code& ec) {
    return ec.category() == std::system_category() || ec.category() == std::generic_category();
}

}  // namespace

std::string os_error_text(const std::error_code& ec) { return swarmkeep::base::Error::system(ec).message(); }

std::string os_error_debug(const std::error_code& ec) {
    if (is_os_category(ec)) {
        return fmt::format("Os {{ code: {}, message: {} }}", ec.value(), swarmkeep::base::debug_quoted(ec.message()));
    }
    return fmt::format("Custom {{ category: {}, code: {}, message: {} }}",
                       swarmkeep::base::debug_quoted(ec.category().name()), ec.value(),
                       swarmkeep::base::debug_quoted(ec.message()));
}

Error Error::only_v6(bool value, std::error_code os_error) noexcept {
    Error e(Kind::OnlyV6, os_error);
    e.m_value = value;
    return e;
}

Error Error::last_os_error(Kind kind) noexcept { return Error(kind, std::error_code(errno, std::system_category())); }

std::string_view kind_name(Error::Kind kind) noexcept {
    using K = Error::Kind;
    switch (kind) {
    case K::SocketNew:
        return "SocketNew";
    case K::Bind:
        return "Bind";
    case K::OnlyV6:
        return "OnlyV6";
    case K::ReuseAddress:
        return "ReuseAddress";
    case K::LocalAddr:
        return "LocalAddr";
    case K::AsSocket:
        return "AsSocket";
    case K::SetNonblocking:
        return "SetNonblocking";
    case K::LocalBindAddrMismatch:
        return "LocalBindAddrMismatch";
    case K::Listen:
        return "Listen";
    case K::RegisterWithRuntime:
        return "RegisterWithRuntime";
    case K::MulticastJoinFail:
        return "MulticastJoinFail";
    case K::ProvidedLinkLocalAddrIsntLinkLocal:
        return "ProvidedLinkLocalAddrIsntLinkLocal";
    case K::NoNics:
        return "NoNics";
    case K::ProvidedSiteLocalAddrIsNotSiteLocal:
        return "ProvidedSiteLocalAddrIsNotSiteLocal";
    case K::SetMulticastIpv6:
        return "SetMulticastIpv6";
    case K::SetMulticastIpv4:
        return "SetMulticastIpv4";
    case K::SendMulticastMsgProtocolMismatch:
        return "SendMulticastMsgProtocolMismatch";
    case K::Send:
        return "Send";
    case K::BindDeviceNotSupported:
        return "BindDeviceNotSupported";
    case K::BindDeviceInvalid:
        return "BindDeviceInvalid";
    case K::Connect:
        return "Connect";
    }
    return "Unknown";
}

namespace {

// Whether the kind owns a system error.
bool carries_os_error(Error::Kind kind) {
    using K = Error::Kind;
    switch (kind) {
    case K::SocketNew:
    case K::Bind:
    case K::OnlyV6:
    case K::ReuseAddress:
    case K::LocalAddr:
    case K::SetNonblocking:
    case K::Listen:
    case K::RegisterWithRuntime:
    case K::SetMulticastIpv6:
    case K::SetMulticastIpv4:
    case K::Send:
    case K::Connect:
        return true;
    default:
        return false;
    }
}

}  // namespace

std::string Error::message() const {
    using K = Kind;
    switch (m_kind) {
    case K::SocketNew:
        return "error creating socket: " + os_error_text(m_os_error);
    case K::Bind:
        return "error binding: " + os_error_text(m_os_error);
    case K::OnlyV6:
        return fmt::format("error setting only_v6={}: {}", m_value ? "true" : "false", os_error_text(m_os_error));
    case K::ReuseAddress:
        return "error setting SO_REUSEADDR: " + os_error_text(m_os_error);
    case K::LocalAddr:
        return "error getting local_addr(): " + os_error_text(m_os_error);
    case K::AsSocket:
        return "local address is neither an IPv4 nor an IPv6 socket address";
    case K::SetNonblocking:
        return "error setting nonblocking=true: " + os_error_text(m_os_error);
    case K::LocalBindAddrMismatch:
        return "mismatch between local_addr and requested bind_addr";
    case K::Listen:
        return "error listening";
    case K::RegisterWithRuntime:
        return "error registering the socket with the async runtime";
    case K::MulticastJoinFail:
        return "did not join any multicast groups";
    case K::ProvidedLinkLocalAddrIsntLinkLocal:
        return "provided link-local address is not link-local";
    case K::NoNics:
        return "no network interfaces found";
    case K::ProvidedSiteLocalAddrIsNotSiteLocal:
        return "provided site-local address is not site-local";
    case K::SetMulticastIpv6:
        return "error calling set_multicast_if_v6";
    case K::SetMulticastIpv4:
        return "error calling set_multicast_if_v4";
    case K::SendMulticastMsgProtocolMismatch:
        return "send_multicast_msg called with conflicting parameters";
    case K::Send:
        return "error sending: " + os_error_text(m_os_error);
    case K::BindDeviceNotSupported:
        return "binding to device is not supported on your OS";
    case K::BindDeviceInvalid:
        return "invalid bind device";
    case K::Connect:
        return "error connecting: " + os_error_text(m_os_error);
    }
    return "unknown socket error";
}

std::string Error::debug() const {
    const std::string_view name = kind_name(m_kind);
    if (m_kind == Kind::OnlyV6) {
        return fmt::format("OnlyV6 {{ value: {}, source: {} }}", m_value ? "true" : "false",
                           os_error_debug(m_os_error));
    }
    if (carries_os_error(m_kind)) {
        return fmt::format("{}({})", name, os_error_debug(m_os_error));
    }
    return std::string(name);
}

swarmkeep::base::Error Error::to_base() const {
    using swarmkeep::base::ErrorKind;
    const int code = is_os_category(m_os_error) ? m_os_error.value() : 0;
    const ErrorKind kind = carries_os_error(m_kind) ? ErrorKind::system : ErrorKind::message;
    if (m_kind == Kind::OnlyV6) {
        // The message and the chain both show the system error, as this kind reports it as its source.
        swarmkeep::base::Error outer(message(), swarmkeep::base::Error::system(m_os_error));
        return outer;
    }
    return swarmkeep::base::Error(message(), kind, code);
}

}  // namespace swarmkeep_dualstack_sockets
