// The handler of a metadata connection: asks for every piece of the info
// dictionary once the peer's extended handshake arrives, assembles and checks it,
// and delivers the parsed result through the fetch's one-shot.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "detail/oneshot.hpp"
#include "peer_connection/handler.hpp"
#include "peer_connection/writer_queue.hpp"
#include "peer_info_reader/peer_info_reader.hpp"

namespace swarmkeep::peer_info_reader {

class MetadataHandler final : public peer_connection::PeerConnectionHandler {
public:
    using Delivery = Result<FetchedInfo>;

    MetadataHandler(swarmkeep_dualstack_sockets::SocketAddr addr, peer_connection::WriterQueueSender writer,
                    swarmkeep::detail::OneshotSender<Delivery> result, std::shared_ptr<const V2MetadataHook> hook,
                    InfoHash20 info_hash, std::optional<std::string> client_version);

    void on_connected(std::chrono::nanoseconds) override {}
    bool wants_v2_bit() override { return false; }
    base::Status on_handshake(const swarmkeep_peer_protocol::Handshake& handshake, ConnectionKind kind) override;
    std::optional<std::string> client_version() override { return m_client_version; }
    base::Status update_my_extended_handshake(swarmkeep_peer_protocol::ExtendedHandshake&) override { return {}; }
    bool should_send_bitfield() override { return false; }
    base::Result<std::size_t> serialize_bitfield_message_to_buf(std::span<std::byte>) override;
    bool should_transmit_have(std::uint32_t) override { return false; }
    base::Status read_chunk(const ChunkInfo&, std::span<std::byte>) override;
    void on_uploaded_block(const ChunkInfo&) override {}
    base::Status on_extended_handshake(const swarmkeep_peer_protocol::ExtendedHandshake& handshake) override;
    boost::asio::awaitable<base::Status> on_received_message(const swarmkeep_peer_protocol::Message& message) override;

private:
    base::Status queue(peer_connection::WriterRequest request) const;
    base::Status on_metadata_piece(const swarmkeep_peer_protocol::UtMetadataData& data);
    base::Status on_hashes(const swarmkeep_peer_protocol::Message::Hashes& hashes);
    base::Status on_dictionary(ByteBuffer info_bytes);
    base::Status finish(ByteBuffer info_bytes);

    swarmkeep_dualstack_sockets::SocketAddr m_addr;
    peer_connection::WriterQueueSender m_writer;
    std::shared_ptr<const V2MetadataHook> m_hook;
    InfoHash20 m_info_hash;
    std::optional<std::string> m_client_version;

    std::mutex m_result_mutex;
    std::optional<swarmkeep::detail::OneshotSender<Delivery>> m_result;
    std::mutex m_transfer_mutex;
    std::optional<MetadataTransfer> m_transfer;
    std::mutex m_pending_mutex;
    std::optional<ByteBuffer> m_pending;
};

}  // namespace swarmkeep::peer_info_reader
