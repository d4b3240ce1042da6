// A recording peer connection handler for the connection tests: it notes every
// call and what the peer sent, and each step's answer can be set.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "peer_connection/handler.hpp"

namespace conn_test {

class RecordingHandler : public swarmkeep::peer_connection::PeerConnectionHandler {
public:
    void on_connected(std::chrono::nanoseconds) override { note("on_connected"); }
    bool wants_v2_bit() override { return v2; }
    swarmkeep::base::Status on_handshake(const swarmkeep_peer_protocol::Handshake&,
                                         swarmkeep::ConnectionKind kind) override {
        note("on_handshake");
        seen_kind = kind;
        if (handshake_error) {
            return swarmkeep::base::fail(*handshake_error);
        }
        return {};
    }
    std::optional<std::string> client_version() override { return version; }
    swarmkeep::base::Status update_my_extended_handshake(swarmkeep_peer_protocol::ExtendedHandshake&) override {
        note("update_my_extended_handshake");
        return {};
    }
    bool should_send_bitfield() override { return !bitfield.empty(); }
    swarmkeep::base::Result<std::size_t> serialize_bitfield_message_to_buf(std::span<std::byte> buffer) override {
        auto n =
            swarmkeep_peer_protocol::Message(swarmkeep_peer_protocol::Message::Bitfield{bitfield}).serialize(buffer);
        if (!n) {
            return swarmkeep::base::fail(n.error().to_string());
        }
        return *n;
    }
    bool should_transmit_have(std::uint32_t index) override { return transmit_have(index); }
    swarmkeep::base::Status read_chunk(const swarmkeep::ChunkInfo& chunk, std::span<std::byte> out) override {
        if (chunk_error) {
            return swarmkeep::base::fail(*chunk_error);
        }
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = static_cast<std::byte>((chunk.offset + i) * 7);
        }
        return {};
    }
    void on_uploaded_block(const swarmkeep::ChunkInfo& chunk) override {
        std::lock_guard lock(m_mutex);
        uploaded += chunk.size;
    }
    swarmkeep::base::Status on_extended_handshake(const swarmkeep_peer_protocol::ExtendedHandshake& hs) override {
        note("on_extended_handshake");
        std::lock_guard lock(m_mutex);
        received.push_back("ExtendedHandshake " + hs.to_string());
        return {};
    }
    boost::asio::awaitable<swarmkeep::base::Status> on_received_message(
        const swarmkeep_peer_protocol::Message& message) override {
        {
            std::lock_guard lock(m_mutex);
            received.push_back(message.to_string());
        }
        if (message_error) {
            co_return swarmkeep::base::fail(*message_error);
        }
        co_return swarmkeep::base::Status{};
    }

    std::vector<std::string> calls_copy() {
        std::lock_guard lock(m_mutex);
        return calls;
    }
    std::vector<std::string> received_copy() {
        std::lock_guard lock(m_mutex);
        return received;
    }

    bool v2 = false;
    std::optional<std::string> version = std::string("Ferrowisp 0.1");
    std::optional<std::string> handshake_error;
    std::optional<std::string> chunk_error;
    std::optional<std::string> message_error;
    std::vector<std::byte> bitfield;
    std::function<bool(std::uint32_t)> transmit_have = [](std::uint32_t) { return true; };
    std::optional<swarmkeep::ConnectionKind> seen_kind;
    std::uint64_t uploaded = 0;

private:
    void note(std::string call) {
        std::lock_guard lock(m_mutex);
        calls.push_back(std::move(call));
    }
    std::mutex m_mutex;
    std::vector<std::string> calls;
    std::vector<std::string> received;
};

}  // namespace conn_test
