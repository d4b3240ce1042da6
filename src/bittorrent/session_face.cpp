// The service's facade: each operation goes to the service's own object, whose
// groups of operations live in their own files.
#include "bittorrent/session.hpp"

#include "bittorrent/detail/service.hpp"
#include "core/settings.hpp"

namespace bittorrent::session {

swarmkeep::base::Result<std::shared_ptr<Session>> Session::start(const core::Profile& profile,
                                                                 core::DatabaseHandle database,
                                                                 const core::Configuration& config) {
    auto service = Service::start(profile, std::move(database), config);
    if (!service) {
        return std::unexpected(std::move(service.error()));
    }
    return std::make_shared<Session>(std::move(*service));
}

Session::Session(std::shared_ptr<Service> service) noexcept : m_service(std::move(service)) {}

Session::~Session() = default;

swarmkeep::runtime::Runtime& Session::runtime() const noexcept { return m_service->runtime(); }

EventReceiver Session::subscribe(std::size_t bound) { return m_service->subscribe(bound); }

void Session::save_running_state() { m_service->save_running_state(); }

bool Session::add_torrent(TorrentSource source, AddTorrentOptions options) {
    return m_service->add_torrent(std::move(source), std::move(options));
}

namespace {

StoredAdd stored_add(AddAnswer answer) {
    switch (answer.kind) {
    case AddAnswer::Kind::failed:
        return StoredAdd{.outcome = StoredAdd::Outcome::refused,
                         .info_hash = {},
                         .error = std::move(answer.error),
                         .reported = answer.reported};
    case AddAnswer::Kind::already_present:
        return StoredAdd{
            .outcome = StoredAdd::Outcome::already_present, .info_hash = std::move(answer.info_hash), .error = {}};
    case AddAnswer::Kind::added:
        break;
    }
    if (!answer.record_error.empty()) {
        return StoredAdd{.outcome = StoredAdd::Outcome::refused,
                         .info_hash = std::move(answer.info_hash),
                         .error = std::move(answer.record_error)};
    }
    return StoredAdd{.outcome = StoredAdd::Outcome::stored, .info_hash = std::move(answer.info_hash), .error = {}};
}

}  // namespace

void Session::add_torrent_stored(TorrentSource source, AddTorrentOptions options,
                                 std::function<void(StoredAdd)> stored) {
    m_service->add_torrent_stored(
        std::move(source), std::move(options),
        [stored = std::move(stored)](AddAnswer answer) { stored(stored_add(std::move(answer))); });
}

void Session::create_torrent_file(const torrent_create::TorrentCreateOptions& request, std::filesystem::path output,
                                  std::function<void(CreateTorrentOutcome)> done) {
    m_service->create_torrent_file(request, std::move(output), std::move(done));
}

swarmkeep::runtime::CancellationToken Session::fetch_magnet_metadata(const std::string& text,
                                                                     std::shared_ptr<MagnetMetadataResults> results) {
    return m_service->fetch_magnet_metadata(text, std::move(results));
}

void Session::start_pending_magnet(const std::string& info_hash) { m_service->start_pending_magnet(info_hash); }

std::map<std::int32_t, std::string> Session::labels() const { return m_service->labels(); }

std::optional<std::int32_t> Session::label_id_by_name(std::string_view name) const {
    return m_service->label_id_by_name(name);
}

std::vector<TorrentSummary> Session::torrents(const std::map<std::int32_t, std::string>& labels) const {
    return m_service->torrents(labels);
}

TorrentList Session::shared_torrents(const std::map<std::int32_t, std::string>& labels) const {
    return m_service->shared_torrents(labels);
}

std::optional<TorrentSummary> Session::torrent(std::string_view info_hash) const {
    return m_service->torrent(info_hash);
}

bool Session::contains(std::string_view info_hash) const { return m_service->contains(info_hash); }

ImportOutcome Session::import_from_client(migrate::MigrationSource source, const std::filesystem::path& location,
                                          bool purge, bool copy_settings,
                                          const std::shared_ptr<std::atomic<bool>>& cancel,
                                          const ImportProgressSink& progress) {
    static const std::atomic<bool> never(false);
    return m_service->import_from_client(source, location, purge, copy_settings, cancel ? *cancel : never, progress);
}

EngineStats Session::engine_stats() const { return m_service->engine_stats(); }

void Session::pause(const std::string& info_hash) { m_service->pause(info_hash); }

void Session::resume(const std::string& info_hash) { m_service->resume(info_hash); }

void Session::resume(const std::vector<std::string>& info_hashes) { m_service->resume_torrents(info_hashes); }

void Session::pause(const std::vector<std::string>& info_hashes) { m_service->pause_torrents(info_hashes); }

void Session::reannounce(const std::string& info_hash) { m_service->reannounce(info_hash); }

void Session::recheck(const std::string& info_hash) { m_service->recheck(info_hash); }

void Session::remove_torrents(const std::vector<std::string>& info_hashes, bool delete_files) {
    m_service->remove_torrents(info_hashes, delete_files);
}

void Session::remove_torrent(const std::string& info_hash, bool delete_files) {
    m_service->remove_torrent(info_hash, delete_files);
}

void Session::queue_move(const std::string& info_hash, QueueMove move) { m_service->queue_move(info_hash, move); }
void Session::queue_move(const std::vector<std::string>& info_hashes, QueueMove move) {
    m_service->queue_move(info_hashes, move);
}

void Session::enforce_queue_limits(const std::vector<TorrentSummary>& summaries, std::int64_t active_limit,
                                   std::int64_t active_downloads, std::int64_t active_seeds) {
    m_service->enforce_queue_limits(summaries, active_limit, active_downloads, active_seeds);
}

void Session::enforce_queue_limits(const TorrentList& rows, std::int64_t active_limit, std::int64_t active_downloads,
                                   std::int64_t active_seeds) {
    m_service->enforce_queue_limits(rows, active_limit, active_downloads, active_seeds);
}

void Session::enforce_queue_limits(std::int64_t active_limit, std::int64_t active_downloads,
                                   std::int64_t active_seeds) {
    m_service->enforce_queue_limits(active_limit, active_downloads, active_seeds);
}

void Session::start_queue_pass(std::int64_t active_limit, std::int64_t active_downloads, std::int64_t active_seeds) {
    m_service->start_queue_pass(active_limit, active_downloads, active_seeds);
}

void Session::apply_settings(const std::filesystem::path& profile_folder, const core::Configuration& config) {
    m_service->apply_settings(profile_folder, config);
}

TrackerList Session::trackers(std::string_view info_hash) const { return m_service->trackers(info_hash); }

TrackerList Session::live_trackers(std::string_view info_hash) const { return m_service->live_trackers(info_hash); }

std::vector<TrackerRow> Session::tracker_rows(std::string_view info_hash, const i18n::Translations& tr) const {
    return m_service->tracker_rows(info_hash, tr);
}

bool Session::add_tracker(std::string_view info_hash, std::string_view url, std::size_t tier) {
    return m_service->add_tracker(info_hash, url, tier);
}

bool Session::edit_tracker(std::string_view info_hash, std::string_view old_url, std::string_view new_url) {
    return m_service->edit_tracker(info_hash, old_url, new_url);
}

void Session::remove_tracker(std::string_view info_hash, std::string_view url) {
    m_service->remove_tracker(info_hash, url);
}

bool Session::add_trackers(std::string_view info_hash, const std::vector<std::string>& urls) {
    return m_service->add_trackers(info_hash, urls);
}

void Session::remove_trackers(std::string_view info_hash, const std::vector<std::string>& urls) {
    m_service->remove_trackers(info_hash, urls);
}

void Session::update_trackers(std::string_view info_hash) { m_service->update_trackers(info_hash); }

void Session::set_file_priority(std::string_view info_hash, std::size_t file_index, std::int64_t priority) {
    m_service->set_file_priority(info_hash, file_index, priority);
}

void Session::set_file_priorities(std::string_view info_hash,
                                  std::vector<std::pair<std::size_t, std::int64_t>> priorities) {
    m_service->set_file_priorities(info_hash, std::move(priorities));
}

swarmkeep::base::Status Session::set_ratio_limit(std::string_view info_hash, std::optional<double> ratio) {
    return m_service->set_ratio_limit(info_hash, ratio);
}

swarmkeep::base::Status Session::set_seed_time_limit(std::string_view info_hash, std::optional<std::int64_t> minutes) {
    return m_service->set_seed_time_limit(info_hash, minutes);
}

swarmkeep::base::Status Session::set_label(std::string_view info_hash, std::optional<std::int32_t> label_id) {
    return m_service->set_label(info_hash, label_id);
}

swarmkeep::base::Status Session::set_display_name(std::string_view info_hash, std::string_view text) {
    return m_service->set_display_name(info_hash, text);
}

void Session::move_storage(std::string_view info_hash, const std::string& target) {
    m_service->move_storage(info_hash, target);
}

std::optional<std::string> Session::move_refusal(std::string_view info_hash, const std::string& target) const {
    return m_service->move_refusal(info_hash, target);
}

void Session::set_location(std::string_view info_hash, std::string_view folder) {
    m_service->set_location(info_hash, folder);
}

std::optional<std::filesystem::path> Session::own_folder(std::string_view info_hash) const {
    return m_service->own_folder(info_hash);
}

std::expected<std::filesystem::path, std::string> Session::rename_folder(std::string_view info_hash,
                                                                         std::string_view new_name) {
    return m_service->rename_folder(info_hash, new_name);
}

std::vector<FileSummary> Session::files(std::string_view info_hash) const { return m_service->files(info_hash); }

std::vector<FileSummary> Session::files(std::string_view info_hash, bool show_padding) const {
    return m_service->files(info_hash, show_padding);
}

std::optional<std::filesystem::path> Session::file_path(std::string_view info_hash, std::size_t index) const {
    return m_service->file_path(info_hash, index);
}

std::vector<PeerSummary> Session::peers(std::string_view info_hash) const { return m_service->peers(info_hash); }

PieceMap Session::piece_map(std::string_view info_hash, std::uint64_t cells) const {
    return m_service->piece_map(info_hash, cells);
}

std::optional<StreamedFile> Session::open_file_stream(
    std::string_view info_hash, std::size_t file_index,
    std::optional<std::pair<std::uint64_t, std::uint64_t>> range) const {
    return m_service->open_file_stream(info_hash, file_index, range);
}

bool Session::check_bound_interface(const core::Configuration& config) {
    return m_service->check_bound_interface(config);
}

bool Session::start_housekeeping(const core::Configuration& config, std::chrono::milliseconds interval) {
    return m_service->start_housekeeping(config, interval);
}

void enforce_configured_queue_limits(Session& service, const std::vector<TorrentSummary>& summaries,
                                     const core::Configuration& config) {
    namespace lt = core::settings::libtorrent;
    service.enforce_queue_limits(summaries, lt::active_limit.get(config), lt::active_downloads.get(config),
                                 lt::active_seeds.get(config));
}

void enforce_configured_queue_limits(Session& service, const TorrentList& rows, const core::Configuration& config) {
    namespace lt = core::settings::libtorrent;
    service.enforce_queue_limits(rows, lt::active_limit.get(config), lt::active_downloads.get(config),
                                 lt::active_seeds.get(config));
}

void enforce_configured_queue_limits(Session& service, const core::Configuration& config) {
    namespace lt = core::settings::libtorrent;
    service.enforce_queue_limits(lt::active_limit.get(config), lt::active_downloads.get(config),
                                 lt::active_seeds.get(config));
}

}  // namespace bittorrent::session
