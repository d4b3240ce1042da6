// Peer id conventions of common clients.
#include "detail/peer_id_text.hpp"

#include <cctype>
#include <string_view>
#include <utility>

namespace swarmkeep::detail {

namespace {

constexpr std::pair<std::string_view, std::string_view> k_clients[] = {
    {"A2", "aria2"},        {"AZ", "Vuze"},     {"BC", "BitComet"},   {"BT", "BitTorrent"}, {"DE", "Deluge"},
    {"FW", "Ferrowisp"},    {"KT", "KTorrent"}, {"LT", "libtorrent"}, {"lt", "rTorrent"},   {"qB", "qBittorrent"},
    {"TR", "Transmission"}, {"UT", "uTorrent"}, {"WW", "WebTorrent"}, {"rq", "rqbit"},
};

std::string client_name(std::string_view code) {
    for (const auto& [c, name] : k_clients) {
        if (c == code) {
            return std::string(name);
        }
    }
    return std::string(code);
}

bool printable(char c) { return std::isprint(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::string decode_peer_id(const std::array<std::byte, 20>& peer_id) {
    std::string text;
    for (std::byte b : peer_id) {
        text.push_back(static_cast<char>(b));
    }
    // "-XXabcd-": two letters of client code, four version characters.
    if (text[0] == '-' && text[7] == '-' && printable(text[1]) && printable(text[2])) {
        std::string out = client_name(text.substr(1, 2)) + " ";
        for (std::size_t i = 3; i < 7; ++i) {
            if (!printable(text[i])) {
                return out + "?";
            }
            if (i > 3) {
                out.push_back('.');
            }
            out.push_back(text[i]);
        }
        return out;
    }
    // aria2: "A2-" then the version with dashes, then random bytes.
    if (text.starts_with("A2-")) {
        std::string version;
        for (std::size_t i = 3;
             i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '-'); ++i) {
            version.push_back(text[i] == '-' ? '.' : text[i]);
        }
        while (!version.empty() && version.back() == '.') {
            version.pop_back();
        }
        return "aria2 " + version;
    }
    std::string prefix;
    for (char c : text) {
        if (!printable(c)) {
            break;
        }
        prefix.push_back(c);
    }
    return prefix.empty() ? std::string("unknown") : "unknown (" + prefix + ")";
}

}  // namespace swarmkeep::detail
