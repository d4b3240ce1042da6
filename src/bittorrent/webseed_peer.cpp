#include "bittorrent/webseed_peer.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/core.h>

#include "swarmkeep/base/log.hpp"
#include "swarmkeep/http/redact.hpp"

namespace bittorrent::webseed {

namespace log = swarmkeep::log;
using swarmkeep::base::fail;

namespace {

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

Result<PieceExtent> piece_extent(const SeedLayout& layout, std::uint32_t piece) {
    const std::uint64_t start = std::uint64_t{piece} * layout.piece_length;
    std::uint64_t total = 0;
    for (const SeedFile& f : layout.files) {
        total += f.length;
    }
    if (start >= total) {
        return fail(fmt::format("engine asked for piece {}, past the end of the torrent", piece));
    }
    PieceExtent extent;
    extent.length = std::min(layout.piece_length, total - start);
    const std::uint64_t end = start + extent.length;
    for (std::size_t i = 0; i < layout.files.size(); ++i) {
        const SeedFile& f = layout.files[i];
        const std::uint64_t file_end = f.offset + f.length;
        if (f.length == 0 || file_end <= start || f.offset >= end) {
            continue;
        }
        const std::uint64_t from = std::max(start, f.offset);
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
    plan.torrent_name = seed_torrent_name(info, added_name);
    plan.layout = SeedLayout{seed_files(info, plan.torrent_name), info.piece_length, info.piece_count()};
    plan.multi_file = is_multi_file(plan.layout.files, plan.torrent_name);
    for (const std::string& url : url_list) {
        plan.seeds.push_back(PlannedSeed{
            url, seed_address(plan.seeds.size()),
            std::make_shared<const HttpSource>(client, url, plan.torrent_name, plan.multi_file)});
    }
    for (const std::string& url : http_seeds) {
        plan.seeds.push_back(PlannedSeed{url, seed_address(plan.seeds.size()),
                                         std::make_shared<const HttpSeedSource>(client, url, info_hash)});
    }
    return plan;
}

boost::asio::awaitable<Result<std::string>> with_retries(std::string label, FetchOperation fetch,
                                                         SeedTimings timings) {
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
    co_return fail(std::move(*last));
}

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
            bytes.resize(bytes.size() + span.length, std::byte{0});
            continue;
        }
        SeedFile file = layout.files[span.file];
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
            host->piece_failed(*piece, bytes.error());
            co_return fail(std::move(bytes.error()));
        }
        auto stored = co_await host->piece_received(*piece, std::move(*bytes));
        if (!stored) {
            co_return stored;
        }
    }
}

boost::asio::awaitable<void> run_web_seed(std::string label, SeedLayout layout,
                                          std::shared_ptr<const WebSeedSource> source,
                                          std::shared_ptr<WebSeedHost> host, SeedTimings timings) {
    // The listed URL may carry a passkey; only its redacted form reaches the log.
    const std::string shown = swarmkeep_http::redact_url(label);
    try {
        for (std::uint32_t attempt = 0; attempt <= restart_limit; ++attempt) {
            if (attempt > 0) {
                co_await pause(timings.restart_base * (1 << std::min<std::uint32_t>(attempt, 4)));
                log::debug(log_target, "restarting web seed {} attempt={}", shown, attempt);
            }
            auto run = co_await serve_host(source, layout, host, timings);
            if (run) {
                co_return;
            }
            log::debug(log_target, "web seed {} stopped: {}", shown, run.error().chain());
        }
        log::warn(log_target, "web seed {} gave up after {} restarts", shown, restart_limit);
    } catch (const boost::system::system_error&) {
        // Cancelled while pausing: the torrent is going away, and so does the seed.
    }
}

}  // namespace bittorrent::webseed
