// The record of an operation on one torrent that a crash must not cut short:
// taking a torrent out of the session and putting it back (a move, a new
// location, a recheck, new trackers) or removing it with its data. The session
// folder keeps one file per torrent while its operation runs (HASH.operation),
// written before the operation starts and removed when it has ended, so that a
// start after a crash can finish it, as a journal lets a database finish a
// transaction.
//
// The file is compact JSON: "kind" ("readd" or "removal"), "id", "info_hash",
// "from"; a removal that keeps the data adds "delete_files" (false); a re-add adds "operation", "to", "paused",
// "check_when_paused", "only_files" and "tracker_tiers". Folders are written as their bytes, percent-encoded, so that
// one that is not UTF-8 names the same place again.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/bencode/id.hpp"
#include "swarmkeep/torrent_id.hpp"

namespace swarmkeep::session_persistence {

struct OperationRecord {
    enum class Kind : unsigned char {
        readd,    // taken out of the session, to be put back
        removal,  // removed, with its files unless delete_files is off
    };
    Kind kind = Kind::readd;
    TorrentId id = 0;
    swarmkeep_bencode::Id20 info_hash;
    // The folder that directly held the torrent's files when the operation began.
    std::filesystem::path from;
    // A removal only: whether the torrent's files go too (a record without the
    // field, of an earlier version, is a removal with them).
    bool delete_files = true;

    // A re-add only: the caller's name of what it does between the two steps, and
    // how the torrent is put back.
    std::string operation;
    std::filesystem::path to;
    bool paused = false;
    bool check_when_paused = false;
    std::optional<std::vector<std::size_t>> only_files;
    std::optional<std::vector<std::vector<std::string>>> tracker_tiers;

    bool operator==(const OperationRecord&) const = default;
};

[[nodiscard]] std::string serialize_operation(const OperationRecord& record);

// Reads a record strictly; the error names what is wrong.
[[nodiscard]] base::Result<OperationRecord> parse_operation(std::string_view text);

}  // namespace swarmkeep::session_persistence
