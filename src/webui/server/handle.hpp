// The handle of a running web server, for whoever started it: cloneable, usable
// from any thread, and able to stop the server gracefully.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace webui {

namespace detail {
class ServerCore;
}

class WebServerHandle {
public:
    explicit WebServerHandle(std::shared_ptr<detail::ServerCore> core) : m_core(std::move(core)) {}

    // The graceful stop: no new connections; connections that wait for a request
    // or send a stream (the event stream, a file stream) close at once; requests
    // in progress get the shutdown time-out; then the workers end. Blocks until
    // the server has stopped. Idempotent. Not from one of the server's threads.
    void stop() const;

    // The addresses listened on, as "address:port" ("[::1]:8443" for IPv6).
    [[nodiscard]] std::vector<std::string> local_addresses() const;
    // The first listening port.
    [[nodiscard]] std::uint16_t port() const;

private:
    std::shared_ptr<detail::ServerCore> m_core;
};

}  // namespace webui
