#include "bittorrent/torrent_file_path.hpp"

namespace bittorrent {

namespace {

bool starts_with(swarmkeep_bencode::ByteView bytes, std::initializer_list<unsigned char> mark) noexcept {
    if (bytes.size() < mark.size()) {
        return false;
    }
    std::size_t i = 0;
    for (const unsigned char m : mark) {
        if (static_cast<unsigned char>(bytes[i++]) != m) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string decode_path_component(swarmkeep_bencode::ByteView component, text_encoding::Encoding declared) {
    using text_encoding::Encoding;
    if (component.size() >= 2) {
        if (starts_with(component, {0xEF, 0xBB, 0xBF})) {
            return text_encoding::decode(Encoding::utf8, component.subspan(3));
        }
        if (starts_with(component, {0xFF, 0xFE})) {
            return text_encoding::decode(Encoding::utf16le, component.subspan(2));
        }
        if (starts_with(component, {0xFE, 0xFF})) {
            return text_encoding::decode(Encoding::utf16be, component.subspan(2));
        }
    }
    return text_encoding::decode(declared, component);
}

std::string TorrentFilePath::text() const {
    if (const auto* components = std::get_if<Components>(&path); components != nullptr && !components->empty()) {
        std::string out;
        for (std::size_t i = 0; i < components->size(); ++i) {
            if (i != 0) {
                out.push_back('\\');
            }
            out += decode_path_component((*components)[i], encoding);
        }
        return out;
    }
    if (const auto* name = std::get_if<SingleName>(&path)) {
        return decode_path_component(*name, encoding);
    }
    return "torrent-content";
}

}  // namespace bittorrent
