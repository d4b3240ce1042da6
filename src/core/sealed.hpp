// The sealed form of the settings database: the file format ("FWSQLDB1", a
// random nonce, the XChaCha20-Poly1305 encryption of the database image), the
// key file beside it, the write-back after committed changes, the switch
// between plain and sealed, and a readable copy of another profile's database.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/database.hpp"

namespace core::database {

inline constexpr std::string_view sealed_magic = "FWSQLDB1";
inline constexpr std::size_t nonce_size = 24;
inline constexpr std::size_t tag_size = 16;
// Magic and nonce: a shorter file is never taken as sealed.
inline constexpr std::size_t sealed_header_size = 8 + nonce_size;

using Bytes = std::vector<std::byte>;

// Whether the file's first 8 bytes are the sealed magic; false on any read error.
bool has_sealed_magic(const std::filesystem::path& path);

// A new random key for a database to be sealed.
Result<Key> random_key();

// The sealed file bytes for a database image under `key`, with a fresh nonce.
Result<Bytes> seal(const Key& key, std::span<const std::byte> image);
// The database image out of sealed file bytes; fails when the magic, nonce,
// ciphertext or tag do not check out.
Result<Bytes> unseal(const Key& key, std::span<const std::byte> file);

// The key's user-bound form and back (the platform's data protection).
enum class Protection { protect, unprotect };
Result<Bytes> dpapi_transform(std::span<const std::byte> bytes, Protection direction);

// No key (no key file), the key, or an error.
Result<std::optional<Key>> read_key_file(const std::filesystem::path& profile_folder);
// Writes the key file owner-only, creating its folder when missing.
Status write_key_file(const std::filesystem::path& profile_folder, const Key& key);
// Success also when there was no key file.
Status remove_key_file(const std::filesystem::path& profile_folder);

// The whole file; errors are the system's.
Result<Bytes> read_file(const std::filesystem::path& path);

// Writes `bytes` to the database path through "<stem>.new" and a rename, so a
// failure leaves the database file as it was.
Status replace_file(const std::filesystem::path& path, std::span<const std::byte> bytes);

// A sealed database in memory, loaded from its decrypted image; `file` is the
// sealed file the image came from (its nonce tells later whether another
// program has written the file since), empty when unknown.
Result<Database> open_sealed_image(const std::filesystem::path& path, const Key& key, std::span<const std::byte> image,
                                   std::span<const std::byte> file = {});

// Switches the profile's database between plain (`on` false) and sealed (`on`
// true). True when the form changed, false when it already was the one asked
// for. A failed switch leaves the previous form in force.
Result<bool> set_encryption(const DatabaseHandle& handle, const std::filesystem::path& profile_folder, bool on);

// Writes the database at `path` in the target form (sealed with `target`, or
// plain) from its current image and reopens it, holding the lock throughout.
// On failure the previous form is written back; when even that fails the handle
// refuses every use until the next start.
Status rewrite(const DatabaseHandle& handle, const std::filesystem::path& path, const std::optional<Key>& target);

// A plain, readable copy of another profile's database in a private temporary
// folder; dropping it removes the copy and the folder.
class ForeignProfileCopy {
public:
    ForeignProfileCopy(std::filesystem::path folder, std::filesystem::path temp_folder, std::filesystem::path copy,
                       bool sealed = false);
    ForeignProfileCopy(ForeignProfileCopy&& other) noexcept;
    ForeignProfileCopy& operator=(ForeignProfileCopy&& other) noexcept;
    ForeignProfileCopy(const ForeignProfileCopy&) = delete;
    ForeignProfileCopy& operator=(const ForeignProfileCopy&) = delete;
    ~ForeignProfileCopy();

    // The other profile's folder.
    [[nodiscard]] const std::filesystem::path& folder() const noexcept { return m_folder; }
    // The temporary plain copy of its database.
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return m_copy; }
    // Whether the other profile keeps its database sealed.
    [[nodiscard]] bool sealed() const noexcept { return m_sealed; }

private:
    void remove() noexcept;
    std::filesystem::path m_folder;
    std::filesystem::path m_temp_folder;
    std::filesystem::path m_copy;
    bool m_sealed = false;
};

// Reads another profile's database (plain, read-only; or sealed, with that
// profile's key file) into a ForeignProfileCopy. The other profile is never written.
Result<ForeignProfileCopy> open_foreign_profile(const std::filesystem::path& folder);

}  // namespace core::database
