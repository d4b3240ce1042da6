#include "support/stored_torrents.hpp"

#include <fstream>

#include "support/programs.hpp"
#include "swarmkeep/base/quote.hpp"
#include "swarmkeep/bencode/sha.hpp"

namespace bittorrent::testing {

namespace {

constexpr std::size_t k_length = 16384;

void append(std::vector<std::byte>& out, std::string_view text) {
    for (const char c : text) {
        out.push_back(static_cast<std::byte>(c));
    }
}

void write_bytes(const std::filesystem::path& path, std::span<const std::byte> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

std::vector<StoredTorrent> write_stored_torrents(const std::filesystem::path& session_folder,
                                                 const std::filesystem::path& downloads, std::size_t count,
                                                 std::size_t unchecked, const std::vector<std::string>& trackers) {
    std::filesystem::create_directories(session_folder);
    std::filesystem::create_directories(downloads);
    std::vector<StoredTorrent> out;
    out.reserve(count);
    std::string index = "{\"torrents\":{";
    std::string tracker_list;
    for (const auto& url : trackers) {
        tracker_list += (tracker_list.empty() ? "" : ",") + swarmkeep::base::json_quoted(url);
    }
    for (std::size_t i = 0; i < count; ++i) {
        StoredTorrent t;
        const std::string name = "t" + std::to_string(i) + ".bin";
        t.data = downloads / name;
        const auto payload = write_random_file(t.data, k_length, 1000 + i);
        const auto piece = swarmkeep_bencode::sha1(payload);
        std::vector<std::byte> info;
        append(info, "d6:lengthi" + std::to_string(k_length) + "e4:name" + std::to_string(name.size()) + ":" + name +
                         "12:piece lengthi32768e6:pieces20:");
        info.insert(info.end(), piece.bytes().begin(), piece.bytes().end());
        append(info, "e");
        t.info_hash = swarmkeep_bencode::sha1(info).to_hex();
        append(t.metainfo, "d4:info");
        t.metainfo.insert(t.metainfo.end(), info.begin(), info.end());
        append(t.metainfo, "e");
        write_bytes(session_folder / (t.info_hash + ".torrent"), t.metainfo);
        if (i >= unchecked) {
            const std::byte one_piece{0x80};
            write_bytes(session_folder / (t.info_hash + ".bitv"), std::span(&one_piece, 1));
        }
        index += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":{\"info_hash\":\"" + t.info_hash +
                 "\",\"trackers\":[" + (i < unchecked ? tracker_list : std::string()) +
                 "],\"output_folder\":" + swarmkeep::base::json_quoted(downloads.string()) +
                 ",\"only_files\":null,\"is_paused\":false}";
        out.push_back(std::move(t));
    }
    index += "}}";
    std::ofstream(session_folder / "session.json", std::ios::trunc) << index;
    return out;
}

}  // namespace bittorrent::testing
