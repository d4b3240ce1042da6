// Short-lived tokens that let a media player stream one file of one torrent
// through the web interface without logging in, the process-wide slot through
// which code outside the web server reaches the server's token store, and the
// form-field lookup of the compatibility Web API.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace core::stream_links {

// A version-1 info hash (40 lower-case hexadecimal characters) and a file index.
struct StreamTarget {
    std::string info_hash;
    std::uint64_t file_index = 0;

    friend bool operator==(const StreamTarget&, const StreamTarget&) = default;
};

// Tokens expire once they are this old (in whole seconds).
inline constexpr std::chrono::seconds token_lifetime{1800};
// However often it is used, a token ends this long after it was minted: long
// enough for the longest film, short enough that a leaked link dies.
inline constexpr std::chrono::hours token_absolute_lifetime{24};

// The web server's store: token text (64 lower-case hexadecimal characters) to
// its target, creation time and minting time. The server renews a token it
// accepts (its creation time becomes now); the minting time stays.
struct TokenStore {
    struct Entry {
        StreamTarget target;
        std::chrono::steady_clock::time_point created;
        std::chrono::steady_clock::time_point minted;
    };
    std::mutex mutex;
    std::unordered_map<std::string, Entry> tokens;
};

// Whether an entry created at `created` has expired at `now`.
bool expired(std::chrono::steady_clock::time_point created, std::chrono::steady_clock::time_point now);
// Whether the entry has expired at `now`: idle too long, or minted
// token_absolute_lifetime ago or more.
bool expired(const TokenStore::Entry& entry, std::chrono::steady_clock::time_point now);

// Drops every token of the torrent from the installed store (nothing when no web
// server runs): a token ends with its torrent, so that a removed torrent's link
// does not play again when the same torrent is added later. `info_hash` as
// parse_target takes it.
void revoke_torrent(std::string_view info_hash);

// Puts the running web server's store in the slot (releasing what it held).
void install_store(std::shared_ptr<TokenStore> store);
// Empties the slot; called when the web server stops.
void clear_store();

// A new token for the file, or none when no web server runs or the hash is not
// a 40-digit hexadecimal text. Expired tokens are purged first.
std::optional<std::string> mint_token(std::string_view info_hash, std::uint64_t file_index);

// The target for a hash text (blanks around it and upper case allowed), or none.
std::optional<StreamTarget> parse_target(std::string_view info_hash, std::uint64_t file_index);

}  // namespace core::stream_links

namespace webui::qbt {

// The parsed fields of one compatibility Web API request.
using FormFields = std::map<std::string, std::string, std::less<>>;

// The field's text, or the empty text when the form has no such field.
std::string form_field(const FormFields& fields, std::string_view name);

}  // namespace webui::qbt
