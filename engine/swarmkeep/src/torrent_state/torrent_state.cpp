// The state names and the initializing state, whose check decides which pieces the
// files on disk already hold.
#include "torrent_state/torrent_state.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

#include <fmt/core.h>

#include "bitv.hpp"
#include "file_ops.hpp"
#include "parallel_check.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/base/overloaded.hpp"
#include "swarmkeep/base/quote.hpp"
#include "swarmkeep/session/readd.hpp"

namespace swarmkeep::torrent_state {

namespace {

constexpr std::string_view k_target = "swarmkeep::torrent_state::initializing";
constexpr std::size_t k_sample_size = 64;
constexpr std::size_t k_keep_floor = 50;

std::mt19937_64& rng() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return generator;
}

std::size_t bitfield_bytes(std::uint32_t pieces) { return (std::size_t{pieces} + 7) / 8; }

// Every file's first claimed piece, plus a few drawn at random from the rest.
Bitfield pieces_to_verify(const Bitfield& claimed, std::span<const FileInfo> files) {
    Bitfield pool = claimed;
    Bitfield verify(claimed.size());
    for (const FileInfo& f : files) {
        if (f.end_piece < f.first_piece || f.end_piece > claimed.size()) {
            continue;
        }
        for (std::size_t i = f.first_piece; i < f.end_piece; ++i) {
            if (claimed.get(i)) {
                verify.set(i, true);
                pool.set(i, false);
                break;
            }
        }
    }
    // One pass of reservoir sampling over the rest.
    std::vector<std::size_t> sample;
    sample.reserve(k_sample_size);
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < pool.size(); ++i) {
        if (!pool.get(i)) {
            continue;
        }
        ++seen;
        if (sample.size() < k_sample_size) {
            sample.push_back(i);
            continue;
        }
        std::uniform_int_distribution<std::uint64_t> draw(0, seen - 1);
        const std::uint64_t r = draw(rng());
        if (r < k_sample_size) {
            sample[r] = i;
        }
    }
    for (std::size_t j = 1; j <= sample.size(); ++j) {
        std::uniform_int_distribution<std::size_t> keep(0, std::min(j, k_keep_floor) - 1);
        if (keep(rng()) == 0) {
            verify.set(sample[j - 1], true);
        }
    }
    return verify;
}

// The bytes of the claimed pieces, spare bits after the last piece left out.
std::uint64_t claimed_bytes(const Bitfield& claimed, const Lengths& lengths) {
    const std::uint32_t last = lengths.last_piece_id();
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < claimed.size() && i <= last; ++i) {
        if (claimed.get(i)) {
            bytes += lengths.piece_size(static_cast<std::uint32_t>(i));
        }
    }
    return bytes;
}

// Blocking. Whether every verified piece matches its hash. The checked bytes
// reach the torrent's length and the verified ones the claimed pieces' bytes
// when all of them passed.
bool spot_check(const Bitfield& claimed, const file_ops::FileOps& ops, const TorrentMetadata& meta,
                std::atomic<std::uint64_t>& checked, std::atomic<std::uint64_t>& verified) {
    const Bitfield verify = pieces_to_verify(claimed, meta.files());
    const std::uint32_t last = meta.lengths().last_piece_id();
    const std::uint64_t total = meta.lengths().total_length();
    const std::uint64_t held = claimed_bytes(claimed, meta.lengths());
    // Spare bits after the last piece are never checked, so they do not count
    // towards the progress either: it reaches the total when every piece passed.
    std::uint64_t k = 0;
    for (std::size_t i = 0; i < verify.size() && i <= last; ++i) {
        k += verify.get(i) ? 1 : 0;
    }
    // n of the k pieces' share of the whole; all of it once all passed.
    const auto share = [k](std::uint64_t n, std::uint64_t whole) {
        const double part = std::floor(static_cast<double>(n) * (static_cast<double>(whole) / static_cast<double>(k)));
        return n == k ? whole : std::min(static_cast<std::uint64_t>(part), whole);
    };
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < verify.size() && i <= last; ++i) {
        if (!verify.get(i)) {
            continue;
        }
        const auto matches = ops.compare_hash(static_cast<std::uint32_t>(i));
        if (!matches || !*matches) {
            return false;
        }
        ++n;
        checked.store(share(n, total));
        verified.store(share(n, held));
    }
    return true;
}

// A duration in its debug form: the largest fitting unit of s, ms, µs and ns, with
// the fraction's trailing zeros dropped ("1.5s", "812.3µs", "40ns").
std::string duration_text(std::chrono::nanoseconds elapsed) {
    const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
    struct Unit {
        std::uint64_t size;
        int digits;
        const char* suffix;
    };
    static constexpr Unit k_units[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\xc2\xb5s"}};
    for (const Unit& unit : k_units) {
        if (ns >= unit.size) {
            std::string fraction = fmt::format("{:0{}}", ns % unit.size, unit.digits);
            while (!fraction.empty() && fraction.back() == '0') {
                fraction.pop_back();
            }
            return std::to_string(ns / unit.size) + (fraction.empty() ? "" : "." + fraction) + unit.suffix;
        }
    }
    return std::to_string(ns) + "ns";
}

// Blocking. Gives every selected, non-padding file its full length; never fails.
// Gives the files in [begin, end) their lengths.
void set_file_lengths(const InitializingState& state, std::size_t begin, std::size_t end) {
    const auto& files = state.metadata()->files();
    const auto& only = state.only_files();
    const auto& shared = *state.shared();
    for (std::size_t i = begin; i < end && i < files.size(); ++i) {
        if (only && std::find(only->begin(), only->end(), i) == only->end()) {
            continue;
        }
        const auto started = std::chrono::steady_clock::now();
        const FileInfo& f = files[i];
        if (f.padding()) {
            continue;
        }
        if (!give_file_length(state.storage(), i, f, shared)) {
            continue;
        }
        const auto took = std::chrono::steady_clock::now() - started;
        log::trace(k_target, "Set length for file {} to {} in {}",
                   base::debug_quoted(f.relative_filename.generic_string()), size_text(f.length),
                   duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(took)));
    }
}

// After a run that did not end cleanly the stored bits may lag behind the data:
// pieces verified since the last flush are on disk but not marked. Those of the
// files that exist are checked (the marked ones are not read again) and marked,
// so that none of them is fetched again. Returns the count found.
boost::asio::awaitable<base::Result<std::size_t>> check_unmarked(InitializingState& s, bitv::PieceBitfield& have) {
    const ManagedTorrentShared& shared = *s.shared();
    const TorrentMetadata& meta = *s.metadata();
    const std::uint32_t pieces = meta.lengths().total_pieces();
    const Bitfield marked = have.bits();
    s.checked_bytes_counter.store(0);
    s.verified_bytes_counter.store(claimed_bytes(marked, meta.lengths()));
    const file_ops::FileOps ops(meta.lengths(), meta.files(), s.storage(), meta.info().pieces,
                                shared.piece_hash_provider.get());
    auto bits = co_await file_ops::parallel_initial_check(
        ops, shared.spawner, file_ops::initial_check_jobs(shared.spawner), pieces, s.checked_bytes_counter,
        s.pause_requested, file_ops::k_check_slice_bytes, &s.verified_bytes_counter, &marked);
    if (!bits) {
        co_return std::unexpected(std::move(bits.error()));
    }
    std::size_t found = 0;
    for (std::uint32_t piece = 0; piece < pieces; ++piece) {
        if (bits->get(piece) && !marked.get(piece)) {
            have.bits_mut().set(piece, true);
            ++found;
        }
    }
    if (found > 0) {
        log::info(k_target, "found {} verified piece(s) on disk that the stored bitfield missed torrent={}", found,
                  shared.id);
        if (auto flushed = have.flush(); !flushed) {
            log::warn(k_target, "error flushing bitfield: {}", flushed.error().chain());
        }
    }
    co_return found;
}

// Files one worker gives their lengths to, at least: below twice this, one worker
// does them all.
constexpr std::size_t k_files_per_length_worker = 256;
constexpr std::size_t k_max_length_workers = 4;

// The workers of set_file_lengths_spread; runs on one strand with all of them.
boost::asio::awaitable<void> file_length_workers(const InitializingState& state,
                                                 const spawn_utils::BlockingRunner& runner, std::size_t workers) {
    auto strand = co_await boost::asio::this_coro::executor;
    const std::size_t files = state.metadata()->files().size();
    const auto stretch = [&state, files, workers](std::size_t w) {
        return [&state, begin = files * w / workers, end = files * (w + 1) / workers] {
            set_file_lengths(state, begin, end);
        };
    };
    using Op = decltype(boost::asio::co_spawn(strand, runner.run_blocking_limited(stretch(0)), boost::asio::deferred));
    std::vector<Op> ops;
    ops.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
        ops.push_back(boost::asio::co_spawn(strand, runner.run_blocking_limited(stretch(w)), boost::asio::deferred));
    }
    auto [order, failures] = co_await boost::asio::experimental::make_parallel_group(std::move(ops))
                                 .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
    (void)order;
    for (auto& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

// Every file's length, spread over a few workers of the blocking pool when there
// are many files: each new file is a create and a truncate in the kernel, and a
// torrent of thousands of small files otherwise waits for them one at a time
// before its first request. Each worker takes a stretch of files in torrent order,
// so that the files of one folder mostly stay with one worker.
boost::asio::awaitable<void> set_file_lengths_spread(const InitializingState& state,
                                                     const spawn_utils::BlockingRunner& runner) {
    const std::size_t files = state.metadata()->files().size();
    const std::size_t workers = std::clamp<std::size_t>(
        std::min(files / k_files_per_length_worker, file_ops::initial_check_jobs(runner)), 1, k_max_length_workers);
    if (workers == 1) {
        auto all = [&state, files] { set_file_lengths(state, 0, files); };
        co_await runner.run_blocking_limited(std::move(all));
        co_return;
    }
    // The group and its workers share one strand (see parallel_initial_check).
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    co_await boost::asio::co_spawn(strand, file_length_workers(state, runner, workers), boost::asio::use_awaitable);
}

}  // namespace

bool give_file_length(const storage::TorrentStorage& storage, std::size_t index, const FileInfo& file,
                      const ManagedTorrentShared& shared) {
    const auto path = base::debug_quoted(file.relative_filename.generic_string());
    const auto set = storage.ensure_file_length(index, file.length);
    if (!set) {
        log::warn(k_target, "Error setting length for file {} to {}: {} id={} info_hash={}", path, file.length,
                  set.error().chain(), shared.id, shared.info_hash.to_hex());
        return false;
    }
    if (*set > file.length) {
        log::warn(k_target,
                  "File {} is {} bytes, longer than the torrent's {}: its bytes past the torrent's end are kept "
                  "until the torrent completes the file id={} info_hash={}",
                  path, *set, file.length, shared.id, shared.info_hash.to_hex());
    }
    return true;
}

std::string_view state_name(const TorrentState& state) noexcept {
    return std::visit(swarmkeep::Overloaded{
                          [](const NoneState&) { return std::string_view("<invalid: none>"); },
                          [](const std::shared_ptr<InitializingState>&) { return std::string_view("initializing"); },
                          [](const PausedState&) { return std::string_view("paused"); },
                          [](const std::shared_ptr<live::LiveState>&) { return std::string_view("live"); },
                          [](const base::Error&) { return std::string_view("error"); }},
                      state);
}

std::string size_text(std::uint64_t bytes) {
    static constexpr const char* k_prefixes[] = {"Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
    if (bytes < 1024) {
        return std::to_string(bytes);
    }
    std::size_t power = 0;
    std::uint64_t unit = 1024;
    while (power + 1 < std::size(k_prefixes) && bytes / 1024 >= unit) {
        unit *= 1024;
        ++power;
    }
    return fmt::format("{:.1f}{}", static_cast<double>(bytes) / static_cast<double>(unit), k_prefixes[power]);
}

InitializingState::InitializingState(std::shared_ptr<const ManagedTorrentShared> shared,
                                     std::shared_ptr<const TorrentMetadata> metadata,
                                     std::unique_ptr<storage::TorrentStorage> storage,
                                     std::optional<std::vector<std::size_t>> only_files, bool previously_errored,
                                     bool defer_check)
    : m_only_files(std::move(only_files)),
      m_storage(std::move(storage)),
      m_shared(std::move(shared)),
      m_metadata(std::move(metadata)),
      m_previously_errored(previously_errored),
      m_defer_check(defer_check) {}

std::uint64_t InitializingState::checked_bytes() const noexcept {
    return std::min(checked_bytes_counter.load(), m_metadata->lengths().total_length());
}

std::uint64_t InitializingState::verified_bytes() const noexcept {
    return std::min(verified_bytes_counter.load(), m_metadata->lengths().total_length());
}

boost::asio::awaitable<base::Result<PausedState>> InitializingState::check(std::shared_ptr<InitializingState> self) {
    InitializingState& s = *self;
    const ManagedTorrentShared& shared = *s.m_shared;
    const TorrentMetadata& meta = *s.m_metadata;
    if (!s.m_defer_check && meta.piece_hashes_dropped()) {
        co_return base::fail("bug: a check without the piece hashes");
    }
    std::shared_ptr<bitv::BitfieldFactory> factory;
    {
        const auto session = shared.session.lock();
        if (!session) {
            co_return base::fail("session is dead");
        }
        factory = session->bitfield_factory;
    }
    if (!factory) {
        factory = std::make_shared<bitv::InMemoryBitfieldFactory>();
    }
    const TorrentIdOrHash key(shared.info_hash);
    const std::uint32_t pieces = meta.lengths().total_pieces();
    const std::size_t expected_bytes = bitfield_bytes(pieces);

    std::unique_ptr<bitv::PieceBitfield> candidate;
    if (s.m_previously_errored) {
        auto removed = co_await factory->remove_bitfield(key);
        if (!removed) {
            log::warn(k_target, "error clearing bitfield id={} info_hash={} error={}", shared.id,
                      shared.info_hash.to_hex(), removed.error().chain());
        }
    } else {
        auto opened = co_await factory->open_bitfield(key);
        if (!opened) {
            co_return base::fail(std::move(opened.error()).context("error loading have_pieces"));
        }
        candidate = std::move(*opened);
    }

    std::unique_ptr<bitv::PieceBitfield> have;
    // Whether the pieces came from the stored bitfield, as for every torrent of a
    // restart: its line is then a debug one, else a large collection writes one per
    // torrent at each start.
    bool from_store = false;
    if (s.m_defer_check) {
        if (candidate && candidate->as_bytes().size() == expected_bytes) {
            have = std::move(candidate);
            from_store = true;
        } else {
            have = std::make_unique<bitv::InMemoryBitfield>(Bitfield(expected_bytes * 8));
        }
    } else {
        if (candidate && candidate->as_bytes().size() != expected_bytes) {
            log::warn(k_target,
                      "the bitfield loaded isn't of correct length, ignoring it, will do full check actual={} "
                      "expected={}",
                      candidate->as_bytes().size(), expected_bytes);
            candidate.reset();
        }
        if (candidate) {
            const bitv::PieceBitfield& claimed = *candidate;
            auto spot = [&s, &meta, &claimed] {
                const file_ops::FileOps ops(meta.lengths(), meta.files(), *s.m_storage, meta.info().pieces,
                                            s.m_shared->piece_hash_provider.get());
                return spot_check(claimed.bits(), ops, meta, s.checked_bytes_counter, s.verified_bytes_counter);
            };
            const bool passed = co_await shared.spawner.run_blocking_limited(std::move(spot));
            if (passed) {
                have = std::move(candidate);
                from_store = true;
                if (factory->recheck_unmarked(key)) {
                    auto found = co_await check_unmarked(s, *have);
                    if (!found) {
                        co_return std::unexpected(std::move(found.error()));
                    }
                }
            } else {
                log::warn(k_target, "data corrupted, ignoring fastresume data id={} info_hash={}", shared.id,
                          shared.info_hash.to_hex());
                auto removed = co_await factory->remove_bitfield(key);
                if (!removed) {
                    log::warn(k_target, "error clearing bitfield: {} id={} info_hash={}", removed.error().chain(),
                              shared.id, shared.info_hash.to_hex());
                }
                s.checked_bytes_counter.store(0);
                s.verified_bytes_counter.store(0);
                candidate.reset();
            }
        }
        if (!have) {
            log::info(k_target, "Doing initial checksum validation, this might take a while...");
            // A run after a paused one starts over, so progress counts from zero again
            // rather than past the torrent's length.
            s.checked_bytes_counter.store(0);
            s.verified_bytes_counter.store(0);
            if (session::has_crash_seam()) {
                // A test's hold waits on a blocking thread, as the check's reads do.
                auto hold = [] { session::crash_seam("checking"); };
                co_await shared.spawner.spawn_blocking(std::move(hold));
            }
            const file_ops::FileOps ops(meta.lengths(), meta.files(), *s.m_storage, meta.info().pieces,
                                        s.m_shared->piece_hash_provider.get());
            auto bits = co_await file_ops::parallel_initial_check(
                ops, shared.spawner, file_ops::initial_check_jobs(shared.spawner), pieces, s.checked_bytes_counter,
                s.pause_requested, file_ops::k_check_slice_bytes, &s.verified_bytes_counter);
            if (!bits) {
                co_return base::fail(std::move(bits.error()));
            }
            Bitfield present = std::move(*bits);
            auto created = co_await factory->create_bitfield(key, std::move(present));
            if (!created) {
                co_return base::fail(std::move(created.error()).context("error storing initial check bitfield"));
            }
            have = std::move(*created);
        }
    }

    Bitfield selected = chunk_tracker::compute_selected_pieces(meta.lengths(), s.m_only_files, meta.files());
    auto tracker =
        chunk_tracker::ChunkTracker::create(std::move(have), std::move(selected), meta.lengths(), meta.files());
    if (!tracker) {
        co_return base::fail(std::move(tracker.error()).context("error creating chunk tracker"));
    }
    const auto counts = tracker->byte_counts();
    log::log(from_store ? log::Level::debug : log::Level::info, k_target,
             "Initial check results: have {}, needed {}, total selected {} torrent={}", size_text(counts.have_bytes),
             size_text(counts.needed_bytes), size_text(counts.selected_bytes), shared.id);

    if (!s.m_defer_check) {
        co_await set_file_lengths_spread(s, shared.spawner);
    }

    auto storage = s.m_storage->take();
    if (!storage) {
        co_return base::fail(std::move(storage.error()));
    }
    if (counts.needed_bytes == 0) {
        // What the check opened is closed again: a complete torrent may wait long
        // for its first peer, and after a restart that checked thousands of them
        // their files would otherwise fill the pool. A peer's first request reopens
        // a file. A torrent that still downloads keeps them for its writes.
        (*storage)->close_idle_files();
    }
    co_return PausedState{std::move(*tracker), s.m_shared,      s.m_metadata,
                          std::move(*storage), s.m_defer_check, s.streams};
}

}  // namespace swarmkeep::torrent_state
