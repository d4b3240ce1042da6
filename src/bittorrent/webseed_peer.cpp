/*
 * Plans a torrent's web seeds from its metainfo and runs each one as a supervised coroutine that
 * fetches pieces over HTTP. start_web_seeds makes the plan, start_when_live waits for the torrent
 * and spawns one run_web_seed per seed, and supervise repeats the runs that fail. In an engine
 * run, run_attached joins attach and serve_engine through a byte pipe; serve_host does the same
 * work for a host. Both get their bytes from fetch_piece_bytes, which maps a piece to file spans
 * and sends its requests through with_retries. The marks on a SeedBoard are the state shared
 * between running seeds and callers asking which are silent.
 */
#include "bittorrent/webseed_peer.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "bittorrent/detail/byte_pipe.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/http/redact.hpp"
#include "swarmkeep/peer_protocol/handshake.hpp"
#include "swarmkeep/peer_protocol/message.hpp"
#include "swarmkeep/runtime/spawn.hpp"
#include "swarmkeep/session/session.hpp"
#include "swarmkeep/torrent_metadata.hpp"

namespace bittorrent::webseed {

namespace log = swarmkeep::log;
using swarmkeep::base::fail;

namespace {

// A cancelled wait surfaces as boost::system::system_error, because use_awaitable turns an error
// code into an exception. supervise depends on that to end a seed between two runs.
boost::asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// The bytes of a padding span or a fetched span, appended to the piece.
void append(ByteBuffer& piece, std::string_view bytes) {
    const auto* first = reinterpret_cast<const std::byte*>(bytes.data());
    piece.insert(piece.end(), first, first + bytes.size());
}

}  // namespace

// Works in torrent-wide byte positions: the piece becomes the half-open range [start, end), and
// each file is intersected with it. With a piece length of 16 and files of 10 and 20 bytes, piece
// 0 gives 0..10 of the first file and 0..6 of the second.
Result<PieceExtent> piece_extent(const SeedLayout& layout, std::uint32_t piece) {
    const std::uint64_t start = std::uint64_t{piece} * layout.piece_length;
    std::uint64_t total = 0;
    for (const SeedFile& f : layout.files) {
        total += f.length;
    }
    // This has to come before the subtraction below: with start past total, total - start would
    // wrap to a huge unsigned value. An empty layout has a total of 0, so every piece number is
    // refused here.
    if (start >= total) {
        return fail(fmt::format("engine asked for piece {}, past the end of the torrent", piece));
    }
    PieceExtent extent;
    // Only the last piece can be shorter. With a piece length of 16 and 30 bytes in total, piece 1
    // starts at 16 and has min(16, 14) = 14 bytes.
    extent.length = std::min(layout.piece_length, total - start);
    const std::uint64_t end = start + extent.length;
    for (std::size_t i = 0; i < layout.files.size(); ++i) {
        const SeedFile& f = layout.files[i];
        const std::uint64_t file_end = f.offset + f.length;
        // Both ranges are half-open, so a file that ends exactly at start, or begins exactly at
        // end, shares no byte with the piece. Empty files are dropped explicitly, since one lying
        // strictly inside the piece would pass the other two tests and yield a zero-length span.
        if (f.length == 0 || file_end <= start || f.offset >= end) {
            continue;
        }
        const std::uint64_t from = std::max(start, f.offset);
        // The offset is turned from a torrent position into a file position. For a file at offset
        // 10 and a piece starting at 16, from is 16 and the span begins at byte 6 of the file.
        extent.spans.push_back(PieceSpan{i, from - f.offset, std::min(end, file_end) - from, f.padding});
    }
    return extent;
}

std::optional<WebSeedPlan> plan_web_seeds(ByteView metainfo, const swarmkeep_bencode::TorrentMetaV1Info& info,
                                          std::string_view added_name, const swarmkeep_bencode::Id20& info_hash,
                                          const swarmkeep_http::HttpClient& client) {
    const std::vector<std::string> url_list = seed_urls(metainfo, "url-list");
    const std::vector<std::string> http_seeds = seed_urls(metainfo, "httpseeds");
    if (url_list.empty() && http_seeds.empty()) {
        return std::nullopt;
    }
    WebSeedPlan plan;
    // The name is settled first because the file list, the multi-file test and each url-list
    // source are derived from it.
    plan.torrent_name = seed_torrent_name(info, added_name);
    // From the lengths: a waiting seed's info holds no piece hashes to count.
    const auto pieces = static_cast<std::uint32_t>((info.total_length + info.piece_length - 1) / info.piece_length);
    // The piece count is rounded up so that a short last piece counts: 100 bytes in pieces of 32
    // give (100 + 31) / 32 = 4.
    plan.layout = SeedLayout{seed_files(info, plan.torrent_name), info.piece_length, pieces};
    plan.multi_file = is_multi_file(plan.layout.files, plan.torrent_name);
    for (const std::string& url : url_list) {
        plan.seeds.push_back(
            PlannedSeed{url, seed_address(plan.seeds.size()),
                        std::make_shared<const HttpSource>(client, url, plan.torrent_name, plan.multi_file)});
    }
    // plan.seeds already holds the url-list entries, so the index given to seed_address runs on
    // from them: after two url-list seeds, the first one here gets index 2. Restarting at 0 would
    // give seeds of both kinds the same address, which SeedBoard uses with the info hash to tell
    // seeds apart.
    for (const std::string& url : http_seeds) {
        plan.seeds.push_back(PlannedSeed{url, seed_address(plan.seeds.size()),
                                         std::make_shared<const HttpSeedSource>(client, url, info_hash)});
    }
    return plan;
}

// Calls fetch afresh for each attempt, so the operation must be repeatable and must not consume
// what it captured. It lives in this coroutine's frame, which keeps its captures, the source among
// them, alive while a request is awaited.
boost::asio::awaitable<Result<std::string>> with_retries(std::string label, FetchOperation fetch, SeedTimings timings) {
    std::optional<Error> last;
    for (std::uint32_t attempt = 0; attempt < fetch_attempts; ++attempt) {
        if (attempt > 0) {
            co_await pause(timings.retry_base * (1 << attempt));
        }
        auto result = co_await fetch();
        if (result) {
            co_return result;
        }
        log::debug(log_target, "web seed {} failed: {} attempt={}", label, result.error().chain(), attempt);
        last = std::move(result.error());
    }
    // last is set whenever this is reached: fetch_attempts is above zero, and each pass that does
    // not return stores its error.
    co_return fail(std::move(*last));
}

// Takes one of two routes, depending on whether the source serves whole pieces or byte spans of
// files. A failure on either route drops what was gathered, so the caller gets a full-length piece
// or an error. layout is only referenced and has to outlive the await.
boost::asio::awaitable<Result<ByteBuffer>> fetch_piece_bytes(std::shared_ptr<const WebSeedSource> source,
                                                             const SeedLayout& layout, std::uint32_t piece,
                                                             SeedTimings timings) {
    auto extent = piece_extent(layout, piece);
    if (!extent) {
        co_return fail(std::move(extent.error()));
    }
    const std::uint64_t length = extent->length;
    ByteBuffer bytes;
    if (source->fetches_whole_pieces()) {
        FetchOperation fetch = [source, piece, length] { return source->fetch_piece(piece, length); };
        std::string label = "piece fetch";
        auto fetched = co_await with_retries(std::move(label), std::move(fetch), timings);
        if (!fetched) {
            co_return fail(std::move(fetched.error()));
        }
        // Checked outside with_retries, so a reply of the wrong length fails the piece at once and
        // is not requested again.
        if (fetched->size() != length) {
            co_return fail(
                fmt::format("web seed returned {} bytes for a {}-byte piece {}", fetched->size(), length, piece));
        }
        append(bytes, *fetched);
        co_return bytes;
    }
    bytes.reserve(length);
    for (const PieceSpan& span : extent->spans) {
        if (span.padding) {
            // Padding is made up locally, in its place among the spans. A 16-byte piece with 10
            // bytes of file data and 6 of padding costs one request for 10 bytes, followed by 6
            // zeros.
            bytes.resize(bytes.size() + span.length, std::byte{0});
            continue;
        }
        SeedFile file = layout.files[span.file];
        // The closure owns its copy of the file and is not mutable, so each call passes fetch_span
        // a fresh copy. A retry therefore sees the same file even though the parameter is taken by
        // value.
        FetchOperation fetch = [source, file = std::move(file), span] {
            return source->fetch_span(file, span.offset, span.length);
        };
        std::string label = "fetch";
        auto fetched = co_await with_retries(std::move(label), std::move(fetch), timings);
        if (!fetched) {
            co_return fail(std::move(fetched.error()));
        }
        append(bytes, *fetched);
    }
    // Spans are appended without checking each one's size, so a short or long reply comes to light
    // here, once the total is known.
    if (bytes.size() != length) {
        co_return fail(fmt::format("assembled {} bytes for a {}-byte piece {}", bytes.size(), length, piece));
    }
    co_return bytes;
}

boost::asio::awaitable<Status> serve_host(std::shared_ptr<const WebSeedSource> source, const SeedLayout& layout,
                                          std::shared_ptr<WebSeedHost> host, SeedTimings timings) {
    for (;;) {
        const std::optional<std::uint32_t> piece = co_await host->next_piece();
        if (!piece) {
            co_return Status{};
        }
        auto bytes = co_await fetch_piece_bytes(source, layout, *piece, timings);
        if (!bytes) {
            // The host is told before the next line moves the error out of bytes. Without this
            // call the piece would stay reserved for a seed whose run is over.
            host->piece_failed(*piece, bytes.error());
            co_return fail(std::move(bytes.error()));
        }
        auto stored = co_await host->piece_received(*piece, std::move(*bytes));
        // piece_failed is not called here, because by the WebSeedHost contract the reservation has
        // already been released when storing fails.
        if (!stored) {
            co_return stored;
        }
    }
}

namespace {

// How one run of a seed ended.
struct RunEnd {
    // The kind decides what supervise does next: finished and refused both end the seed for good,
    // and only failed leads to another run. A refused end without an error is a quiet stop and is
    // not logged.
    enum class Kind { finished, refused, failed } kind = Kind::finished;
    std::optional<Error> error;
};
using RunOnce = std::function<boost::asio::awaitable<RunEnd>()>;

// Runs, restarts after failed runs with growing pauses, gives up after the last.
boost::asio::awaitable<void> supervise(const std::string& label, RunOnce run_once, SeedTimings timings) {
    // The listed URL may carry a passkey; only its redacted form reaches the log.
    const std::string shown = swarmkeep_http::redact_url(label);
    // The try block covers the runs as well as the pauses, so a system_error that escapes run_once
    // also ends the seed without a restart.
    try {
        // Attempt 0 is the first run and not a restart, so the inclusive bound allows
        // restart_limit + 1 runs: with a limit of 5, six runs and five pauses.
        for (std::uint32_t attempt = 0; attempt <= restart_limit; ++attempt) {
            if (attempt > 0) {
                co_await pause(timings.restart_base * (1 << std::min<std::uint32_t>(attempt, 4)));
                log::debug(log_target, "restarting web seed {} attempt={}", shown, attempt);
            }
            const RunEnd run = co_await run_once();
            if (run.kind == RunEnd::Kind::finished) {
                co_return;
            }
            if (run.kind == RunEnd::Kind::refused) {
                if (run.error) {
                    log::debug(log_target, "web seed {} could not be attached: {}", shown, run.error->chain());
                }
                co_return;
            }
            log::debug(log_target, "web seed {} stopped: {}", shown, run.error ? run.error->chain() : "");
        }
        log::warn(log_target, "web seed {} gave up after {} restarts", shown, restart_limit);
    } catch (const boost::system::system_error&) {
        // Cancelled while pausing: the torrent is going away, and so does the seed.
    }
}

}  // namespace

boost::asio::awaitable<void> run_web_seed(std::string label, SeedLayout layout,
                                          std::shared_ptr<const WebSeedSource> source,
                                          std::shared_ptr<WebSeedHost> host, SeedTimings timings) {
    // Capturing by reference works because the parameters live in this coroutine's frame and
    // supervise is awaited below. Spawning supervise separately would leave these references
    // dangling.
    RunOnce run_once = [&]() -> boost::asio::awaitable<RunEnd> {
        auto run = co_await serve_host(source, layout, host, timings);
        if (run) {
            co_return RunEnd{};
        }
        co_return RunEnd{RunEnd::Kind::failed, std::move(run.error())};
    };
    co_await supervise(label, std::move(run_once), timings);
}

// ---- web seeds as peers of the engine ---------------------------------------------

namespace {

namespace pp = swarmkeep_peer_protocol;
namespace asio = boost::asio;

constexpr std::size_t server_buffer_size = 65536;

Error io_error(const std::error_code& ec) { return Error::system(ec); }

// Reads exactly out.size() bytes; the end of the stream before that is an error.
asio::awaitable<Status> read_exact(detail::PipeEnd& end, std::span<std::byte> out) {
    // read_some may deliver fewer bytes than asked for, so out is narrowed to the part still
    // missing after each read. An empty span succeeds without touching the pipe.
    while (!out.empty()) {
        auto n = co_await end.read_some(out);
        if (!n) {
            co_return fail(io_error(n.error()));
        }
        if (*n == 0) {
            co_return fail("early eof");
        }
        out = out.subspan(*n);
    }
    co_return Status{};
}

// The bitfield of a seed that has every piece: most significant bit first, the
// spare low bits of the last byte zero.
ByteBuffer full_bitfield(std::uint32_t piece_count) {
    // For 10 pieces this makes (10 + 7) / 8 = 2 bytes; spare is 6, so the last byte becomes 0xFF
    // << 6 cut to eight bits, 0xC0, with its top two bits set. For 0 pieces the buffer is empty
    // and spare is 0, so back() is not called on it.
    ByteBuffer bits((std::size_t{piece_count} + 7) / 8, std::byte{0xFF});
    if (const std::uint32_t spare = (8 - piece_count % 8) % 8; spare != 0) {
        bits.back() = std::byte(static_cast<unsigned char>(0xFF << spare));
    }
    return bits;
}

// The message is encoded into the caller's buffer, which is reused from one message to the next,
// and only the bytes written are sent. The buffer's size, not its capacity, is the room offered to
// serialize.
asio::awaitable<Status> send(detail::PipeEnd& end, std::vector<std::byte>& buffer, const pp::Message& message) {
    auto written = message.serialize(buffer);
    if (!written) {
        co_return fail(written.error().to_error());
    }
    auto sent = co_await end.write_all(std::span<const std::byte>(buffer.data(), *written));
    if (!sent) {
        co_return fail(io_error(sent.error()));
    }
    co_return Status{};
}

// The one piece a seed server keeps while the engine asks for its blocks.
struct PieceCache {
    // Empty until the first fetch, so that piece 0 is not mistaken for one already cached.
    std::optional<std::uint32_t> index;
    ByteBuffer bytes;
};

}  // namespace

// The pipe end, layout and source are taken by value because run_attached spawns this as a
// coroutine of its own. The protocol steps are sequential: handshakes, bitfield, unchoke, then
// requests, with one request answered in full before the next is decoded.
asio::awaitable<Status> serve_engine(detail::PipeEnd end, SeedLayout layout, swarmkeep_bencode::Id20 info_hash,
                                     std::shared_ptr<const WebSeedSource> source, SeedTimings timings) {
    std::vector<std::byte> write_buffer(server_buffer_size);
    std::vector<std::byte> read_buffer(server_buffer_size);
    ByteBuffer pending;
    pending.reserve(server_buffer_size);
    PieceCache cache;

    pp::Handshake ours;
    std::copy_n(info_hash.bytes().begin(), 20, ours.info_hash.begin());
    std::transform(seed_peer_id.begin(), seed_peer_id.end(), ours.peer_id.begin(),
                   [](char c) { return static_cast<std::byte>(c); });
    std::array<std::byte, pp::handshake_len> handshake{};
    (void)ours.serialize(handshake);
    if (auto sent = co_await end.write_all(handshake); !sent) {
        co_return fail(io_error(sent.error()));
    }
    // The reply overwrites our own handshake in the same array, which is free again once the write
    // is done. Reading exactly its length leaves the stream at the start of the engine's first
    // message.
    if (auto theirs = co_await read_exact(end, handshake); !theirs) {
        co_return fail(std::move(theirs.error()).context("reading handshake"));
    }
    const ByteBuffer bits = full_bitfield(layout.piece_count);
    // The 5 extra bytes are the message's 4-byte length prefix and 1-byte id. The 65536-byte
    // buffer thus holds 65531 bitfield bytes, or 524248 pieces; a torrent with more needs this
    // larger buffer for the one message.
    if (bits.size() + 5 > write_buffer.size()) {
        write_buffer.resize(bits.size() + 5);
    }
    if (auto sent = co_await send(end, write_buffer, pp::Message(pp::Message::Bitfield{bits})); !sent) {
        co_return sent;
    }
    // A peer connection starts out choked in the wire protocol, so the engine would not request
    // blocks without this message.
    if (auto sent = co_await send(end, write_buffer, pp::Message(pp::Message::Unchoke{})); !sent) {
        co_return sent;
    }
    write_buffer.resize(server_buffer_size);

    for (;;) {
        auto n = co_await end.read_some(read_buffer);
        if (!n) {
            co_return fail(io_error(n.error()));
        }
        if (*n == 0) {
            co_return Status{};
        }
        // Reads do not follow message borders: one may carry several messages or only part of one.
        // Bytes collect in pending until a whole message can be decoded.
        pending.insert(pending.end(), read_buffer.begin(), read_buffer.begin() + static_cast<std::ptrdiff_t>(*n));
        std::size_t consumed = 0;
        for (;;) {
            const ByteView unread(pending.data() + consumed, pending.size() - consumed);
            auto decoded = pp::Message::deserialize(unread);
            if (!decoded) {
                // Too little data is the one decoding error that is expected: the tail stays in
                // pending for the next read. A request takes 17 bytes on the wire, so with 20
                // bytes pending, 17 are consumed and 3 wait.
                if (decoded.error().is<pp::MessageDeserializeError::NotEnoughData>()) {
                    break;
                }
                co_return fail(decoded.error().to_error().context("engine sent something unreadable"));
            }
            // Advanced before the type is looked at, so that a message ignored below is still
            // skipped and not decoded again forever.
            consumed += decoded->len;
            const auto* request = decoded->value.get_if<pp::Message::Request>();
            if (request == nullptr) {
                continue;
            }
            const pp::Request asked = *request;
            // Requests for pieces 7, 7, 8, 7 cause three fetches, since 8 displaces 7. The cache
            // is changed only after a successful fetch, so its index and bytes always belong
            // together.
            if (!cache.index || *cache.index != asked.index) {
                auto fetched = co_await fetch_piece_bytes(source, layout, asked.index, timings);
                if (!fetched) {
                    co_return fail(std::move(fetched.error()));
                }
                cache.index = asked.index;
                cache.bytes = std::move(*fetched);
            }
            // Widened to 64 bits so the sum cannot wrap. A begin of 4294967290 with a length of 16
            // ends at 4294967306; in 32 bits that would be 10 and would pass the check below.
            const std::uint64_t block_end = std::uint64_t{asked.begin} + asked.length;
            if (block_end > cache.bytes.size()) {
                co_return fail(fmt::format("engine asked for {}..{} of piece {}, which is {} bytes", asked.begin,
                                           block_end, asked.index, cache.bytes.size()));
            }
            // The block is a view into the cache, not a copy. It stays valid because send is
            // awaited before another request can replace the cached piece.
            const ByteView block(cache.bytes.data() + asked.begin, asked.length);
            pp::Message::Piece piece;
            piece.index = asked.index;
            piece.begin = asked.begin;
            piece.block = pp::SplitBytes(block);
            if (auto sent = co_await send(end, write_buffer, pp::Message(piece)); !sent) {
                co_return sent;
            }
        }
        // Erased once per read and not once per message. The views decoded above point into
        // pending, so it must not change inside the inner loop.
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(consumed));
    }
}

namespace {

// Hands the engine's end of a new pipe to the engine as an accepted connection;
// an error when the check or the live state refuses it.
asio::awaitable<Status> attach(std::shared_ptr<swarmkeep::session::Session> engine, const SeedAddress& address,
                               swarmkeep::vectored_traits::VectoredHalves halves) {
    const swarmkeep_dualstack_sockets::SocketAddr addr(swarmkeep_dualstack_sockets::IpAddr::v4(address.ip),
                                                       address.port);
    auto admitted = co_await engine->accept_incoming(addr, std::move(halves), swarmkeep::ConnectionKind::Tcp);
    if (!admitted) {
        co_return fail(std::move(admitted.error()).context("error checking synthetic peer"));
    }
    using swarmkeep::session::IncomingAdmission;
    switch (*admitted) {
    case IncomingAdmission::Admitted:
        co_return Status{};
    case IncomingAdmission::AlreadyActive:
        co_return fail("peer already active");
    case IncomingAdmission::LimitReached:
        co_return fail("limit of live peers reached");
    }
    co_return fail("peer not admitted");
}

// How a seed server's task ended: its result, or none when it was stopped.
using ServerEnd = std::optional<Status>;
using ServerDone = asio::experimental::concurrent_channel<void(boost::system::error_code, ServerEnd)>;

// Turns an exception, such as the one a cancelled wait throws, into an empty result. run_attached
// can then tell a server that was stopped from one that returned an error, and only the latter is
// restarted.
asio::awaitable<ServerEnd> guarded_server(detail::PipeEnd end, SeedLayout layout, swarmkeep_bencode::Id20 info_hash,
                                          std::shared_ptr<const WebSeedSource> source, SeedTimings timings) {
    try {
        co_return co_await serve_engine(std::move(end), std::move(layout), info_hash, std::move(source), timings);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

// Starts the server on one pipe end before offering the other to the engine, so the engine's end
// has a partner from the start. It returns only after the server has reported its end through
// done, on the refused path too, so a restart does not overlap the previous run's server.
asio::awaitable<RunEnd> run_attached(const SeedPeer& seed, const std::weak_ptr<swarmkeep::session::Session>& weak,
                                     SeedTimings timings) {
    const auto executor = co_await asio::this_coro::executor;
    auto pipe = detail::make_byte_pipe(executor);
    // Room for one result lets the completion handler's try_send succeed even when the server ends
    // before anyone is receiving, for example while attach is still under way.
    auto done = std::make_shared<ServerDone>(executor, 1);
    // Held by the server's completion handler too, so it outlives the server's slot.
    auto stop = std::make_shared<asio::cancellation_signal>();
    // The completion clears the slot: an emit after the server has ended would reach
    // the runtime's forwarding handler of a finished coroutine, whose state is gone.
    // Both run on this strand, so no emit can be under way while it clears.
    asio::co_spawn(executor, guarded_server(std::move(pipe.server), seed.layout, seed.info_hash, seed.source, timings),
                   asio::bind_cancellation_slot(stop->slot(), [done, stop](std::exception_ptr, ServerEnd end) {
                       stop->slot().clear();
                       (void)done->try_send(boost::system::error_code{}, std::move(end));
                   }));
    Status attached;
    if (auto engine = weak.lock()) {
        // The strong reference is moved into attach and goes away with that call, so the long wait
        // for the server below does not keep the session alive.
        attached = co_await attach(std::move(engine), seed.address, std::move(pipe.peer));
    } else {
        attached = fail("the engine session has stopped");
    }
    if (!attached) {
        // When the session was already gone, attach never took these halves, so they are dropped
        // here. The server is then told to stop, and its end is awaited before the refusal is
        // returned.
        pipe.peer = {};
        stop->emit(asio::cancellation_type::terminal);
        (void)co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
        co_return RunEnd{RunEnd::Kind::refused, std::move(attached.error())};
    }
    auto [ec, end] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
    // No result means the server was stopped by an exception; without an error attached, supervise
    // ends the seed quietly.
    if (ec || !end) {
        co_return RunEnd{RunEnd::Kind::refused, std::nullopt};
    }
    if (*end) {
        co_return RunEnd{};
    }
    co_return RunEnd{RunEnd::Kind::failed, std::move(end->error())};
}

}  // namespace

asio::awaitable<void> run_web_seed(SeedPeer seed, std::weak_ptr<swarmkeep::session::Session> engine,
                                   SeedTimings timings) {
    RunOnce run_once = [&]() -> asio::awaitable<RunEnd> { co_return co_await run_attached(seed, engine, timings); };
    co_await supervise(seed.label, std::move(run_once), timings);
}

// The board keeps only a weak pointer, so the caller must hold the returned mark for the seed to
// count. Hash and address are filled in before the mark is published under the lock, and
// afterwards only the atomic flag changes. Expired entries are swept on each call, which keeps the
// list from growing with every restarted torrent.
std::shared_ptr<SeedBoard::Mark> SeedBoard::enter(const swarmkeep_bencode::Id20& info_hash,
                                                  const SeedAddress& address) {
    auto mark = std::make_shared<Mark>();
    mark->info_hash = info_hash;
    mark->address = address.to_string();
    const std::lock_guard held(m_lock);
    std::erase_if(m_marks, [](const std::weak_ptr<Mark>& gone) { return gone.expired(); });
    m_marks.push_back(mark);
    return mark;
}

// False covers two cases: the seed has answered, or no held mark matches this torrent and address,
// as for an ordinary peer.
bool SeedBoard::silent(const swarmkeep_bencode::Id20& info_hash, std::string_view address) const {
    const std::lock_guard held(m_lock);
    bool seed = false;
    for (const std::weak_ptr<Mark>& weak : m_marks) {
        if (const auto mark = weak.lock(); mark && mark->info_hash == info_hash && mark->address == address) {
            // A seed started again while its last run ends shares the address: either one's answer counts.
            if (mark->answered.load()) {
                return false;
            }
            seed = true;
        }
    }
    return seed;
}

std::vector<std::string> SeedBoard::silent_seeds(const swarmkeep_bencode::Id20& info_hash) const {
    std::vector<std::string> silent;
    std::vector<std::string> answered;
    {
        const std::lock_guard held(m_lock);
        for (const std::weak_ptr<Mark>& weak : m_marks) {
            if (const auto mark = weak.lock(); mark && mark->info_hash == info_hash) {
                (mark->answered.load() ? answered : silent).push_back(mark->address);
            }
        }
    }
    // An address can be in both lists when an ending run's mark and a new run's mark overlap; one
    // answer is enough to drop it, whatever order the marks came in. The strings are copies, so
    // this needs no lock.
    std::erase_if(silent, [&](const std::string& a) { return std::ranges::find(answered, a) != answered.end(); });
    return silent;
}

namespace {

// A source that notes on its seed's mark whether its server answered the last fetch.
class MarkedSource final : public WebSeedSource {
public:
    MarkedSource(std::shared_ptr<const WebSeedSource> inner, std::shared_ptr<SeedBoard::Mark> mark)
        : m_inner(std::move(inner)), m_mark(std::move(mark)) {}

    [[nodiscard]] std::string debug_text() const override { return m_inner->debug_text(); }
    [[nodiscard]] bool fetches_whole_pieces() const override { return m_inner->fetches_whole_pieces(); }
    [[nodiscard]] asio::awaitable<Result<std::string>> fetch_span(SeedFile file, std::uint64_t offset,
                                                                  std::uint64_t length) const override {
        // Each retry passes through here, so a failed attempt turns the seed silent at once, even
        // if the next attempt succeeds and turns it back.
        co_return noted(co_await m_inner->fetch_span(std::move(file), offset, length));
    }
    [[nodiscard]] asio::awaitable<Result<std::string>> fetch_piece(std::uint32_t index,
                                                                   std::uint64_t length) const override {
        co_return noted(co_await m_inner->fetch_piece(index, length));
    }

private:
    // Only the presence of a result counts. The length checks in fetch_piece_bytes come later and
    // leave the mark as it is.
    Result<std::string> noted(Result<std::string> fetched) const {
        m_mark->answered.store(fetched.has_value());
        return fetched;
    }

    std::shared_ptr<const WebSeedSource> m_inner;
    // This is the reference that keeps the seed on the board: when the source is destroyed, the
    // mark expires.
    std::shared_ptr<SeedBoard::Mark> m_mark;
};

// Seeds attach only to a live torrent, and the engine waits only a few seconds for
// an incoming peer's torrent to finish its check, which a large torrent can take
// far longer to do. So the seeds start once their torrent is live, and not at all
// when it ends paused, fails or goes away first (resuming it starts them again).
asio::awaitable<void> start_when_live(std::vector<SeedPeer> seeds, std::weak_ptr<swarmkeep::session::Session> weak,
                                      swarmkeep::WeakTorrentHandle weak_torrent, SeedTimings timings) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        {
            // The strong handles are confined to this block, so neither the session nor the
            // torrent is held during the pause.
            auto engine = weak.lock();
            auto torrent = weak_torrent.lock();
            // Comparing with the engine's current entry also catches a torrent that was removed
            // and added again under the same info hash; the seeds of the old one must not attach
            // to it.
            if (!engine || !torrent || engine->get(torrent.info_hash()) != torrent) {
                co_return;
            }
            const std::string state = torrent.state_name();
            if (state == "live") {
                break;
            }
            if (state != "initializing") {
                co_return;
            }
        }
        co_await pause(std::chrono::milliseconds(250));
    }
    for (SeedPeer& seed : seeds) {
        // A strand per seed lets seeds progress independently, while the server, its completion
        // handler and the stop signal of one seed never run at the same time, as run_attached
        // requires.
        swarmkeep::runtime::spawn_task(asio::make_strand(executor), swarmkeep::runtime::CancellationToken{}, log_target,
                                       "web_seed", run_web_seed(std::move(seed), weak, timings));
    }
}

}  // namespace

void start_web_seeds(const std::shared_ptr<swarmkeep::session::Session>& engine, const asio::any_io_executor& executor,
                     const swarmkeep::TorrentHandle& torrent, ByteView metainfo,
                     const swarmkeep_http::HttpClient& client, const std::shared_ptr<SeedBoard>& board,
                     SeedTimings timings) {
    if (!engine || !torrent) {
        return;
    }
    const auto meta = torrent.metadata();
    if (!meta) {
        return;
    }
    auto plan = plan_web_seeds(metainfo, meta->info(), torrent.name().value_or(""), torrent.info_hash(), client);
    if (!plan) {
        return;
    }
    std::vector<SeedPeer> seeds;
    for (PlannedSeed& planned : plan->seeds) {
        std::shared_ptr<const WebSeedSource> source = std::move(planned.source);
        if (board) {
            // The mark is entered now, before the torrent is live, so the seed counts as silent
            // from planning until its first successful fetch.
            source = std::make_shared<const MarkedSource>(std::move(source),
                                                          board->enter(torrent.info_hash(), planned.address));
        }
        // Each seed gets its own copy of the layout, because the seeds run separately and the plan
        // is gone once this function returns.
        seeds.push_back(
            SeedPeer{std::move(planned.label), plan->layout, torrent.info_hash(), std::move(source), planned.address});
    }
    // The engine is converted to a weak pointer and the torrent passed as a weak handle, so the
    // waiting task keeps neither alive.
    swarmkeep::runtime::spawn_task(asio::make_strand(executor), swarmkeep::runtime::CancellationToken{}, log_target,
                                   "web_seeds", start_when_live(std::move(seeds), engine, torrent.weak(), timings));
}

}  // namespace bittorrent::webseed
