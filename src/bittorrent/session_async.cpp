// The awaited commands: each service coroutine run to its end on the runtime.
#include "bittorrent/session_async.hpp"

#include <memory>
#include <optional>

#include "bittorrent/detail/service.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "swarmkeep/runtime/semaphore.hpp"
#include "swarmkeep/runtime/spawn.hpp"

namespace bittorrent::session {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> on_runtime(Service& service, std::string name, asio::awaitable<void> operation) {
    return swarmkeep::runtime::run_to_end(service.runtime().executor(), log_target, std::move(name),
                                          std::move(operation));
}

}  // namespace

asio::awaitable<void> async_pause(Session& session, std::string info_hash) {
    Service& service = *session.service();
    return on_runtime(service, "pause", service.async_pause(std::move(info_hash)));
}

asio::awaitable<void> async_resume(Session& session, std::string info_hash) {
    Service& service = *session.service();
    return on_runtime(service, "resume", service.async_resume(std::move(info_hash)));
}

asio::awaitable<void> async_reannounce(Session& session, std::string info_hash) {
    Service& service = *session.service();
    return on_runtime(service, "reannounce", service.async_reannounce(std::move(info_hash)));
}

asio::awaitable<void> async_remove_torrents(Session& session, std::vector<std::string> info_hashes, bool delete_files) {
    Service& service = *session.service();
    return on_runtime(service, "remove_torrents", service.async_remove_torrents(std::move(info_hashes), delete_files));
}

asio::awaitable<void> async_set_file_priorities(Session& session, std::string info_hash,
                                                std::vector<std::pair<std::size_t, std::int64_t>> priorities) {
    Service& service = *session.service();
    return on_runtime(service, "set_file_priorities",
                      service.async_set_file_priorities(std::move(info_hash), std::move(priorities)));
}

asio::awaitable<std::expected<std::filesystem::path, std::string>> async_rename_folder(Session& session,
                                                                                       std::string info_hash,
                                                                                       std::string new_name) {
    using Out = std::expected<std::filesystem::path, std::string>;
    Service& service = *session.service();
    // The answer comes back through a slot of its own: the task run to its end has none.
    auto slot = std::make_shared<std::optional<Out>>();
    auto into_slot = [](std::shared_ptr<std::optional<Out>> out, asio::awaitable<Out> work) -> asio::awaitable<void> {
        *out = co_await std::move(work);
    }(slot, service.async_rename_folder(std::move(info_hash), std::move(new_name)));
    auto waited = on_runtime(service, "rename_folder", std::move(into_slot));
    return [](std::shared_ptr<std::optional<Out>> out, asio::awaitable<void> wait) -> asio::awaitable<Out> {
        co_await std::move(wait);
        co_return std::move(**out);
    }(std::move(slot), std::move(waited));
}

asio::awaitable<bool> async_readd_over(Session& session, std::string info_hash) {
    Service& service = *session.service();
    auto end = service.readd_end(info_hash);
    if (!end) {
        return []() -> asio::awaitable<bool> { co_return false; }();
    }
    auto wait = [](std::shared_ptr<swarmkeep::runtime::AsyncSemaphore> permit) -> asio::awaitable<void> {
        co_await permit->acquire();
    }(std::move(end));
    auto waited = on_runtime(service, "readd_over", std::move(wait));
    return [](asio::awaitable<void> over) -> asio::awaitable<bool> {
        co_await std::move(over);
        co_return true;
    }(std::move(waited));
}

}  // namespace bittorrent::session
