// The metadata handler's steps and the per-piece transfer state.
#include "peer_info_reader/metadata_handler.hpp"

#include <cstring>
#include <utility>

#include <fmt/core.h>

#include "swarmkeep/base/log.hpp"
#include "swarmkeep/bencode/sha.hpp"
#include "swarmkeep/peer_protocol/ut_metadata.hpp"

namespace swarmkeep::peer_info_reader {

namespace pp = swarmkeep_peer_protocol;
using peer_connection::WriterRequest;

namespace {

constexpr std::string_view k_target = "swarmkeep::peer_info_reader";
constexpr std::uint32_t piece_len = pp::metadata_piece_len;

}  // namespace

MetadataTransfer::MetadataTransfer(std::uint32_t total_size)
    : m_total_size(total_size), m_pieces((std::uint64_t{total_size} + piece_len - 1) / piece_len) {}

std::size_t MetadataTransfer::expected_len(std::uint64_t index) const noexcept {
    const std::uint32_t rest = m_total_size % piece_len;
    return index + 1 == m_pieces.size() && rest != 0 ? rest : piece_len;
}

base::Result<bool> MetadataTransfer::record_piece(std::uint32_t index, std::uint32_t /*total_size*/,
                                                  const pp::UtMetadataData& data) {
    // The message's own total_size is not trusted: our buffer sizes come from the
    // size the peer announced in its extended handshake.
    if (index >= m_pieces.size()) {
        return base::fail("wrong index");
    }
    const std::size_t expected = expected_len(index);
    if (data.len() != expected) {
        return base::fail(fmt::format("expected length of piece {} to be {}, but got {}", index, expected, data.len()));
    }
    if (m_pieces[index]) {
        return base::fail(fmt::format("already received piece {}", index));
    }
    auto piece = std::make_unique<std::byte[]>(expected);
    data.copy_to(std::span(piece.get(), expected));
    m_pieces[index] = std::move(piece);
    ++m_received;
    m_held += expected;
    return m_received == m_pieces.size();
}

ByteBuffer MetadataTransfer::take_bytes() {
    ByteBuffer out;
    out.reserve(m_total_size);
    for (std::size_t i = 0; i < m_pieces.size(); ++i) {
        const std::size_t len = expected_len(i);
        out.insert(out.end(), m_pieces[i].get(), m_pieces[i].get() + len);
        m_pieces[i].reset();
    }
    m_held = 0;
    return out;
}

MetadataHandler::MetadataHandler(swarmkeep_dualstack_sockets::SocketAddr addr,
                                 peer_connection::WriterQueueSender writer,
                                 swarmkeep::detail::OneshotSender<Delivery> result,
                                 std::shared_ptr<const V2MetadataHook> hook, InfoHash20 info_hash,
                                 std::optional<std::string> client_version)
    : m_addr(addr),
      m_writer(std::move(writer)),
      m_hook(std::move(hook)),
      m_info_hash(info_hash),
      m_client_version(std::move(client_version)),
      m_result(std::move(result)) {}

base::Status MetadataHandler::queue(WriterRequest request) const {
    if (!m_writer.send(std::move(request))) {
        return base::fail("channel closed");
    }
    return {};
}

base::Status MetadataHandler::on_handshake(const pp::Handshake& handshake, ConnectionKind /*kind*/) {
    if (!handshake.supports_extension_protocol()) {
        return base::fail(
            "this peer does not support extended handshaking, which is a prerequisite to download metadata");
    }
    return {};
}

base::Result<std::size_t> MetadataHandler::serialize_bitfield_message_to_buf(std::span<std::byte>) {
    return base::fail("a metadata connection sends no bitfield");
}

base::Status MetadataHandler::read_chunk(const ChunkInfo&, std::span<std::byte>) {
    return base::fail("the peer is not supposed to be requesting chunks");
}

base::Status MetadataHandler::on_extended_handshake(const pp::ExtendedHandshake& handshake) {
    if (!handshake.metadata_size) {
        return base::fail("peer does not have metadata_size");
    }
    // An id of 0 switches the extension off (BEP 10).
    if (!handshake.m.ut_metadata || *handshake.m.ut_metadata == 0) {
        return base::fail("peer does not support ut_metadata");
    }
    if (auto q = queue(pp::Message(pp::Message::Unchoke{})); !q) {
        return q;
    }
    if (auto q = queue(pp::Message(pp::Message::Interested{})); !q) {
        return q;
    }
    const std::uint32_t size = *handshake.metadata_size;
    if (size > pp::max_metadata_size) {
        return base::fail(fmt::format("metadata size {} is too big", size));
    }
    std::uint64_t count = 0;
    {
        std::lock_guard lock(m_transfer_mutex);
        m_transfer.emplace(size);
        count = m_transfer->piece_count();
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        if (auto q = queue(WriterRequest::UtMetadata{pp::UtMetadata::Request{static_cast<std::uint32_t>(i)}, nullptr});
            !q) {
            return q;
        }
    }
    return {};
}

boost::asio::awaitable<base::Status> MetadataHandler::on_received_message(const pp::Message& message) {
    log::trace(k_target, "{}: received message: {}", m_addr.to_string(), message.to_string());
    if (const auto* ext = message.get_if<pp::Message::Extended>()) {
        if (const auto* ut = ext->message.get_if<pp::UtMetadata>()) {
            if (const auto* data = ut->get_if<pp::UtMetadata::Data>()) {
                co_return on_metadata_piece(*data);
            }
        }
        co_return base::Status{};
    }
    if (const auto* hashes = message.get_if<pp::Message::Hashes>()) {
        co_return on_hashes(*hashes);
    }
    if (message.is<pp::Message::HashReject>()) {
        co_return base::fail("peer rejected our hash request");
    }
    co_return base::Status{};
}

base::Status MetadataHandler::on_metadata_piece(const pp::UtMetadataData& data) {
    ByteBuffer assembled;
    {
        std::lock_guard lock(m_transfer_mutex);
        if (!m_transfer) {
            // Before our request went out, or after the dictionary was complete.
            log::trace(k_target, "ignoring ut_metadata data without a transfer piece={}", data.piece);
            return {};
        }
        auto complete = m_transfer->record_piece(data.piece, data.total_size, data);
        if (!complete) {
            return std::unexpected(std::move(complete.error()));
        }
        if (!*complete) {
            return {};
        }
        assembled = m_transfer->take_bytes();
        m_transfer.reset();
    }
    return on_dictionary(std::move(assembled));
}

base::Status MetadataHandler::on_dictionary(ByteBuffer info_bytes) {
    const bool valid = m_hook ? m_hook->verify_info(info_bytes, m_info_hash)
                              : swarmkeep_bencode::sha1(info_bytes).array() == m_info_hash;
    if (!valid) {
        return base::fail("info checksum invalid");
    }
    if (!m_hook) {
        return finish(std::move(info_bytes));
    }
    auto requests = m_hook->hash_requests(info_bytes);
    if (!requests) {
        return std::unexpected(std::move(requests.error()));
    }
    if (requests->empty()) {
        return finish(std::move(info_bytes));
    }
    log::trace(k_target, "requesting piece layers count={}", requests->size());
    {
        std::lock_guard lock(m_pending_mutex);
        m_pending = std::move(info_bytes);
    }
    for (const auto& r : *requests) {
        if (auto q = queue(pp::Message(pp::Message::HashRequest{r})); !q) {
            return q;
        }
    }
    return {};
}

base::Status MetadataHandler::on_hashes(const pp::Message::Hashes& hashes) {
    if (!m_hook) {
        return {};
    }
    std::vector<Hash32> list(hashes.hashes.size() / 32);
    if (!list.empty()) {
        std::memcpy(list.data(), hashes.hashes.data(), list.size() * 32);
    }
    auto complete = m_hook->accept_hashes(hashes.request, list);
    if (!complete) {
        return std::unexpected(std::move(complete.error()));
    }
    if (!*complete) {
        return {};
    }
    std::optional<ByteBuffer> pending;
    {
        std::lock_guard lock(m_pending_mutex);
        pending = std::exchange(m_pending, std::nullopt);
    }
    if (!pending) {
        return base::fail("bug: hashes completed with no pending info dict");
    }
    return finish(std::move(*pending));
}

base::Status MetadataHandler::finish(ByteBuffer info_bytes) {
    auto bytes = std::make_shared<ByteBuffer>(std::move(info_bytes));
    std::shared_ptr<const ByteBuffer> received;
    if (m_hook) {
        auto substituted = m_hook->substitute_info(*bytes);
        if (!substituted) {
            return std::unexpected(std::move(substituted.error()));
        }
        received = bytes;
        bytes = std::make_shared<ByteBuffer>(std::move(*substituted));
    }
    Delivery delivery;
    auto parsed = swarmkeep_bencode::parse_info(*bytes);
    if (!parsed) {
        log::trace(k_target, "error deserializing TorrentMetaV1Info: {}", parsed.error().chain());
        delivery = std::unexpected(Error(Error::General{std::move(parsed.error())}));
    } else {
        delivery = FetchedInfo{std::move(bytes), std::move(*parsed), std::move(received)};
    }
    std::optional<swarmkeep::detail::OneshotSender<Delivery>> sender;
    {
        std::lock_guard lock(m_result_mutex);
        sender = std::exchange(m_result, std::nullopt);
    }
    if (!sender) {
        return base::fail("oneshot is consumed");
    }
    if (!std::move(*sender).send(std::move(delivery))) {
        return base::fail("torrent info deserialized, but consumer closed");
    }
    return {};
}

}  // namespace swarmkeep::peer_info_reader
