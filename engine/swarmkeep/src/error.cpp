// Messages, causes and debug forms of the engine's errors.
#include "error.hpp"

#include <array>

#include <fmt/core.h>

#include "swarmkeep/base/overloaded.hpp"
#include "swarmkeep/base/quote.hpp"

namespace swarmkeep {

namespace {

namespace sds = swarmkeep_dualstack_sockets;

constexpr std::array<std::string_view, std::variant_size_v<Error::Variant>> k_names{
    "SocksConnect",
    "TcpConnect",
    "UtpConnect",
    "ConnectDisabled",
    "Connect",
    "UtpDisabled",
    "TcpDisabled",
    "WrongInfoHash",
    "ConnectingToOurselves",
    "WriteHandshake",
    "ReadHandshake",
    "Write",
    "Read",
    "Timeout",
    "PeerDisconnectedReadingHandshake",
    "PeerDisconnected",
    "ProtoSerialize",
    "DeserializeHandshake",
    "Deserialize",
    "General",
    "ReadChunk",
    "Disconnect",
    "DisconnectWithSource",
    "BugReadBufMakeContiguous",
    "ReadBufFull",
    "TorrentIsNotLive",
    "PeerTaskDead",
    "ChunkTrackerEmpty",
    "RateLimitInsufficientCapacity",
    "SemaphoreAcquireError",
    "BugPeerNotFound",
    "BugInvalidPeerState",
    "FsFileIsNone",
    "SessionDestroyed",
    "Core",
};

constexpr std::string_view k_semaphore_closed = "semaphore closed";

std::string io_text(const std::error_code& ec) { return sds::os_error_text(ec); }

std::string general_debug(const base::Error& e) { return base::debug_quoted(e.chain()); }

}  // namespace

std::string InsufficientCapacity::message() const {
    return fmt::format("required number of cells {} exceeds bucket's capacity", cells);
}

std::string_view Error::name() const noexcept { return k_names[m_value.index()]; }

std::string Error::message() const {
    return std::visit(
        swarmkeep::Overloaded{
            [](const SocksConnect& e) { return "error connecting through proxy: " + e.source.chain(); },
            [](const TcpConnect& e) { return "error connecting over TCP: " + e.source.to_base().chain(); },
            [](const UtpConnect& e) { return "error connecting over uTP: " + e.source.chain(); },
            [](const ConnectDisabled&) -> std::string { return "can't connect, all connection methods disabled"; },
            [](const Connect& e) {
                return fmt::format("error connecting: TCP={} uTP={}", e.tcp.to_base().chain(), e.utp.chain());
            },
            [](const UtpDisabled&) -> std::string { return "uTP disabled"; },
            [](const TcpDisabled&) -> std::string { return "TCP connections disabled"; },
            [](const WrongInfoHash&) -> std::string { return "wrong info hash"; },
            [](const ConnectingToOurselves&) -> std::string { return "connecting to ourselves"; },
            [](const WriteHandshake& e) { return "error writing handshake: " + io_text(e.source); },
            [](const ReadHandshake& e) { return "error reading handshake: " + io_text(e.source); },
            [](const Write& e) { return "error writing: " + io_text(e.source); },
            [](const Read& e) { return "error reading: " + io_text(e.source); },
            [](const Timeout& e) { return "timeout " + e.step; },
            [](const PeerDisconnectedReadingHandshake&) -> std::string {
                return "peer disconnected while reading handshake";
            },
            [](const PeerDisconnected&) -> std::string { return "peer disconnected"; },
            [](const ProtoSerialize& e) { return e.source.message(); },
            [](const DeserializeHandshake& e) { return "error deserializing handshake: " + e.source.chain(); },
            [](const Deserialize& e) { return "error deserializing message: " + e.source.chain(); },
            [](const General& e) { return e.source.message(); },
            [](const ReadChunk& e) { return "error reading chunk: " + e.source.chain(); },
            [](const Disconnect&) -> std::string { return "disconnect requested"; },
            [](const DisconnectWithSource& e) { return "disconnecting peer, reason: " + e.reason.chain(); },
            [](const BugReadBufMakeContiguous& e) {
                return fmt::format("bug: make_contiguous() called on a contiguous buffer; start={} len={}", e.start,
                                   e.len);
            },
            [](const ReadBufFull& e) {
                return fmt::format("read buffer is full. need_additional_bytes={}", e.need_additional_bytes);
            },
            [](const TorrentIsNotLive&) -> std::string { return "torrent is not live"; },
            [](const PeerTaskDead&) -> std::string { return "peer task is dead"; },
            [](const ChunkTrackerEmpty&) -> std::string { return "chunk tracker empty, torrent was paused"; },
            [](const RateLimitInsufficientCapacity& e) {
                return "rate limiting: insufficient capacity: " + e.source.message();
            },
            [](const SemaphoreAcquireError&) { return std::string(k_semaphore_closed); },
            [](const BugPeerNotFound&) -> std::string { return "bug: peer not found"; },
            [](const BugInvalidPeerState&) -> std::string { return "bug: invalid peer state"; },
            [](const FsFileIsNone&) -> std::string { return "file is None, torrent was probably paused"; },
            [](const SessionDestroyed&) -> std::string { return "session is dead"; },
            [](const Core& e) { return e.source.message(); },
        },
        m_value);
}

std::optional<base::Error> Error::cause() const {
    using Cause = std::optional<base::Error>;
    // The cause of a carried general error, which then adds no link of its own.
    auto first_cause = [](const base::Error& e) -> Cause {
        return e.cause() != nullptr ? Cause(*e.cause()) : std::nullopt;
    };
    return std::visit(
        swarmkeep::Overloaded{
            [](const SocksConnect& e) -> Cause { return e.source; },
            [](const TcpConnect& e) -> Cause { return e.source.to_base(); },
            [](const UtpConnect& e) -> Cause { return e.source; },
            [](const WriteHandshake& e) -> Cause { return base::Error::system(e.source); },
            [](const ReadHandshake& e) -> Cause { return base::Error::system(e.source); },
            [](const Write& e) -> Cause { return base::Error::system(e.source); },
            [](const Read& e) -> Cause { return base::Error::system(e.source); },
            [&](const ProtoSerialize& e) -> Cause { return first_cause(e.source); },
            [](const DeserializeHandshake& e) -> Cause { return e.source; },
            [](const Deserialize& e) -> Cause { return e.source; },
            [&](const General& e) -> Cause { return first_cause(e.source); },
            [](const ReadChunk& e) -> Cause { return e.source; },
            [](const DisconnectWithSource& e) -> Cause { return e.reason; },
            [](const RateLimitInsufficientCapacity& e) -> Cause { return base::Error(e.source.message()); },
            [](const SemaphoreAcquireError&) -> Cause { return base::Error(std::string(k_semaphore_closed)); },
            [](const auto&) -> Cause { return std::nullopt; },
        },
        m_value);
}

base::Error Error::to_base() const {
    if (auto c = cause()) {
        return base::Error(message(), std::move(*c));
    }
    return base::Error(message());
}

std::string Error::chain() const { return to_base().chain(); }

std::string Error::debug() const {
    const std::string n(name());
    return std::visit(
        swarmkeep::Overloaded{
            [&](const SocksConnect& e) { return fmt::format("{}({})", n, general_debug(e.source)); },
            [&](const TcpConnect& e) { return fmt::format("{}({})", n, e.source.debug()); },
            [&](const UtpConnect& e) { return fmt::format("{}({})", n, general_debug(e.source)); },
            [&](const Connect& e) {
                return fmt::format("{} {{ tcp: {}, utp: {} }}", n, e.tcp.debug(), general_debug(e.utp));
            },
            [&](const WriteHandshake& e) { return fmt::format("{}({})", n, sds::os_error_debug(e.source)); },
            [&](const ReadHandshake& e) { return fmt::format("{}({})", n, sds::os_error_debug(e.source)); },
            [&](const Write& e) { return fmt::format("{}({})", n, sds::os_error_debug(e.source)); },
            [&](const Read& e) { return fmt::format("{}({})", n, sds::os_error_debug(e.source)); },
            [&](const Timeout& e) { return fmt::format("{}({})", n, base::debug_quoted(e.step)); },
            [&](const ProtoSerialize& e) { return fmt::format("{}({})", n, general_debug(e.source)); },
            [&](const DeserializeHandshake& e) { return fmt::format("{}({})", n, general_debug(e.source)); },
            [&](const Deserialize& e) { return fmt::format("{}({})", n, general_debug(e.source)); },
            [&](const General& e) { return fmt::format("{}({})", n, general_debug(e.source)); },
            [&](const ReadChunk& e) { return fmt::format("{}({})", n, general_debug(e.source)); },
            [&](const DisconnectWithSource& e) { return fmt::format("{}({})", n, general_debug(e.reason)); },
            [&](const BugReadBufMakeContiguous& e) {
                return fmt::format("{} {{ start: {}, len: {} }}", n, e.start, e.len);
            },
            [&](const ReadBufFull& e) {
                return fmt::format("{} {{ need_additional_bytes: {} }}", n, e.need_additional_bytes);
            },
            [&](const RateLimitInsufficientCapacity& e) {
                return fmt::format("{}(InsufficientCapacity({}))", n, e.source.cells);
            },
            [&](const SemaphoreAcquireError&) { return fmt::format("{}(AcquireError)", n); },
            [&](const Core& e) { return fmt::format("{}({})", n, e.source.debug()); },
            [&](const auto&) { return n; },
        },
        m_value);
}

std::string diagnostic(const base::Error& error) {
    std::string out = error.message();
    const base::Error* first = error.cause();
    if (first == nullptr) {
        return out;
    }
    out += "\n\nCaused by:";
    const bool numbered = first->cause() != nullptr;
    int i = 0;
    for (const base::Error* e = first; e != nullptr; e = e->cause(), ++i) {
        out += numbered ? fmt::format("\n    {}: {}", i, e->message()) : "\n    " + e->message();
    }
    return out;
}

}  // namespace swarmkeep
