// The text of one file's path inside a torrent, as the file lists show it: each
// raw component decoded (a byte-order mark wins over the torrent's declared
// encoding) and the components joined with "\".
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "bittorrent/text_encoding.hpp"
#include "swarmkeep/bencode/bytes.hpp"

namespace bittorrent {

struct TorrentFilePath {
    using Components = std::vector<swarmkeep_bencode::ByteView>;  // a multi-file torrent's "path"
    using SingleName = swarmkeep_bencode::ByteView;               // a single-file torrent's "name"

    // The torrent's declared encoding (UTF-8 when it declares none).
    text_encoding::Encoding encoding = text_encoding::Encoding::utf8;
    std::variant<std::monostate, Components, SingleName> path;

    // The decoded text; "torrent-content" when there is neither components nor a name.
    [[nodiscard]] std::string text() const;
};

// One component: a leading EF BB BF, FF FE or FE FF selects UTF-8, UTF-16LE or
// UTF-16BE and is dropped; otherwise the declared encoding applies.
[[nodiscard]] std::string decode_path_component(swarmkeep_bencode::ByteView component,
                                                text_encoding::Encoding declared);

}  // namespace bittorrent
