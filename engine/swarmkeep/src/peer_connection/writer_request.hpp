// One item of a connection's writer queue: a message to send, a block to upload,
// or the request to close. Messages whose payload refers to bytes (a ut_pex list,
// a ut_metadata piece) carry the owner of those bytes along, so that the views stay
// valid while the item waits in the queue.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/chunk_info.hpp"
#include "swarmkeep/peer_protocol/message.hpp"
#include "swarmkeep/peer_protocol/ut_metadata.hpp"
#include "swarmkeep/peer_protocol/ut_pex.hpp"

namespace swarmkeep::peer_connection {

using Hash32 = std::array<std::byte, 32>;

class WriterRequest {
public:
    // Any message; storage keeps the bytes its views refer to (none for most).
    struct Message {
        swarmkeep_peer_protocol::Message message;
        std::shared_ptr<const void> storage;
    };
    // A BEP 52 hashes reply.
    struct Hashes {
        swarmkeep_peer_protocol::HashRequest request;
        std::vector<Hash32> hashes;
    };
    // Sent with the peer's "ut_metadata" id.
    struct UtMetadata {
        swarmkeep_peer_protocol::UtMetadata message;
        std::shared_ptr<const void> storage;
    };
    // Sent with the peer's "ut_pex" id.
    struct UtPex {
        swarmkeep_peer_protocol::UtPex message;
        std::shared_ptr<const void> storage;
    };
    // A block to upload: the writer reads it through the handler and sends it.
    struct ReadChunkRequest {
        ChunkInfo chunk;
    };
    // Ends the writer, with a reason or without.
    struct Disconnect {
        std::optional<base::Error> reason;
    };

    using Variant = std::variant<Message, Hashes, UtMetadata, UtPex, ReadChunkRequest, Disconnect>;

    template <class T>
    requires std::is_constructible_v<Variant, T&&> WriterRequest(T&& value)
        : m_value(std::forward<T>(value)) {}  // NOLINT: implicit by design
    // A message without payload bytes of its own (Interested, Request, Have, ...).
    WriterRequest(swarmkeep_peer_protocol::Message message)  // NOLINT: implicit by design
        : m_value(Message{std::move(message), nullptr}) {}

    [[nodiscard]] const Variant& value() const noexcept { return m_value; }
    template <class T>
    [[nodiscard]] const T* get_if() const noexcept {
        return std::get_if<T>(&m_value);
    }

    // Debug form for trace logs; never shows payload bytes.
    [[nodiscard]] std::string to_string() const;

private:
    Variant m_value;
};

}  // namespace swarmkeep::peer_connection
