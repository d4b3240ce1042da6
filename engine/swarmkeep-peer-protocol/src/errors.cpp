// Display texts of the codec's errors.
#include "swarmkeep/peer_protocol/errors.hpp"

#include <fmt/core.h>

#include "swarmkeep/base/overloaded.hpp"

namespace swarmkeep_peer_protocol {

namespace {

using E = MessageDeserializeError;

}  // namespace

std::string MessageDeserializeError::to_string() const {
    return std::visit(
        swarmkeep::Overloaded{
            [](const E::NotEnoughData& e) {
                const std::string id = e.msg_id ? fmt::format("Some({})", *e.msg_id) : std::string("None");
                return fmt::format("not enough data (msgid={}): expected at least {} more bytes", id, e.needed);
            },
            [](const E::NeedContiguous&) { return std::string("need a contiguous input to deserialize"); },
            [](const E::UnsupportedMessageId& e) { return fmt::format("unsupported message id {}", e.id); },
            [](const E::Bencode& e) { return e.error.chain(); },
            [](const E::IncorrectMsgLen& e) {
                return fmt::format("incorrect message length msg_id={}, expected={}, received={}", e.msg_id, e.expected,
                                   e.received);
            },
            [](const E::UtMetadataBufLargerThanTotalSize& e) {
                return fmt::format("ut_metadata:data received {} >= total_size is {}", e.received_len, e.total_size);
            },
            [](const E::UtMetadataTooLarge& e) {
                return fmt::format("ut_metadata:data length must be <= 16384 but received {} bytes", e.received_len);
            },
            [](const E::UtMetadataTrailingBytes&) { return std::string("ut_metadata: trailing bytes when decoding"); },
            [](const E::UtMetadataMissingTotalSize&) { return std::string("ut_metadata: missing total_size"); },
            [](const E::UtMetadataTypeUnknown& e) {
                return fmt::format("ut_metadata: unrecognized message type: {}", e.msg_type);
            },
            [](const E::UtMetadataPieceOutOfBounds& e) {
                return fmt::format("ut_metadata: received piece {} > total pieces {}", e.received_piece,
                                   e.total_pieces);
            },
            [](const E::UtMetadataSizeMismatch& e) {
                return fmt::format("ut_metadata: expected size {} != received size {}", e.expected_size,
                                   e.received_size);
            },
            [](const E::HandshakePstrWrongContent&) {
                return std::string("pstr doesn't match \"BitTorrent protocol\"");
            },
            [](const E::HandshakePstrWrongLength& e) {
                return fmt::format("pstr should be 19 bytes long but got {}", e.received);
            },
            [](const E::MessageTooLong& e) {
                return fmt::format("message of {} bytes does not fit in a buffer of {} bytes", e.frame_len,
                                   e.max_frame_len);
            },
            [](const E::UtMetadataTotalSizeTooLarge& e) {
                return fmt::format("ut_metadata: total_size {} is too big", e.total_size);
            },
        },
        m_value);
}

std::string SerializeError::to_string() const {
    return std::visit(
        swarmkeep::Overloaded{
            [](const NoSpaceInBuffer&) { return std::string("not enough space in buffer"); },
            [](const Bencode& e) { return e.error.message(); },
            [](const NeedUtMetadata&) {
                return std::string(
                    "need peer's handshake to serialize ut_metadata, or peer "
                    "does't support ut_metadata");
            },
            [](const NeedPex&) {
                return std::string("need peer's handshake to serialize ut_pex, or peer does't support ut_pex");
            },
        },
        m_value);
}

swarmkeep::base::Error MessageDeserializeError::to_error() const {
    if (const auto* e = std::get_if<Bencode>(&m_value)) {
        return e->error;
    }
    return swarmkeep::base::Error(to_string(), swarmkeep::base::ErrorKind::protocol);
}

swarmkeep::base::Error SerializeError::to_error() const {
    if (const auto* e = std::get_if<Bencode>(&m_value)) {
        return e->error;
    }
    return swarmkeep::base::Error(to_string(), swarmkeep::base::ErrorKind::protocol);
}

const swarmkeep::base::Error* SerializeError::cause() const noexcept {
    if (const auto* e = std::get_if<Bencode>(&m_value)) {
        return e->error.cause();
    }
    return nullptr;
}

}  // namespace swarmkeep_peer_protocol
