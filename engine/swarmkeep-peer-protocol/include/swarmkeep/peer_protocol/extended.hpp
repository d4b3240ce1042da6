// The Extension Protocol (BEP 10): the payload of message id 20 is one extended
// id byte and a bencoded body. This holds the extended handshake, the ids
// dictionary "m", the choice of the id byte on both sides and the pass-through
// of extension messages the engine does not implement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/bencode/value.hpp"
#include "swarmkeep/peer_protocol/errors.hpp"
#include "swarmkeep/peer_protocol/net_addr.hpp"
#include "swarmkeep/peer_protocol/split_bytes.hpp"
#include "swarmkeep/peer_protocol/ut_metadata.hpp"
#include "swarmkeep/peer_protocol/ut_pex.hpp"

namespace swarmkeep_bencode {
class Writer;
}  // namespace swarmkeep_bencode

namespace swarmkeep_peer_protocol {

// The engine's own extended ids, announced in its handshake: the ids peers use
// when they send to the engine.
namespace extended_ids {
inline constexpr std::uint8_t handshake = 0;
inline constexpr std::uint8_t ut_pex = 1;
inline constexpr std::uint8_t ut_metadata = 3;
}  // namespace extended_ids

// The "m" dictionary of an extended handshake.
struct ExtendedMessageIds {
    std::optional<std::uint8_t> ut_metadata;
    std::optional<std::uint8_t> ut_pex;

    friend bool operator==(const ExtendedMessageIds&, const ExtendedMessageIds&) = default;

    // The engine's own: ut_metadata 3, ut_pex 1.
    [[nodiscard]] static ExtendedMessageIds ours() noexcept {
        return {extended_ids::ut_metadata, extended_ids::ut_pex};
    }

    // Writes ut_metadata, which must be there (an absent one fails the writer), and
    // ut_pex when it is given.
    void write(swarmkeep_bencode::Writer& writer) const;
    [[nodiscard]] swarmkeep::base::Result<std::size_t> serialize(std::span<std::byte> out) const;
    // Ids are 8-bit; other keys are skipped.
    [[nodiscard]] static swarmkeep::base::Result<ExtendedMessageIds> from_value(const swarmkeep_bencode::Value& value);
    [[nodiscard]] static swarmkeep::base::Result<ExtendedMessageIds> deserialize(ByteView body);
};

// The BEP 10 handshake dictionary. Every field is optional when read; byte
// strings refer to the input.
struct ExtendedHandshake {
    ExtendedMessageIds m;            // always written; absent reads as no ids
    std::optional<std::uint32_t> p;  // listen port (values above 65535 can arrive)
    std::optional<ByteView> v;       // client name and version
    std::optional<IpAddr> yourip;    // the receiver's address as the sender sees it
    std::optional<Ipv6Addr> ipv6;
    std::optional<Ipv4Addr> ipv4;
    std::optional<std::uint32_t> reqq;
    std::optional<std::uint32_t> metadata_size;  // size of the info dictionary in bytes
    std::optional<std::int32_t> complete_ago;
    std::optional<std::uint32_t> upload_only;

    // Keys in ascending byte order, absent fields left out.
    void write(swarmkeep_bencode::Writer& writer) const;
    [[nodiscard]] swarmkeep::base::Result<std::size_t> serialize(std::span<std::byte> out) const;
    // Keys in any order, unknown keys skipped, a repeated key refused; address
    // fields must have their exact lengths, integers fit their fields.
    [[nodiscard]] static swarmkeep::base::Result<ExtendedHandshake> from_value(const swarmkeep_bencode::Value& value);
    // The whole body must be exactly one such dictionary.
    [[nodiscard]] static swarmkeep::base::Result<ExtendedHandshake> deserialize(ByteView body);

    [[nodiscard]] std::string to_string() const;
};

// Where the writer learns the ids the peer announced in its extended handshake:
// a non-owning reference to a callable returning them, or none while no such
// handshake has arrived. It is only called for ut_metadata and ut_pex messages.
// The callable must outlive the reference (pass it straight to serialize).
class PeerExtendedIds {
public:
    // Always none: for writers that send no extension message.
    PeerExtendedIds() noexcept = default;

    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, PeerExtendedIds> &&
             !std::is_function_v<std::remove_reference_t<F>> && !std::is_pointer_v<std::remove_cvref_t<F>> &&
             std::is_invocable_r_v<std::optional<ExtendedMessageIds>, F&>) PeerExtendedIds(F&& f)
    noexcept  // NOLINT: implicit by design
        : m_obj(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          m_call([](void* obj) -> std::optional<ExtendedMessageIds> {
              return (*static_cast<std::remove_reference_t<F>*>(obj))();
          }) {}

    PeerExtendedIds(std::optional<ExtendedMessageIds> (*fn)()) noexcept : m_fn(fn) {}  // NOLINT: implicit

    [[nodiscard]] std::optional<ExtendedMessageIds> operator()() const {
        if (m_fn != nullptr) {
            return m_fn();
        }
        return m_call == nullptr ? std::nullopt : m_call(m_obj);
    }

private:
    void* m_obj = nullptr;
    std::optional<ExtendedMessageIds> (*m_call)(void*) = nullptr;
    std::optional<ExtendedMessageIds> (*m_fn)() = nullptr;
};

class ExtendedMessage {
public:
    // An extension the engine does not implement: its id and its one bencoded
    // value, undecoded beyond validation (it refers to the input).
    struct Dyn {
        std::uint8_t id = 0;
        swarmkeep_bencode::Value value;
    };

    using Variant = std::variant<ExtendedHandshake, UtMetadata, UtPex, Dyn>;

    template <class T>
    requires std::is_constructible_v<Variant, T&&> ExtendedMessage(T&& value)
        : m_value(std::forward<T>(value)) {}  // NOLINT: implicit by design

    [[nodiscard]] const Variant& value() const noexcept { return m_value; }
    template <class T>
    [[nodiscard]] bool is() const noexcept {
        return std::holds_alternative<T>(m_value);
    }
    template <class T>
    [[nodiscard]] const T* get_if() const noexcept {
        return std::get_if<T>(&m_value);
    }

    // Writes the extended id byte and the body at the start of out; returns their
    // length. The id of ut_metadata and ut_pex is the peer's: NeedUtMetadata or
    // NeedPex (nothing written) when the peer has not announced one, or announced
    // 0, which BEP 10 uses to switch an extension off.
    [[nodiscard]] SerializeResult serialize(std::span<std::byte> out, PeerExtendedIds peer_extended_ids) const;

    // Reads a message id 20 payload (extended id byte and body) held in two parts.
    // The engine's own ids apply: 0 handshake, 1 ut_pex, 3 ut_metadata; any other
    // id gives Dyn. Only ut_metadata data may straddle the parts; other bodies
    // yield NeedContiguous when they do. Bencoding failures are logged at trace
    // level (target "swarmkeep_peer_protocol::extended") and returned as Bencode.
    [[nodiscard]] static DeserializeResult<ExtendedMessage> deserialize(SplitBytes payload);

    [[nodiscard]] std::string to_string() const;

private:
    Variant m_value;
};

}  // namespace swarmkeep_peer_protocol
