// The facade's commands for callers that must never block a thread: the web
// server's handlers, whose threads and job pool serve every other client too.
// Each starts the same operation as the Session member of its name, runs it on
// the service's runtime to its end and resumes the caller on the caller's own
// executor once the engine has carried it out, holding no thread meanwhile.
// Cancelling the caller (a server that stops) ends only its wait, with
// boost::system::system_error (operation_aborted); the operation goes on.
//
// Called on any thread; what the operation does before it waits for the engine
// (the queue's or a re-add's bookkeeping) happens in the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bittorrent/session.hpp"

namespace bittorrent::session {

[[nodiscard]] boost::asio::awaitable<void> async_pause(Session& session, std::string info_hash);
[[nodiscard]] boost::asio::awaitable<void> async_resume(Session& session, std::string info_hash);
[[nodiscard]] boost::asio::awaitable<void> async_reannounce(Session& session, std::string info_hash);
[[nodiscard]] boost::asio::awaitable<void> async_remove_torrents(Session& session, std::vector<std::string> info_hashes,
                                                                 bool delete_files);
// Stored at once and handed to the engine once, as Session::set_file_priorities.
[[nodiscard]] boost::asio::awaitable<void> async_set_file_priorities(
    Session& session, std::string info_hash, std::vector<std::pair<std::size_t, std::int64_t>> priorities);
[[nodiscard]] boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> async_rename_folder(
    Session& session, std::string info_hash, std::string new_name);
// While a re-add (a move, a check, a tracker change) has the torrent out of the
// engine: true once it has ended and what was asked of the torrent before has had
// its turn. False at once when no re-add runs.
[[nodiscard]] boost::asio::awaitable<bool> async_readd_over(Session& session, std::string info_hash);

}  // namespace bittorrent::session
