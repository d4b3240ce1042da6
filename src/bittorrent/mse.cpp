#include "bittorrent/mse.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "swarmkeep/base/log.hpp"

namespace bittorrent::mse {

namespace asio = boost::asio;
using swarmkeep::AsyncByteReader;
using swarmkeep::AsyncByteWriter;
using swarmkeep::StreamHalves;
using swarmkeep::base::Error;
using swarmkeep::base::fail;

namespace {

constexpr std::string_view log_target = "ferrowisp_gui::bittorrent::mse";
constexpr std::string_view plain_prefix =
    "\x13"
    "BitTorrent protocol";
constexpr std::array<std::byte, 4> rc4_only{std::byte{0}, std::byte{0}, std::byte{0}, std::byte{2}};

// Largest copy one Rc4Writer::write_some encrypts; bigger buffers go in turns.
constexpr std::size_t max_write_chunk = 65536;

Error io_error(std::string_view context, const std::error_code& ec) {
    return Error(std::string(context), Error::system(ec));
}

// Fills the buffer completely; the end of the stream before that is an error.
asio::awaitable<std::expected<void, std::error_code>> read_exact(AsyncByteReader& reader, std::span<std::byte> buffer) {
    while (!buffer.empty()) {
        auto n = co_await reader.read_some(buffer);
        if (!n) {
            co_return std::unexpected(n.error());
        }
        if (*n == 0) {
            co_return std::unexpected(std::error_code(boost::system::error_code(asio::error::eof)));
        }
        buffer = buffer.subspan(*n);
    }
    co_return std::expected<void, std::error_code>{};
}

asio::awaitable<std::expected<void, std::error_code>> write_all(AsyncByteWriter& writer,
                                                                std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        auto n = co_await writer.write_some(bytes);
        if (!n) {
            co_return std::unexpected(n.error());
        }
        if (*n == 0) {
            co_return std::unexpected(std::make_error_code(std::errc::io_error));
        }
        bytes = bytes.subspan(*n);
    }
    co_return std::expected<void, std::error_code>{};
}

// Writes and flushes; a failed flush shows on the next read, so it is ignored.
asio::awaitable<Status> send(AsyncByteWriter& writer, std::span<const std::byte> bytes, std::string_view context) {
    if (auto w = co_await write_all(writer, bytes); !w) {
        co_return fail(io_error(context, w.error()));
    }
    (void)co_await writer.flush();
    co_return Status{};
}

std::string decimal_list(std::span<const std::byte, 4> bytes) {
    return fmt::format("[{}, {}, {}, {}]", static_cast<unsigned>(bytes[0]), static_cast<unsigned>(bytes[1]),
                       static_cast<unsigned>(bytes[2]), static_cast<unsigned>(bytes[3]));
}

ByteView view(std::string_view text) { return swarmkeep_bencode::as_bytes(text); }

swarmkeep_bencode::Id20 xor20(const swarmkeep_bencode::Id20& a, const swarmkeep_bencode::Id20& b) {
    std::array<std::byte, 20> out{};
    for (std::size_t i = 0; i < 20; ++i) {
        out[i] = a.bytes()[i] ^ b.bytes()[i];
    }
    return swarmkeep_bencode::Id20(out);
}

// Runs a handshake under a time limit. The losing side is cancelled; the stream
// halves owned by a cancelled handshake are dropped with it, closing the stream.
asio::awaitable<Result<StreamHalves>> with_time_limit(asio::awaitable<Result<StreamHalves>> handshake,
                                                      std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit);
    boost::system::error_code timer_ec;
    auto outcome =
        co_await (std::move(handshake) || timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
    if (outcome.index() == 0) {
        co_return std::move(std::get<0>(outcome));
    }
    co_return fail("MSE handshake timed out");
}

}  // namespace

// --- stream halves ---

namespace {

swarmkeep::vectored_traits::AsyncReadVectored* vectored_of(const swarmkeep::BoxedReader& reader) {
    return dynamic_cast<swarmkeep::vectored_traits::AsyncReadVectored*>(reader.get());
}

}  // namespace

Rc4Reader::Rc4Reader(swarmkeep::BoxedReader inner, Rc4 rc4)
    : m_inner(std::move(inner)), m_vectored(vectored_of(m_inner)), m_keystream(rc4) {}

asio::awaitable<std::expected<std::size_t, std::error_code>> Rc4Reader::read_some(std::span<std::byte> buffer) {
    auto n = co_await m_inner->read_some(buffer);
    if (n && *n > 0) {
        const auto got = buffer.first(*n);
        if (auto d = co_await m_keystream.apply(got, got); !d) {
            co_return std::unexpected(d.error());
        }
    }
    co_return n;
}

asio::awaitable<swarmkeep::vectored_traits::IoResult> Rc4Reader::read_vectored(
    std::span<const std::span<std::byte>> buffers) {
    if (m_vectored == nullptr) {
        co_return co_await swarmkeep::vectored_traits::read_vectored_fallback(*this, buffers);
    }
    auto n = co_await m_vectored->read_vectored(buffers);
    if (n && *n > 0) {
        // The buffers are filled in order, so the stream's bytes are decrypted in order.
        if (auto d = co_await m_keystream.apply_scattered(buffers, *n); !d) {
            co_return std::unexpected(d.error());
        }
    }
    co_return n;
}

bool Rc4Reader::reads_scattered() const noexcept { return m_vectored != nullptr && m_vectored->reads_scattered(); }

std::optional<std::size_t> Rc4Reader::ready_bytes() {
    return m_vectored != nullptr ? m_vectored->ready_bytes() : std::nullopt;
}

asio::awaitable<std::expected<void, std::error_code>> Rc4Writer::drain() {
    while (m_position < m_end) {
        auto n =
            co_await m_inner->write_some(std::span<const std::byte>(m_buffer).subspan(m_position, m_end - m_position));
        if (!n) {
            co_return std::unexpected(n.error());
        }
        if (*n == 0) {
            co_return std::unexpected(std::make_error_code(std::errc::io_error));
        }
        m_position += *n;
    }
    m_position = 0;
    m_end = 0;
    co_return std::expected<void, std::error_code>{};
}

asio::awaitable<std::expected<std::size_t, std::error_code>> Rc4Writer::write_some(std::span<const std::byte> buffer) {
    if (auto d = co_await drain(); !d) {
        co_return std::unexpected(d.error());
    }
    if (buffer.empty()) {
        co_return 0;
    }
    buffer = buffer.first(std::min(buffer.size(), max_write_chunk));
    if (m_buffer.size() < max_write_chunk) {
        m_buffer.resize(max_write_chunk);
    }
    if (auto e = co_await m_keystream.apply(buffer, m_buffer); !e) {
        co_return std::unexpected(e.error());
    }
    m_end = buffer.size();
    // The bytes now count as written: they are encrypted and stay pending until
    // the inner writer has taken them. Delivering them at once means a caller
    // that never flushes still gets them on the wire.
    if (auto d = co_await drain(); !d) {
        co_return std::unexpected(d.error());
    }
    co_return buffer.size();
}

asio::awaitable<std::expected<void, std::error_code>> Rc4Writer::flush() {
    if (auto d = co_await drain(); !d) {
        co_return std::unexpected(d.error());
    }
    co_return co_await m_inner->flush();
}

asio::awaitable<std::expected<void, std::error_code>> Rc4Writer::shutdown() {
    if (auto d = co_await drain(); !d) {
        co_return std::unexpected(d.error());
    }
    co_return co_await m_inner->shutdown();
}

PrefixedReader::PrefixedReader(ByteBuffer prefix, swarmkeep::BoxedReader inner)
    : m_prefix(std::move(prefix)), m_inner(std::move(inner)), m_vectored(vectored_of(m_inner)) {}

std::size_t PrefixedReader::take_prefix(std::span<const std::span<std::byte>> buffers) noexcept {
    std::size_t taken = 0;
    for (const auto& b : buffers) {
        const std::size_t n = std::min(b.size(), m_prefix.size() - m_position);
        if (n == 0) {
            continue;
        }
        std::memcpy(b.data(), m_prefix.data() + m_position, n);
        m_position += n;
        taken += n;
    }
    if (m_position == m_prefix.size()) {
        ByteBuffer().swap(m_prefix);
        m_position = 0;
    }
    return taken;
}

asio::awaitable<std::expected<std::size_t, std::error_code>> PrefixedReader::read_some(std::span<std::byte> buffer) {
    if (m_position < m_prefix.size()) {
        co_return take_prefix(std::span(&buffer, 1));
    }
    co_return co_await m_inner->read_some(buffer);
}

asio::awaitable<swarmkeep::vectored_traits::IoResult> PrefixedReader::read_vectored(
    std::span<const std::span<std::byte>> buffers) {
    if (m_position < m_prefix.size()) {
        co_return take_prefix(buffers);
    }
    if (m_vectored == nullptr) {
        co_return co_await swarmkeep::vectored_traits::read_vectored_fallback(*m_inner, buffers);
    }
    co_return co_await m_vectored->read_vectored(buffers);
}

bool PrefixedReader::reads_scattered() const noexcept { return m_vectored != nullptr && m_vectored->reads_scattered(); }

std::optional<std::size_t> PrefixedReader::ready_bytes() {
    const std::size_t prefix = m_prefix.size() - m_position;
    const auto inner = m_vectored != nullptr ? m_vectored->ready_bytes() : std::nullopt;
    if (inner) {
        return prefix + *inner;
    }
    // The prefix's bytes wait in any case.
    return prefix > 0 ? std::optional<std::size_t>(prefix) : std::nullopt;
}

// --- handshake steps ---

asio::awaitable<Status> find_sync(AsyncByteReader& reader, ByteView pattern, std::size_t limit) {
    std::deque<std::byte> window;
    const std::size_t bound = pattern.size() + limit;
    for (std::size_t read = 0; read < bound; ++read) {
        std::byte b{};
        if (auto r = co_await read_exact(reader, std::span(&b, 1)); !r) {
            co_return fail(Error::system(r.error()));
        }
        window.push_back(b);
        if (window.size() > pattern.size()) {
            window.pop_front();
        }
        if (window.size() == pattern.size() && std::equal(window.begin(), window.end(), pattern.begin())) {
            co_return Status{};
        }
    }
    co_return fail("did not find sync pattern within padding bounds");
}

asio::awaitable<Result<ByteBuffer>> read_padding(AsyncByteReader& reader, Rc4& rc4, std::string_view length_context,
                                                 std::string_view too_large, std::string_view body_context,
                                                 std::size_t limit) {
    std::array<std::byte, 2> len_bytes{};
    if (auto r = co_await read_exact(reader, len_bytes); !r) {
        co_return fail(io_error(length_context, r.error()));
    }
    rc4.apply(len_bytes);
    const std::size_t length = (static_cast<std::size_t>(len_bytes[0]) << 8) | static_cast<std::size_t>(len_bytes[1]);
    if (length > limit) {
        co_return fail(fmt::format("{} ({})", too_large, length));
    }
    ByteBuffer body(length);
    if (auto r = co_await read_exact(reader, body); !r) {
        co_return fail(io_error(body_context, r.error()));
    }
    rc4.apply(body);
    co_return body;
}

asio::awaitable<Result<StreamHalves>> outgoing_handshake(StreamHalves stream, swarmkeep::InfoHash20 skey) {
    auto own = generate_keypair();
    if (!own) {
        co_return std::unexpected(std::move(own.error()));
    }
    co_return co_await outgoing_handshake(std::move(stream), skey, *own);
}

asio::awaitable<Result<StreamHalves>> outgoing_handshake(StreamHalves stream, swarmkeep::InfoHash20 skey, KeyPair own) {
    AsyncByteReader& reader = *stream.reader;
    AsyncByteWriter& writer = *stream.writer;

    if (auto s = co_await send(writer, own.public_key, "sending DH public key"); !s) {
        co_return std::unexpected(std::move(s.error()));
    }
    Key96 peer_key{};
    if (auto r = co_await read_exact(reader, peer_key); !r) {
        co_return fail(io_error("reading peer DH public key", r.error()));
    }
    auto secret = shared_secret(peer_key, own);
    if (!secret) {
        co_return std::unexpected(std::move(secret.error()));
    }

    const auto req1 = sha1_of({view("req1"), *secret});
    const auto req23 = xor20(sha1_of({view("req2"), skey}), sha1_of({view("req3"), *secret}));
    Rc4 encrypt = rc4_for("keyA", *secret, skey);
    Rc4 decrypt = rc4_for("keyB", *secret, skey);

    // VC, crypto_provide, len(PadC) = 0, len(IA) = 0.
    std::array<std::byte, 16> tail{};
    std::copy(rc4_only.begin(), rc4_only.end(), tail.begin() + 8);
    encrypt.apply(tail);
    std::array<std::byte, 56> request{};
    std::memcpy(request.data(), req1.bytes().data(), 20);
    std::memcpy(request.data() + 20, req23.bytes().data(), 20);
    std::memcpy(request.data() + 40, tail.data(), 16);
    if (auto s = co_await send(writer, request, "sending MSE request"); !s) {
        co_return std::unexpected(std::move(s.error()));
    }

    // The responder's VC is zero, so its encryption is keyB's next 8 keystream bytes.
    std::array<std::byte, 8> vc{};
    decrypt.apply(vc);
    if (auto s = co_await find_sync(reader, vc, max_padding); !s) {
        co_return fail(Error("MSE VC synchronisation", std::move(s.error())));
    }
    std::array<std::byte, 4> select{};
    if (auto r = co_await read_exact(reader, select); !r) {
        co_return fail(io_error("reading crypto_select", r.error()));
    }
    decrypt.apply(select);
    if (select != rc4_only) {
        co_return fail("peer did not select RC4 encryption (crypto_select=" + decimal_list(select) + ")");
    }
    auto pad_d = co_await read_padding(reader, decrypt, "reading PadD length", "peer PadD too large", "reading PadD",
                                       max_padding);
    if (!pad_d) {
        co_return std::unexpected(std::move(pad_d.error()));
    }
    co_return StreamHalves{std::make_unique<Rc4Reader>(std::move(stream.reader), decrypt),
                           std::make_unique<Rc4Writer>(std::move(stream.writer), encrypt)};
}

namespace {

asio::awaitable<Result<StreamHalves>> respond(StreamHalves stream, std::vector<swarmkeep::InfoHash20> info_hashes,
                                              bool require, std::optional<KeyPair> own) {
    AsyncByteReader& reader = *stream.reader;
    AsyncByteWriter& writer = *stream.writer;

    Key96 peer_key{};
    if (auto r = co_await read_exact(reader, std::span(peer_key).first(20)); !r) {
        co_return fail(io_error("reading incoming header", r.error()));
    }
    if (std::memcmp(peer_key.data(), plain_prefix.data(), plain_prefix.size()) == 0) {
        if (require) {
            co_return fail("plaintext incoming peer rejected (encryption required)");
        }
        ByteBuffer handshake(68);
        std::memcpy(handshake.data(), peer_key.data(), 20);
        if (auto r = co_await read_exact(reader, std::span(handshake).subspan(20)); !r) {
            co_return fail(io_error("reading the rest of the handshake", r.error()));
        }
        co_return StreamHalves{std::make_unique<PrefixedReader>(std::move(handshake), std::move(stream.reader)),
                               std::move(stream.writer)};
    }
    if (auto r = co_await read_exact(reader, std::span(peer_key).subspan(20)); !r) {
        co_return fail(io_error("reading peer DH public key", r.error()));
    }
    // The key pair is made only once the peer turns out to speak MSE: a plain
    // peer costs no modular exponentiation.
    if (!own) {
        auto generated = generate_keypair();
        if (!generated) {
            co_return std::unexpected(std::move(generated.error()));
        }
        own = *generated;
    }
    // Checked before we answer, so a bad key costs us no work on the wire.
    auto secret = shared_secret(peer_key, *own);
    if (!secret) {
        co_return std::unexpected(std::move(secret.error()));
    }
    if (auto s = co_await send(writer, own->public_key, "sending DH public key"); !s) {
        co_return std::unexpected(std::move(s.error()));
    }

    const auto req1 = sha1_of({view("req1"), *secret});
    if (auto s = co_await find_sync(reader, req1.bytes(), max_padding); !s) {
        co_return fail(Error("MSE req1 synchronisation", std::move(s.error())));
    }
    std::array<std::byte, 20> req23{};
    if (auto r = co_await read_exact(reader, req23); !r) {
        co_return fail(io_error("reading req2^req3", r.error()));
    }
    const auto req2 = xor20(swarmkeep_bencode::Id20(req23), sha1_of({view("req3"), *secret}));
    const swarmkeep::InfoHash20* skey = nullptr;
    for (const auto& hash : info_hashes) {
        if (sha1_of({view("req2"), hash}) == req2) {
            skey = &hash;
            break;
        }
    }
    if (skey == nullptr) {
        co_return fail("no active torrent matched the incoming peer's SKEY");
    }
    Rc4 decrypt = rc4_for("keyA", *secret, *skey);
    Rc4 encrypt = rc4_for("keyB", *secret, *skey);

    std::array<std::byte, 8> vc{};
    if (auto r = co_await read_exact(reader, vc); !r) {
        co_return fail(io_error("reading VC", r.error()));
    }
    decrypt.apply(vc);
    if (vc != std::array<std::byte, 8>{}) {
        co_return fail("MSE VC mismatch - wrong shared secret");
    }
    std::array<std::byte, 4> provide{};
    if (auto r = co_await read_exact(reader, provide); !r) {
        co_return fail(io_error("reading crypto_provide", r.error()));
    }
    decrypt.apply(provide);
    if ((provide[3] & std::byte{0x02}) == std::byte{0}) {
        co_return fail("incoming peer did not offer RC4 (crypto_provide=" + decimal_list(provide) + ")");
    }
    auto pad_c =
        co_await read_padding(reader, decrypt, "reading len(PadC)", "PadC too large", "reading PadC", max_padding);
    if (!pad_c) {
        co_return std::unexpected(std::move(pad_c.error()));
    }
    auto ia =
        co_await read_padding(reader, decrypt, "reading len(IA)", "IA too large", "reading IA", max_initial_payload);
    if (!ia) {
        co_return std::unexpected(std::move(ia.error()));
    }
    swarmkeep::log::trace(log_target, "MSE initiator sent {} bytes of initial payload", ia->size());

    // VC, crypto_select, len(PadD) = 0.
    std::array<std::byte, 14> answer{};
    std::copy(rc4_only.begin(), rc4_only.end(), answer.begin() + 8);
    encrypt.apply(answer);
    if (auto s = co_await send(writer, answer, "sending MSE response"); !s) {
        co_return std::unexpected(std::move(s.error()));
    }
    auto decrypted = std::make_unique<Rc4Reader>(std::move(stream.reader), decrypt);
    co_return StreamHalves{std::make_unique<PrefixedReader>(std::move(*ia), std::move(decrypted)),
                           std::make_unique<Rc4Writer>(std::move(stream.writer), encrypt)};
}

asio::awaitable<Result<StreamHalves>> incoming_transform(StreamHalves stream,
                                                         std::vector<swarmkeep::InfoHash20> info_hashes, bool require,
                                                         std::chrono::milliseconds limit) {
    try {
        co_return co_await with_time_limit(respond(std::move(stream), std::move(info_hashes), require, std::nullopt),
                                           limit);
    } catch (const std::exception& e) {
        co_return fail(std::string("MSE handshake failed: ") + e.what());
    }
}

}  // namespace

asio::awaitable<Result<StreamHalves>> incoming_handshake(StreamHalves stream,
                                                         std::vector<swarmkeep::InfoHash20> info_hashes, bool require) {
    return respond(std::move(stream), std::move(info_hashes), require, std::nullopt);
}

asio::awaitable<Result<StreamHalves>> incoming_handshake(StreamHalves stream,
                                                         std::vector<swarmkeep::InfoHash20> info_hashes, bool require,
                                                         KeyPair own) {
    return respond(std::move(stream), std::move(info_hashes), require, own);
}

// --- transforms ---

std::string MseTransform::debug_text() const { return "MseTransform"; }

asio::awaitable<Result<StreamHalves>> MseTransform::transform(swarmkeep_dualstack_sockets::SocketAddr /*peer*/,
                                                              swarmkeep::InfoHash20 info_hash,
                                                              StreamHalves stream) const {
    try {
        co_return co_await with_time_limit(outgoing_handshake(std::move(stream), info_hash), m_timeout);
    } catch (const std::exception& e) {
        co_return fail(std::string("MSE handshake failed: ") + e.what());
    }
}

std::string IncomingMseTransform::debug_text() const {
    return fmt::format("IncomingMseTransform {{ require: {} }}", m_require);
}

asio::awaitable<Result<StreamHalves>> IncomingMseTransform::transform(swarmkeep_dualstack_sockets::SocketAddr peer,
                                                                      std::vector<swarmkeep::InfoHash20> info_hashes,
                                                                      StreamHalves stream) const {
    // Counted when the transform is called, before anything is read: every
    // accepted connection counts, whatever its handshake does later.
    if (is_public_address(peer.ip())) {
        INCOMING_PUBLIC_CONNECTIONS.fetch_add(1);
    }
    return incoming_transform(std::move(stream), std::move(info_hashes), m_require, m_timeout);
}

}  // namespace bittorrent::mse
