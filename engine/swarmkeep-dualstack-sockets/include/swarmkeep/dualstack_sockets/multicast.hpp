// One UDP socket that is a member of an IPv4 multicast group and of up to two IPv6
// groups (site-local, optionally link-local) on every suitable interface, and sends
// to the right group out of every interface or out of the one a peer was heard on.
// Local service discovery is its user. Interfaces and memberships are fixed when the
// socket is created.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "swarmkeep/dualstack_sockets/bind_device.hpp"
#include "swarmkeep/dualstack_sockets/error.hpp"
#include "swarmkeep/dualstack_sockets/multicast_opts.hpp"
#include "swarmkeep/dualstack_sockets/nic.hpp"
#include "swarmkeep/dualstack_sockets/socket.hpp"

namespace swarmkeep_dualstack_sockets {

class MulticastUdpSocket {
public:
    // Binds a dual-stack (when bind_addr is [::]) UDP socket with address reuse and
    // joins the groups. With only_addr the socket serves the one interface that holds
    // that address, and that address alone: it joins the groups there only, sends
    // from it, and hears no group another socket of the machine joined elsewhere
    // (bind_addr is then the unspecified address of its family). Errors, the first
    // that applies: ProvidedLinkLocalAddrIsntLinkLocal, ProvidedSiteLocalAddrIsNotSiteLocal,
    // NoNics, those of UdpSocket::bind, MulticastJoinFail.
    static Result<MulticastUdpSocket> create(const boost::asio::any_io_executor& executor, const SocketAddr& bind_addr,
                                             const MulticastGroups& groups, const BindDevice* device,
                                             const std::optional<IpAddr>& only_addr = std::nullopt);

    // One datagram; its length and the sender's canonical address.
    boost::asio::awaitable<IoResult<std::pair<std::size_t, SocketAddr>>> recv_from(std::span<std::byte> buffer);

    // Sends through the interface of opts to its group. Errors:
    // SendMulticastMsgProtocolMismatch, SetMulticastIpv6, SetMulticastIpv4, Send.
    boost::asio::awaitable<Result<std::size_t>> send_multicast_msg(std::span<const std::byte> data, MulticastOpts opts);

    // Sends the datagram out of every suitable interface at once and waits for all;
    // failures are only logged.
    boost::asio::awaitable<void> send_to_all_interfaces(std::span<const std::byte> data);

    // Where to answer a peer that sent us a datagram, or none.
    [[nodiscard]] std::optional<MulticastOpts> find_reply_opts(const SocketAddr& peer) const;

    [[nodiscard]] UdpSocket& socket() noexcept { return m_socket; }
    [[nodiscard]] const std::vector<Nic>& nics() const noexcept { return m_nics; }
    [[nodiscard]] const MulticastGroups& groups() const noexcept { return m_groups; }

private:
    MulticastUdpSocket(UdpSocket socket, std::vector<Nic> nics, MulticastGroups groups);

    // Chooses the outgoing interface and makes one send attempt, as one step; a socket
    // that is not ready gives Send with operation_would_block.
    Result<std::size_t> attempt_send(std::span<const std::byte> data, const MulticastOpts& opts);

    UdpSocket m_socket;
    std::vector<Nic> m_nics;
    MulticastGroups m_groups;
    // Sends run concurrently on the one socket, possibly from several threads; the
    // outgoing-interface option and the send that relies on it happen under this lock.
    std::unique_ptr<std::mutex> m_send_mutex;
};

}  // namespace swarmkeep_dualstack_sockets
