#include "swarmkeep/listen/tcp_accept.hpp"

#include "swarmkeep/stream_connect/tcp_halves.hpp"

namespace swarmkeep::listen {

namespace {

class TcpAcceptSource final : public AcceptSource {
public:
    explicit TcpAcceptSource(swarmkeep_dualstack_sockets::TcpListener listener) : m_listener(std::move(listener)) {}

    boost::asio::awaitable<base::Result<Accepted>> accept() override {
        auto accepted = co_await m_listener.accept();
        if (!accepted) {
            co_return base::fail(base::Error("error accepting TCP", base::Error(accepted.error().message())));
        }
        auto halves = stream_connect::split_tcp(std::move(accepted->first));
        co_return Accepted{accepted->second, std::move(halves.reader), std::move(halves.writer)};
    }
    [[nodiscard]] ConnectionKind kind() const noexcept override { return ConnectionKind::Tcp; }

private:
    swarmkeep_dualstack_sockets::TcpListener m_listener;
};

}  // namespace

std::unique_ptr<AcceptSource> tcp_accept_source(swarmkeep_dualstack_sockets::TcpListener listener) {
    return std::make_unique<TcpAcceptSource>(std::move(listener));
}

}  // namespace swarmkeep::listen
