// A web seed taking part in a live torrent. The engine downloads only from peers,
// so each seed joins its torrent as a synthetic incoming peer whose stream is an
// in-memory pipe: a seed server on the other end speaks the peer wire protocol,
// claims every piece and answers each block request with bytes fetched over HTTP
// through its source (one Range request per file the piece touches, padding as
// zeros without a request). The engine picks, verifies, stores and counts those
// pieces as it does any peer's. A run that fails is started again after a growing
// pause, at most five times. (The host form below serves a piece consumer that is
// not an engine.)
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "bittorrent/webseed.hpp"
#include "swarmkeep/bencode/id.hpp"

namespace swarmkeep {
class TorrentHandle;
}  // namespace swarmkeep

namespace swarmkeep::session {
class Session;
}  // namespace swarmkeep::session

namespace bittorrent::detail {
class PipeEnd;
}  // namespace bittorrent::detail

namespace bittorrent::webseed {

using swarmkeep::base::Status;

// What a live torrent supplies to each of its web seeds. The calls of one seed
// come one after another from its own coroutine, never at once; a torrent with
// several seeds gets calls from each.
class WebSeedHost {
public:
    virtual ~WebSeedHost() = default;

    // The next piece for this seed, reserved for it until piece_received or
    // piece_failed is called with it. May suspend while there is nothing to fetch
    // yet. Nothing: the seed is no longer wanted (the torrent is complete, paused or
    // removed) and ends for good.
    [[nodiscard]] virtual boost::asio::awaitable<std::optional<std::uint32_t>> next_piece() = 0;

    // The piece's bytes, exactly its length. The torrent checks them against the
    // piece's hash and stores them. An error (a hash mismatch, a write failure)
    // ends this run of the seed; the torrent has then released the reservation.
    [[nodiscard]] virtual boost::asio::awaitable<Status> piece_received(std::uint32_t piece, ByteBuffer bytes) = 0;

    // The seed could not fetch the reserved piece; the reservation is released.
    // The run ends with this error and the seed is started again later.
    virtual void piece_failed(std::uint32_t piece, const Error& error) = 0;
};

// A torrent's layout as a web seed needs it (fixed for the seed's life).
struct SeedLayout {
    std::vector<SeedFile> files;
    std::uint64_t piece_length = 0;
    std::uint32_t piece_count = 0;
};

// The web seeds named by a torrent's metainfo bytes (a magnet link names none), in
// order: one BEP 19 source per "url-list" URL,
// then one BEP 17 source per "httpseeds" URL, each with its label (the URL as
// listed) and its synthetic address. Nothing when neither key names a usable URL.
struct PlannedSeed {
    std::string label;
    SeedAddress address;
    std::shared_ptr<const WebSeedSource> source;
};
struct WebSeedPlan {
    SeedLayout layout;
    std::string torrent_name;
    bool multi_file = false;
    std::vector<PlannedSeed> seeds;
};
[[nodiscard]] std::optional<WebSeedPlan> plan_web_seeds(ByteView metainfo,
                                                        const swarmkeep_bencode::TorrentMetaV1Info& info,
                                                        std::string_view added_name,
                                                        const swarmkeep_bencode::Id20& info_hash,
                                                        const swarmkeep_http::HttpClient& client);

// Pauses between attempts: before retry n (1 or 2) of one fetch, retry_base × 2^n
// (500 ms, 1 s); before restart a (1 to 5) of a seed, restart_base × 2^min(a, 4)
// (4, 8, 16, 32, 32 s).
struct SeedTimings {
    std::chrono::milliseconds retry_base{250};
    std::chrono::milliseconds restart_base{2000};
};

inline constexpr std::uint32_t fetch_attempts = 3;
inline constexpr std::uint32_t restart_limit = 5;

// One stretch of a piece inside one file.
struct PieceSpan {
    std::size_t file = 0;      // index into the layout's files
    std::uint64_t offset = 0;  // inside the file
    std::uint64_t length = 0;
    bool padding = false;

    friend bool operator==(const PieceSpan&, const PieceSpan&) = default;
};

// The piece's length and the spans of the non-empty files it overlaps, in file
// order. Error: "engine asked for piece N, past the end of the torrent".
struct PieceExtent {
    std::uint64_t length = 0;
    std::vector<PieceSpan> spans;
};
[[nodiscard]] Result<PieceExtent> piece_extent(const SeedLayout& layout, std::uint32_t piece);

// Runs the fetch up to three times, pausing before the second and third attempt,
// and logs every failure ("web seed LABEL failed: ERROR attempt=N"). The first
// success, or the third error.
using FetchOperation = std::function<boost::asio::awaitable<Result<std::string>>()>;
[[nodiscard]] boost::asio::awaitable<Result<std::string>> with_retries(std::string label, FetchOperation fetch,
                                                                       SeedTimings timings = {});

// The whole piece from the source, retried per request, its length checked:
// "web seed returned N bytes for a M-byte piece I" (whole-piece sources),
// "assembled N bytes for a M-byte piece I" (span sources), or the fetch's error.
[[nodiscard]] boost::asio::awaitable<Result<ByteBuffer>> fetch_piece_bytes(std::shared_ptr<const WebSeedSource> source,
                                                                           const SeedLayout& layout,
                                                                           std::uint32_t piece,
                                                                           SeedTimings timings = {});

// One run: pieces from the host until it wants no more (success) or something
// fails (the error; a failed fetch is reported to the host first). The layout is
// borrowed until the await ends.
[[nodiscard]] boost::asio::awaitable<Status> serve_host(std::shared_ptr<const WebSeedSource> source,
                                                        const SeedLayout& layout, std::shared_ptr<WebSeedHost> host,
                                                        SeedTimings timings = {});

// The seed's whole life: runs, and after a failed run logs "web seed LABEL
// stopped: ERROR", pauses and runs again, up to five restarts, then logs at warning
// level "web seed LABEL gave up after 5 restarts". Ends when a run succeeds, or
// when the awaiting coroutine is cancelled. Nobody needs to wait for it: spawn it
// detached on the runtime.
[[nodiscard]] boost::asio::awaitable<void> run_web_seed(std::string label, SeedLayout layout,
                                                        std::shared_ptr<const WebSeedSource> source,
                                                        std::shared_ptr<WebSeedHost> host, SeedTimings timings = {});

// ---- web seeds as peers of the engine ---------------------------------------------

// What one seed needs for its whole life, fixed at set-up.
struct SeedPeer {
    std::string label;  // the URL as listed in the metainfo
    SeedLayout layout;
    swarmkeep_bencode::Id20 info_hash;
    std::shared_ptr<const WebSeedSource> source;
    SeedAddress address;
};

// One run of the seed server on its end of the pipe: writes its handshake (no
// extension bits) first, reads the engine's 68 bytes, sends a bitfield with every
// piece and an unchoke, then answers each Request with a Piece, fetching a piece
// once while the engine asks for its blocks one after another (one piece is
// cached). Other messages are ignored, Cancel included. Success when the engine
// closes its end. Errors: "reading handshake: ...", "engine sent something
// unreadable: ...", the piece fetch's errors, "engine asked for B..E of piece I,
// which is N bytes", an encoding failure, a write to a pipe the engine left.
[[nodiscard]] boost::asio::awaitable<Status> serve_engine(detail::PipeEnd end, SeedLayout layout,
                                                          swarmkeep_bencode::Id20 info_hash,
                                                          std::shared_ptr<const WebSeedSource> source,
                                                          SeedTimings timings = {});

// The seed's supervisor: each run makes a new pipe, starts the seed server on one
// end and hands the other to the engine through its incoming-connection check and
// the torrent's live state, as an accepted connection from the seed's address. A
// refused attach logs "web seed LABEL could not be attached: ERROR" and ends the
// seed for good; a run that the engine ends (it closed the pipe) ends it too; a run
// that fails logs "web seed LABEL stopped: ERROR" and is started again as
// run_web_seed above says, up to five restarts. Holds the engine only while it
// attaches, so a stopped engine ends its seeds. Spawn it detached on a strand.
[[nodiscard]] boost::asio::awaitable<void> run_web_seed(SeedPeer seed,
                                                        std::weak_ptr<swarmkeep::session::Session> engine,
                                                        SeedTimings timings = {});

// Which web seeds' servers answer, for the torrents' peer lists. A seed is a
// connected peer of the engine as soon as it is attached (its stream is a pipe
// the program serves itself), whether or not anything answers at its URL; it is
// one in truth only while its server answered its last request. Thread-safe.
class SeedBoard {
public:
    // One seed's mark, held by its source for the seed's whole life.
    struct Mark {
        swarmkeep_bencode::Id20 info_hash;
        std::string address;  // SeedAddress::to_string()
        std::atomic<bool> answered{false};
    };

    // The mark of a seed of the torrent at that address; it counts while it is held.
    [[nodiscard]] std::shared_ptr<Mark> enter(const swarmkeep_bencode::Id20& info_hash, const SeedAddress& address);
    // Whether the peer at `address` ("127.88.0.3:1") of the torrent is a web seed
    // whose server has not answered its last request (none yet, or a failure).
    [[nodiscard]] bool silent(const swarmkeep_bencode::Id20& info_hash, std::string_view address) const;
    // The addresses of the torrent's web seeds that are silent now, as `silent`
    // says of each; empty for a torrent without web seeds.
    [[nodiscard]] std::vector<std::string> silent_seeds(const swarmkeep_bencode::Id20& info_hash) const;

private:
    mutable std::mutex m_lock;
    mutable std::vector<std::weak_ptr<Mark>> m_marks;
};

// The seeds of a torrent the engine has just added, restored or resumed from these
// metainfo bytes: once the torrent is live (after its check, however long), one
// supervisor per "url-list" URL, then per "httpseeds" URL, each on its own strand
// of the executor, nobody waiting for them. None when the torrent is paused, fails
// or is removed before it goes live, when the metainfo names no usable URL or the
// torrent has no metadata. With a board, each seed marks there whether its server
// answers. Never fails.
void start_web_seeds(const std::shared_ptr<swarmkeep::session::Session>& engine,
                     const boost::asio::any_io_executor& executor, const swarmkeep::TorrentHandle& torrent,
                     ByteView metainfo, const swarmkeep_http::HttpClient& client,
                     const std::shared_ptr<SeedBoard>& board = nullptr, SeedTimings timings = {});

}  // namespace bittorrent::webseed
