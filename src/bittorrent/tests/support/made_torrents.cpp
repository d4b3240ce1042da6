// .torrent files made in memory.
#include "support/made_torrents.hpp"

#include <algorithm>

#include "swarmkeep/bencode/sha.hpp"

namespace fw_test {

namespace {

constexpr std::size_t k_piece = 16384;

std::string text(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// The pieces of the files' data laid end to end.
std::string pieces_of(const std::string& all) {
    std::string out;
    for (std::size_t at = 0; at < all.size(); at += k_piece) {
        swarmkeep_bencode::Sha1 sha;
        sha.update(swarmkeep_bencode::as_bytes(std::string_view(all).substr(at, k_piece)));
        out += swarmkeep_bencode::to_string(sha.finish().bytes());
    }
    return out;
}

std::vector<std::byte> wrapped(const std::string& info, const std::string& web_seed) {
    std::string out = "d4:info" + info;
    if (!web_seed.empty()) {
        out += "8:url-list" + text(web_seed);
    }
    out += "e";
    const auto* p = reinterpret_cast<const std::byte*>(out.data());
    return {p, p + out.size()};
}

}  // namespace

std::vector<std::byte> single_file_torrent(const std::string& name, const std::string& data,
                                           const std::string& web_seed) {
    const std::string info = "d6:lengthi" + std::to_string(data.size()) + "e4:name" + text(name) + "12:piece lengthi" +
                             std::to_string(k_piece) + "e6:pieces" + text(pieces_of(data)) + "e";
    return wrapped(info, web_seed);
}

std::vector<std::byte> folder_torrent(const std::string& name, const std::vector<MadeFile>& files,
                                      const std::string& web_seed) {
    std::string list;
    std::string all;
    for (const auto& f : files) {
        std::string path;
        for (std::size_t at = 0; at <= f.path.size();) {
            const std::size_t slash = std::min(f.path.find('/', at), f.path.size());
            path += text(f.path.substr(at, slash - at));
            at = slash + 1;
        }
        list += "d6:lengthi" + std::to_string(f.data.size()) + "e4:pathl" + path + "ee";
        all += f.data;
    }
    const std::string info = "d5:filesl" + list + "e4:name" + text(name) + "12:piece lengthi" +
                             std::to_string(k_piece) + "e6:pieces" + text(pieces_of(all)) + "e";
    return wrapped(info, web_seed);
}

}  // namespace fw_test
