// The sealed database file, its key file and the conversions between forms.
#include "core/sealed.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "core/sealed_merge.hpp"
#include "platform/data_protection.hpp"
#include "swarmkeep/base/log.hpp"

namespace core::database {

namespace log = swarmkeep::log;

namespace {

static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == nonce_size);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == tag_size);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == std::tuple_size_v<Key>);

bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

const unsigned char* magic_bytes() { return reinterpret_cast<const unsigned char*>(sealed_magic.data()); }

const unsigned char* u8(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }

Status write_all(int fd, std::span<const std::byte> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(AppError::last_system());
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Makes a rename inside `folder` durable; a failure only weakens durability.
void sync_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Fills `head` from the start of the file as far as it goes; the bytes read (0
// when the file cannot be opened).
std::size_t read_head(const std::filesystem::path& path, std::span<std::byte> head) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    std::size_t got = 0;
    while (got < head.size()) {
        const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return got;
}

// An exclusive lock on the key file, which is never replaced while the
// database is sealed: the sealed file itself is, by every write. Without the
// lock (no key file, no locks on this file system) writing goes on unguarded.
class WriterLock {
public:
    explicit WriterLock(const std::filesystem::path& key_file)
        : m_fd(::open(key_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)) {
        if (m_fd >= 0) {
            while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;
    ~WriterLock() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }

private:
    int m_fd;
};

// The nonce of the sealed file on disk; none when it cannot be read or is not sealed.
std::optional<std::array<std::byte, nonce_size>> file_nonce(const std::filesystem::path& path) {
    std::array<std::byte, sealed_header_size> head{};
    if (read_head(path, head) != head.size() ||
        std::memcmp(head.data(), sealed_magic.data(), sealed_magic.size()) != 0) {
        return std::nullopt;
    }
    std::array<std::byte, nonce_size> nonce{};
    std::memcpy(nonce.data(), head.data() + sealed_magic.size(), nonce_size);
    return nonce;
}

// When another program has written the sealed file since this one last read or
// wrote it, its row changes are applied to the memory copy first, so that the
// coming write keeps them. A failure is logged; the write then goes on with
// this program's copy as before.
void take_in_outside_changes(Database& db) {
    SealedFile& sealed = *db.sealed;
    const auto current = file_nonce(sealed.path);
    if (!current || *current == sealed.nonce) {
        return;
    }
    auto taken = [&]() -> Status {
        auto file = read_file(sealed.path);
        if (!file) {
            return fail(AppError(fmt::format("reading {}", sealed.path.string()), std::move(file.error())));
        }
        auto theirs = unseal(sealed.key, *file);
        if (!theirs) {
            return fail(std::move(theirs.error()));
        }
        return take_in_changes(db.connection, sealed.base, *theirs);
    }();
    if (!taken) {
        log::warn(log_target, "could not take in the changes another program made to {}: {}", sealed.path.string(),
                  taken.error().chain());
        return;
    }
    log::debug(log_target, "took in the changes another program made to {}", sealed.path.string());
    // The changes just applied are part of this write.
    sealed.changed->store(false);
}

// Writes the image in the target form and reopens it in place of `db`; `db` is
// only replaced on success.
Status write_and_reopen(Database& db, const std::filesystem::path& path, std::span<const std::byte> image,
                        const std::optional<Key>& target) {
    if (target) {
        auto sealed = seal(*target, image);
        if (!sealed) {
            return fail(std::move(sealed.error()));
        }
        if (auto s = replace_file(path, *sealed); !s) {
            return s;
        }
        auto reopened = open_sealed_image(path, *target, image, *sealed);
        if (!reopened) {
            return fail(std::move(reopened.error()));
        }
        db = std::move(*reopened);
        return {};
    }
    if (auto s = replace_file(path, image); !s) {
        return s;
    }
    auto connection = sqlite::Connection::open(path);
    if (!connection) {
        return fail(std::move(connection.error()));
    }
    auto prepared = prepare_connection(std::move(*connection));
    if (!prepared) {
        return fail(std::move(prepared.error()));
    }
    Database reopened;
    reopened.connection = std::move(*prepared);
    db = std::move(reopened);
    return {};
}

}  // namespace

Result<Bytes> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail(AppError::last_system());
    }
    Bytes out;
    std::byte buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const AppError e = AppError::last_system();
            ::close(fd);
            return fail(e);
        }
        if (n == 0) {
            break;
        }
        out.insert(out.end(), buffer, buffer + n);
    }
    ::close(fd);
    return out;
}

bool has_sealed_magic(const std::filesystem::path& path) {
    std::array<std::byte, 8> head{};
    return read_head(path, head) == head.size() && std::memcmp(head.data(), sealed_magic.data(), head.size()) == 0;
}

Result<Key> random_key() {
    if (!sodium_ready()) {
        return fail("the random generator could not be started");
    }
    Key key;
    randombytes_buf(key.data(), key.size());
    return key;
}

Result<Bytes> seal(const Key& key, std::span<const std::byte> image) {
    if (!sodium_ready()) {
        return fail("the database could not be encrypted");
    }
    Bytes out(sealed_header_size + image.size() + tag_size);
    std::memcpy(out.data(), sealed_magic.data(), sealed_magic.size());
    auto* nonce = reinterpret_cast<unsigned char*>(out.data() + sealed_magic.size());
    randombytes_buf(nonce, nonce_size);
    unsigned long long written = 0;
    const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char*>(out.data() + sealed_header_size), &written, u8(image.data()), image.size(),
        magic_bytes(), sealed_magic.size(), nullptr, nonce, key.data());
    if (rc != 0 || written != image.size() + tag_size) {
        return fail("the database could not be encrypted");
    }
    return out;
}

Result<Bytes> unseal(const Key& key, std::span<const std::byte> file) {
    if (file.size() < sealed_header_size || std::memcmp(file.data(), sealed_magic.data(), sealed_magic.size()) != 0) {
        return fail("this is not a sealed Ferrowisp database");
    }
    const auto ciphertext = file.subspan(sealed_header_size);
    if (!sodium_ready() || ciphertext.size() < tag_size) {
        return fail("the database could not be read with this key");
    }
    Bytes image(ciphertext.size() - tag_size);
    unsigned long long length = 0;
    const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        reinterpret_cast<unsigned char*>(image.data()), &length, nullptr, u8(ciphertext.data()), ciphertext.size(),
        magic_bytes(), sealed_magic.size(), u8(file.data() + sealed_magic.size()), key.data());
    if (rc != 0) {
        return fail("the database could not be read with this key");
    }
    image.resize(static_cast<std::size_t>(length));
    return image;
}

Result<Bytes> dpapi_transform(std::span<const std::byte> bytes, Protection direction) {
    auto out =
        direction == Protection::protect ? platform::protect_for_user(bytes) : platform::unprotect_for_user(bytes);
    if (!out) {
        return fail(fmt::format("DPAPI {} failed: {}", direction == Protection::protect ? "protect" : "unprotect",
                                out.error().chain()));
    }
    return std::move(*out);
}

Result<std::optional<Key>> read_key_file(const std::filesystem::path& profile_folder) {
    const std::filesystem::path path = key_file_path(profile_folder);
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    if (ec) {
        return std::optional<Key>();
    }
    auto stored = read_file(path);
    if (!stored) {
        return fail(AppError(fmt::format("reading {}", path.string()), std::move(stored.error())));
    }
    auto key = [&]() -> Result<Key> {
        auto plain = dpapi_transform(*stored, Protection::unprotect);
        if (!plain) {
            return fail(std::move(plain.error()));
        }
        if (plain->size() != std::tuple_size_v<Key>) {
            return fail(fmt::format("stored key is {} bytes, expected 32", plain->size()));
        }
        Key k;
        std::memcpy(k.data(), plain->data(), k.size());
        sodium_memzero(plain->data(), plain->size());
        return k;
    }();
    sodium_memzero(stored->data(), stored->size());
    if (!key) {
        return fail(AppError(fmt::format("the key in {} could not be read. On Windows a key is bound to the account "
                                         "that created it, so a copied profile cannot be opened by another user.",
                                         path.string()),
                             std::move(key.error())));
    }
    return std::optional<Key>(*key);
}

Status write_key_file(const std::filesystem::path& profile_folder, const Key& key) {
    const std::filesystem::path path = key_file_path(profile_folder);
    std::error_code ec;
    std::filesystem::create_directories(profile_folder, ec);
    if (ec) {
        return fail(AppError::system(ec));
    }
    auto protected_key = dpapi_transform(std::as_bytes(std::span(key)), Protection::protect);
    if (!protected_key) {
        return fail(std::move(protected_key.error()));
    }
    auto written = platform::write_private_file(path, *protected_key);
    sodium_memzero(protected_key->data(), protected_key->size());
    if (!written) {
        return fail(AppError(fmt::format("writing {}", path.string()), std::move(written.error())));
    }
    return {};
}

Status remove_key_file(const std::filesystem::path& profile_folder) {
    const std::filesystem::path path = key_file_path(profile_folder);
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) {
        return fail(AppError(fmt::format("removing {}", path.string()), AppError::system(ec)));
    }
    return {};
}

Status replace_file(const std::filesystem::path& path, std::span<const std::byte> bytes) {
    std::filesystem::path temp = path;
    temp.replace_extension("new");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        return fail(AppError(fmt::format("creating {}", temp.string()), AppError::last_system()));
    }
    auto written = write_all(fd, bytes);
    if (written && ::fsync(fd) != 0) {
        written = fail(AppError::last_system());
    }
    if (::close(fd) != 0 && written) {
        written = fail(AppError::last_system());
    }
    if (!written) {
        return written;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        return fail(AppError(fmt::format("replacing {}", path.string()), AppError::last_system()));
    }
    sync_folder(path.parent_path());
    return {};
}

Result<Database> open_sealed_image(const std::filesystem::path& path, const Key& key, std::span<const std::byte> image,
                                   std::span<const std::byte> file) {
    auto changed = std::make_shared<std::atomic<bool>>(false);
    auto connection = sqlite::Connection::open_memory();
    if (!connection) {
        return fail(std::move(connection.error()));
    }
    if (auto loaded = connection->deserialize(image); !loaded) {
        return fail(AppError("the database could not be loaded", std::move(loaded.error())));
    }
    auto prepared = prepare_connection(std::move(*connection), changed);
    if (!prepared) {
        return fail(std::move(prepared.error()));
    }
    Database db;
    db.sealed = SealedFile{path, key, std::move(changed), Bytes(image.begin(), image.end()), {}};
    if (file.size() >= sealed_header_size) {
        std::memcpy(db.sealed->nonce.data(), file.data() + sealed_magic.size(), nonce_size);
    }
    db.connection = std::move(*prepared);
    return db;
}

Status flush_sealed(Database& db) {
    if (!db.sealed || !db.sealed->changed->exchange(false)) {
        return {};
    }
    auto written = [&]() -> Status {
        if (!db.connection.is_open()) {
            return fail("could not read the database out of memory");
        }
        // Writers of this file in other programs wait here, so that none of them
        // writes between this program's look at the file and its own write.
        const WriterLock lock(key_file_path(db.sealed->path.parent_path()));
        take_in_outside_changes(db);
        auto image = db.connection.serialize();
        if (!image) {
            return fail(AppError("could not read the database out of memory", std::move(image.error())));
        }
        const auto bytes = std::as_bytes(std::span(*image));
        auto sealed = seal(db.sealed->key, bytes);
        if (!sealed) {
            return fail(std::move(sealed.error()));
        }
        if (auto replaced = replace_file(db.sealed->path, *sealed); !replaced) {
            return replaced;
        }
        db.sealed->base.assign(bytes.begin(), bytes.end());
        std::memcpy(db.sealed->nonce.data(), sealed->data() + sealed_magic.size(), nonce_size);
        return {};
    }();
    if (!written) {
        db.sealed->changed->store(true);
    }
    return written;
}

Status rewrite(const DatabaseHandle& handle, const std::filesystem::path& path, const std::optional<Key>& target) {
    auto guard = handle.lock();
    Database& db = *guard;
    if (auto refused = detail::refusal(db)) {
        return fail(std::move(*refused));
    }
    if (auto flushed = flush_sealed(db); !flushed) {
        return flushed;
    }
    auto image = db.connection.serialize();
    if (!image) {
        return fail(AppError("could not read the database out", std::move(image.error())));
    }
    // The placeholder is opened before anything is taken apart, so that failing
    // here leaves the database as it was.
    auto placeholder = sqlite::Connection::open_memory();
    if (!placeholder) {
        return fail(std::move(placeholder.error()));
    }
    std::optional<Key> previous;
    if (db.sealed) {
        previous = db.sealed->key;
    }
    db.connection = std::move(*placeholder);
    db.sealed.reset();
    const auto bytes = std::as_bytes(std::span(*image));
    auto first = write_and_reopen(db, path, bytes, target);
    if (first) {
        return {};
    }
    if (auto back = write_and_reopen(db, path, bytes, previous); !back) {
        log::error(log_target, "the database could not be put back: {}", back.error().chain());
        // Writes into an empty placeholder would be lost: refuse them instead.
        db.connection = sqlite::Connection();
        db.unavailable = std::move(back.error());
    }
    return first;
}

Result<bool> set_encryption(const DatabaseHandle& handle, const std::filesystem::path& profile_folder, bool on) {
    if (is_sealed(handle) == on) {
        return false;
    }
    const std::filesystem::path path = database_path(profile_folder);
    if (on) {
        auto key = random_key();
        if (!key) {
            return fail(AppError("could not store the database key", std::move(key.error())));
        }
        if (auto stored = write_key_file(profile_folder, *key); !stored) {
            return fail(AppError("could not store the database key", std::move(stored.error())));
        }
        if (auto rewritten = rewrite(handle, path, *key); !rewritten) {
            // A file left sealed by a half-done switch can only be read with this key.
            if (!has_sealed_magic(path)) {
                (void)remove_key_file(profile_folder);
            }
            return fail(std::move(rewritten.error()));
        }
        return true;
    }
    if (auto rewritten = rewrite(handle, path, std::nullopt); !rewritten) {
        return fail(std::move(rewritten.error()));
    }
    if (auto removed = remove_key_file(profile_folder); !removed) {
        return fail(AppError("the database is decrypted but its key file remains", std::move(removed.error())));
    }
    return true;
}

ForeignProfileCopy::ForeignProfileCopy(std::filesystem::path folder, std::filesystem::path temp_folder,
                                       std::filesystem::path copy, bool sealed)
    : m_folder(std::move(folder)), m_temp_folder(std::move(temp_folder)), m_copy(std::move(copy)), m_sealed(sealed) {}

ForeignProfileCopy::ForeignProfileCopy(ForeignProfileCopy&& other) noexcept
    : m_folder(std::move(other.m_folder)),
      m_temp_folder(std::exchange(other.m_temp_folder, {})),
      m_copy(std::exchange(other.m_copy, {})),
      m_sealed(other.m_sealed) {}

ForeignProfileCopy& ForeignProfileCopy::operator=(ForeignProfileCopy&& other) noexcept {
    if (this != &other) {
        remove();
        m_folder = std::move(other.m_folder);
        m_temp_folder = std::exchange(other.m_temp_folder, {});
        m_copy = std::exchange(other.m_copy, {});
        m_sealed = other.m_sealed;
    }
    return *this;
}

ForeignProfileCopy::~ForeignProfileCopy() { remove(); }

void ForeignProfileCopy::remove() noexcept {
    std::error_code ec;
    if (!m_copy.empty()) {
        std::filesystem::remove(m_copy, ec);
    }
    if (!m_temp_folder.empty()) {
        std::filesystem::remove_all(m_temp_folder, ec);
    }
    m_copy.clear();
    m_temp_folder.clear();
}

Result<ForeignProfileCopy> open_foreign_profile(const std::filesystem::path& folder) {
    const std::filesystem::path other = database_path(folder);
    std::error_code ec;
    const std::filesystem::path temp_root = std::filesystem::temp_directory_path(ec);
    if (ec) {
        return fail(AppError::system(ec));
    }
    // A private folder with an unpredictable name: the copy holds the other
    // profile's settings in the clear.
    std::string pattern = (temp_root / "ferrowisp-portable-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return fail(AppError(fmt::format("creating {}", pattern), AppError::last_system()));
    }
    const std::filesystem::path temp_folder = pattern;
    const bool sealed = has_sealed_magic(other);
    ForeignProfileCopy copy(folder, temp_folder,
                            temp_folder / fmt::format("ferrowisp-portable-{}.sqlite", static_cast<long>(::getpid())),
                            sealed);
    if (sealed) {
        auto key = read_key_file(folder);
        if (!key) {
            return fail(std::move(key.error()));
        }
        if (!*key) {
            return fail("that profile is encrypted and its key file is missing");
        }
        auto file = read_file(other);
        if (!file) {
            return fail(AppError(fmt::format("reading {}", other.string()), std::move(file.error())));
        }
        auto image = unseal(**key, *file);
        if (!image) {
            return fail(std::move(image.error()));
        }
        if (auto written = platform::write_private_file(copy.path(), *image); !written) {
            return fail(AppError(fmt::format("writing {}", copy.path().string()), std::move(written.error())));
        }
        return copy;
    }
    auto connection = sqlite::Connection::open(other, sqlite::OpenMode::read_only);
    if (!connection) {
        return fail(AppError(fmt::format("opening {}", other.string()), std::move(connection.error())));
    }
    auto copied = [&]() -> Status {
        auto stmt = connection->prepare("VACUUM INTO ?1");
        if (!stmt) {
            return fail(std::move(stmt.error()));
        }
        if (auto bound = stmt->bind(1, copy.path().string()); !bound) {
            return bound;
        }
        return stmt->run();
    }();
    connection->close();
    if (!copied) {
        return fail(AppError(fmt::format("copying {}", other.string()), std::move(copied.error())));
    }
    return copy;
}

}  // namespace core::database
