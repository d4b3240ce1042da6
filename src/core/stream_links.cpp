// Stream-link tokens and the compatibility Web API's form fields.
#include "core/stream_links.hpp"

#include <utility>

#include <sodium.h>

#include "core/detail/database_text.hpp"

namespace core::stream_links {

namespace {

std::mutex g_slot_mutex;
std::shared_ptr<TokenStore> g_slot;  // guarded by g_slot_mutex

std::optional<std::string> random_token() {
    if (sodium_init() < 0) {
        return std::nullopt;
    }
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    static constexpr char hex[] = "0123456789abcdef";
    std::string token;
    token.reserve(64);
    for (const unsigned char b : bytes) {
        token.push_back(hex[b >> 4]);
        token.push_back(hex[b & 0x0f]);
    }
    return token;
}

}  // namespace

bool expired(std::chrono::steady_clock::time_point created, std::chrono::steady_clock::time_point now) {
    return std::chrono::floor<std::chrono::seconds>(now - created) >= token_lifetime;
}

bool expired(const TokenStore::Entry& entry, std::chrono::steady_clock::time_point now) {
    return expired(entry.created, now) || now - entry.minted >= token_absolute_lifetime;
}

void revoke_torrent(std::string_view info_hash) {
    const auto target = parse_target(info_hash, 0);
    if (!target) {
        return;
    }
    std::lock_guard slot_lock(g_slot_mutex);
    if (!g_slot) {
        return;
    }
    std::lock_guard store_lock(g_slot->mutex);
    std::erase_if(g_slot->tokens,
                  [&](const auto& entry) { return entry.second.target.info_hash == target->info_hash; });
}

void install_store(std::shared_ptr<TokenStore> store) {
    std::shared_ptr<TokenStore> previous;
    {
        std::lock_guard lock(g_slot_mutex);
        previous = std::exchange(g_slot, std::move(store));
    }
}

void clear_store() { install_store(nullptr); }

std::optional<std::string> mint_token(std::string_view info_hash, std::uint64_t file_index) {
    std::lock_guard slot_lock(g_slot_mutex);
    if (!g_slot) {
        return std::nullopt;
    }
    auto target = parse_target(info_hash, file_index);
    if (!target) {
        return std::nullopt;
    }
    auto token = random_token();
    if (!token) {
        return std::nullopt;
    }
    std::lock_guard store_lock(g_slot->mutex);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(g_slot->tokens, [&](const auto& entry) { return expired(entry.second, now); });
    g_slot->tokens.insert_or_assign(*token, TokenStore::Entry{std::move(*target), now, now});
    return token;
}

std::optional<StreamTarget> parse_target(std::string_view info_hash, std::uint64_t file_index) {
    const std::string_view trimmed = core::detail::trim_whitespace(info_hash);
    if (trimmed.size() != 40) {
        return std::nullopt;
    }
    std::string lower;
    lower.reserve(40);
    for (const char c : trimmed) {
        const char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (!((l >= '0' && l <= '9') || (l >= 'a' && l <= 'f'))) {
            return std::nullopt;
        }
        lower.push_back(l);
    }
    return StreamTarget{std::move(lower), file_index};
}

}  // namespace core::stream_links

namespace webui::qbt {

std::string form_field(const FormFields& fields, std::string_view name) {
    const auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
}

}  // namespace webui::qbt
