// Message Stream Encryption (the BitTorrent "protocol encryption"): a
// Diffie-Hellman exchange over the 768-bit MSE prime, then RC4 in both
// directions. A narrow profile: we offer and select RC4 only, send no padding
// and no initial payload, and never fall back to plaintext on an outgoing
// connection; incoming plaintext peers are served unless encryption is required.
//
// The two transforms plug into the engine's stream hooks. Both bound their
// handshake with a time limit, so a peer that stalls cannot hold a connection.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bittorrent/detail/keystream.hpp"
#include "bittorrent/rc4.hpp"
#include "swarmkeep/base/error.hpp"
#include "swarmkeep/bencode/bytes.hpp"
#include "swarmkeep/bencode/id.hpp"
#include "swarmkeep/stream_transform.hpp"
#include "swarmkeep/vectored_traits.hpp"

namespace bittorrent::mse {

using swarmkeep::base::Result;
using swarmkeep::base::Status;
using swarmkeep_bencode::ByteBuffer;
using swarmkeep_bencode::ByteView;

// The MSE prime P (G = 2), 192 hexadecimal digits.
inline constexpr std::string_view P_HEX =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A36210000000000090563";

// Padding accepted before a synchronisation pattern, and in PadC / PadD.
inline constexpr std::size_t max_padding = 512;
// Initial payload accepted from an initiator.
inline constexpr std::size_t max_initial_payload = 1024;
// How long a handshake may take unless the transform is told otherwise.
inline constexpr std::chrono::milliseconds default_handshake_timeout{10000};

using Key96 = std::array<std::byte, 96>;

// Accepted connections from public addresses, counted for the port indicator.
// Only ever grows; any thread may read it.
inline std::atomic<std::uint64_t> INCOMING_PUBLIC_CONNECTIONS{0};

struct KeyPair {
    std::array<std::byte, 20> private_key{};  // X, big-endian
    Key96 public_key{};                       // Y = 2^X mod P
};

// A fresh key pair from the system's secure random generator.
[[nodiscard]] Result<KeyPair> generate_keypair();
// The key pair of a given private key (tests and fuzzing pin it).
[[nodiscard]] Result<KeyPair> keypair_from_private(std::span<const std::byte, 20> private_key);

// A big-endian number as exactly 96 bytes: zero bytes in front, or only its
// last 96 bytes when longer.
[[nodiscard]] Key96 to_96_bytes(ByteView big_endian) noexcept;

// S = peer^X mod P. The peer's key must lie strictly between 1 and P - 1 (the
// other values give a secret an eavesdropper knows): "peer DH public key out of range".
[[nodiscard]] Result<Key96> shared_secret(const Key96& peer_public, const KeyPair& own);

// SHA-1 over the parts taken in order (HASH of the protocol description).
[[nodiscard]] swarmkeep_bencode::Id20 sha1_of(std::initializer_list<ByteView> parts);

// The RC4 state for one direction: key HASH(name, S, SKEY), first 1024 bytes of
// keystream discarded. name is "keyA" or "keyB".
[[nodiscard]] Rc4 rc4_for(std::string_view name, const Key96& secret, ByteView skey);

// Reads single bytes until the last pattern.size() of them equal the pattern,
// consuming nothing after it; fails with "did not find sync pattern within
// padding bounds" once pattern.size() + limit bytes went by.
[[nodiscard]] boost::asio::awaitable<Status> find_sync(swarmkeep::AsyncByteReader& reader, ByteView pattern,
                                                       std::size_t limit);

// A 2-byte big-endian length and that many bytes, both decrypted with `rc4`.
// Errors: length_context or body_context over the read error, or too_large
// followed by " (<length>)" when the length exceeds the limit.
[[nodiscard]] boost::asio::awaitable<Result<ByteBuffer>> read_padding(swarmkeep::AsyncByteReader& reader, Rc4& rc4,
                                                                      std::string_view length_context,
                                                                      std::string_view too_large,
                                                                      std::string_view body_context, std::size_t limit);

// Whether an accepted connection from this address counts as coming from the
// public internet (not private, loopback, link-local, documentation, shared or
// unspecified space).
[[nodiscard]] bool is_public_address(const swarmkeep_dualstack_sockets::IpAddr& ip) noexcept;

// The initiator's handshake over a freshly connected stream; SKEY is the
// torrent's info hash. Gives the encrypted halves.
[[nodiscard]] boost::asio::awaitable<Result<swarmkeep::StreamHalves>> outgoing_handshake(swarmkeep::StreamHalves stream,
                                                                                         swarmkeep::InfoHash20 skey);
[[nodiscard]] boost::asio::awaitable<Result<swarmkeep::StreamHalves>> outgoing_handshake(swarmkeep::StreamHalves stream,
                                                                                         swarmkeep::InfoHash20 skey,
                                                                                         KeyPair own);

// The responder's side of an accepted stream: a plain BitTorrent handshake is
// replayed to the caller (refused when `require`), an encrypted one answered for
// the first info hash that matches. The reader given back starts with the
// initiator's initial payload, if any.
[[nodiscard]] boost::asio::awaitable<Result<swarmkeep::StreamHalves>> incoming_handshake(
    swarmkeep::StreamHalves stream, std::vector<swarmkeep::InfoHash20> info_hashes, bool require);
[[nodiscard]] boost::asio::awaitable<Result<swarmkeep::StreamHalves>> incoming_handshake(
    swarmkeep::StreamHalves stream, std::vector<swarmkeep::InfoHash20> info_hashes, bool require, KeyPair own);

// Decrypts what the inner reader delivers, in place. Over a reader that serves
// vectored reads (a TCP socket's) it serves them too, with the same scattering and
// the same count of waiting bytes, so that the engine's fast receive path (blocks
// read straight to their places) works over encrypted streams as over plain ones.
// A fast stream's keystream is computed ahead on a worker thread (detail::Keystream).
class Rc4Reader final : public swarmkeep::vectored_traits::AsyncReadVectored {
public:
    Rc4Reader(swarmkeep::BoxedReader inner, Rc4 rc4);
    boost::asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(std::span<std::byte> buffer) override;
    boost::asio::awaitable<swarmkeep::vectored_traits::IoResult> read_vectored(
        std::span<const std::span<std::byte>> buffers) override;
    [[nodiscard]] bool reads_scattered() const noexcept override;
    [[nodiscard]] std::optional<std::size_t> ready_bytes() override;

private:
    swarmkeep::BoxedReader m_inner;
    // m_inner's vectored interface, when it has one.
    swarmkeep::vectored_traits::AsyncReadVectored* m_vectored;
    detail::Keystream m_keystream;
};

// Encrypts what it is given into a buffer of its own (the encryption is the copy),
// each byte exactly once: bytes the inner writer has not taken yet stay pending
// (already encrypted) and go out first on the next write, flush or shut-down. As
// for the reader, a fast stream's keystream is computed ahead.
class Rc4Writer final : public swarmkeep::AsyncByteWriter {
public:
    Rc4Writer(swarmkeep::BoxedWriter inner, Rc4 rc4) : m_inner(std::move(inner)), m_keystream(rc4) {}
    boost::asio::awaitable<std::expected<std::size_t, std::error_code>> write_some(
        std::span<const std::byte> buffer) override;
    boost::asio::awaitable<std::expected<void, std::error_code>> flush() override;
    boost::asio::awaitable<std::expected<void, std::error_code>> shutdown() override;

private:
    boost::asio::awaitable<std::expected<void, std::error_code>> drain();

    // Allocated on the first write and reused; [m_position, m_end) is pending.
    ByteBuffer m_buffer;
    std::size_t m_position = 0;
    std::size_t m_end = 0;
    swarmkeep::BoxedWriter m_inner;
    detail::Keystream m_keystream;
};

// Gives the prefix's bytes first, then the inner reader's; vectored reads and the
// count of waiting bytes as the inner reader serves them.
class PrefixedReader final : public swarmkeep::vectored_traits::AsyncReadVectored {
public:
    PrefixedReader(ByteBuffer prefix, swarmkeep::BoxedReader inner);
    boost::asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(std::span<std::byte> buffer) override;
    boost::asio::awaitable<swarmkeep::vectored_traits::IoResult> read_vectored(
        std::span<const std::span<std::byte>> buffers) override;
    [[nodiscard]] bool reads_scattered() const noexcept override;
    [[nodiscard]] std::optional<std::size_t> ready_bytes() override;

private:
    // Copies prefix bytes into the buffers in order; says how many.
    std::size_t take_prefix(std::span<const std::span<std::byte>> buffers) noexcept;

    ByteBuffer m_prefix;
    std::size_t m_position = 0;
    swarmkeep::BoxedReader m_inner;
    swarmkeep::vectored_traits::AsyncReadVectored* m_vectored;
};

// Encrypts every outgoing connection (installed while outgoing encryption is
// required). Fails with "MSE handshake timed out" when the peer takes longer
// than the time limit.
class MseTransform final : public swarmkeep::StreamTransform {
public:
    explicit MseTransform(std::chrono::milliseconds handshake_timeout = default_handshake_timeout)
        : m_timeout(handshake_timeout) {}

    [[nodiscard]] std::string debug_text() const override;
    boost::asio::awaitable<Result<swarmkeep::StreamHalves>> transform(swarmkeep_dualstack_sockets::SocketAddr peer,
                                                                      swarmkeep::InfoHash20 info_hash,
                                                                      swarmkeep::StreamHalves stream) const override;

private:
    std::chrono::milliseconds m_timeout;
};

// Answers every accepted connection: counts public addresses, serves plain and
// encrypted peers, refuses plain ones when `require` is set.
class IncomingMseTransform final : public swarmkeep::IncomingStreamTransform {
public:
    explicit IncomingMseTransform(bool require, std::chrono::milliseconds handshake_timeout = default_handshake_timeout)
        : m_require(require), m_timeout(handshake_timeout) {}

    [[nodiscard]] bool require() const noexcept { return m_require; }
    // "IncomingMseTransform { require: <true|false> }"
    [[nodiscard]] std::string debug_text() const override;
    boost::asio::awaitable<Result<swarmkeep::StreamHalves>> transform(swarmkeep_dualstack_sockets::SocketAddr peer,
                                                                      std::vector<swarmkeep::InfoHash20> info_hashes,
                                                                      swarmkeep::StreamHalves stream) const override;

private:
    bool m_require;
    std::chrono::milliseconds m_timeout;
};

}  // namespace bittorrent::mse
