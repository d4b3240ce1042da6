// A small multi-file torrent made with the bencode writer over random data, its
// data written to disk on request, and a bitfield store that keeps what the checks
// store in memory and counts the calls.
//
// Pieces of 16384 bytes over 101000 bytes (7 pieces, the last of 2696):
//   0 a.bin          [0, 20000)        pieces 0-1
//   1 sub/c.bin      [20000, 70000)    pieces 1-4
//   2 .pad/1000      [70000, 71000)    padding, piece 4
//   3 sub/deep/d.bin [71000, 101000)   pieces 4-6
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bitv.hpp"
#include "bitv_factory.hpp"
#include "chunk_tracker.hpp"
#include "storage/filesystem/fs.hpp"
#include "support/storage_fixtures.hpp"
#include "swarmkeep/bencode/bencode_value.hpp"
#include "swarmkeep/bencode/sha.hpp"
#include "torrent_shared.hpp"
#include "torrent_state/torrent_state.hpp"

namespace torrent_test {

inline constexpr std::uint32_t k_piece = 16384;
inline constexpr std::uint64_t k_total = 101000;
inline constexpr std::uint32_t k_pieces = 7;

inline std::vector<std::size_t> set_bits(const swarmkeep::Bitfield& b) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (b.get(i)) {
            out.push_back(i);
        }
    }
    return out;
}

inline swarmkeep::Bitfield bits_of(std::initializer_list<std::size_t> pieces, std::size_t size = 8) {
    swarmkeep::Bitfield b(size);
    for (const std::size_t p : pieces) {
        b.set(p, true);
    }
    return b;
}

// Keeps stored bitfields by info hash; create() stores a copy and hands back an
// in-memory object.
class MemoryBitfieldStore final : public swarmkeep::bitv::BitfieldFactory {
public:
    boost::asio::awaitable<swarmkeep::base::Result<std::unique_ptr<swarmkeep::bitv::PieceBitfield>>> open_bitfield(
        swarmkeep::TorrentIdOrHash id) override {
        ++opened;
        if (fail_open) {
            co_return swarmkeep::base::fail("disk on fire");
        }
        const auto it = stored.find(key(id));
        if (it == stored.end()) {
            co_return std::unique_ptr<swarmkeep::bitv::PieceBitfield>();
        }
        co_return std::make_unique<swarmkeep::bitv::InMemoryBitfield>(it->second);
    }
    boost::asio::awaitable<swarmkeep::base::Status> remove_bitfield(swarmkeep::TorrentIdOrHash id) override {
        ++removed;
        stored.erase(key(id));
        co_return swarmkeep::base::Status{};
    }
    boost::asio::awaitable<swarmkeep::base::Result<std::unique_ptr<swarmkeep::bitv::PieceBitfield>>> create_bitfield(
        swarmkeep::TorrentIdOrHash id, swarmkeep::Bitfield bits) override {
        ++created;
        stored.insert_or_assign(key(id), bits);
        co_return std::make_unique<swarmkeep::bitv::InMemoryBitfield>(std::move(bits));
    }

    static std::string key(const swarmkeep::TorrentIdOrHash& id) { return id.info_hash()->to_hex(); }

    std::map<std::string, swarmkeep::Bitfield> stored;
    bool fail_open = false;
    int opened = 0;
    int removed = 0;
    int created = 0;
};

class TorrentFixture {
public:
    TorrentFixture() {
        using BV = swarmkeep_bencode::BencodeValue;
        contents = {storage_test::random_bytes(20000, 21),
                    storage_test::random_bytes(50000, 22),
                    {},
                    storage_test::random_bytes(30000, 23)};
        std::vector<std::byte> stream;
        stream.insert(stream.end(), contents[0].begin(), contents[0].end());
        stream.insert(stream.end(), contents[1].begin(), contents[1].end());
        stream.insert(stream.end(), 1000, std::byte{0});
        stream.insert(stream.end(), contents[3].begin(), contents[3].end());

        std::string table;
        for (std::size_t off = 0; off < stream.size(); off += k_piece) {
            const std::size_t n = std::min<std::size_t>(k_piece, stream.size() - off);
            table += swarmkeep_bencode::as_text(
                swarmkeep_bencode::sha1(swarmkeep_bencode::ByteView(stream).subspan(off, n)).bytes());
        }
        const auto file = [](std::int64_t length, BV::List path, bool padding = false) {
            BV::Dict f{{"length", length}, {"path", std::move(path)}};
            if (padding) {
                f.emplace_back("attr", "p");
            }
            return BV(std::move(f));
        };
        const BV info =
            BV::Dict{{"name", "set"},
                     {"piece length", static_cast<std::int64_t>(k_piece)},
                     {"files", BV::List{file(20000, {"a.bin"}), file(50000, {"sub", "c.bin"}),
                                        file(1000, {".pad", "1000"}, true), file(30000, {"sub", "deep", "d.bin"})}},
                     {"pieces", table}};
        metadata = swarmkeep::TorrentMetadata::create(info.encode().value(), {}).value();
        link = std::make_shared<swarmkeep::SessionLink>();
        link->bitfield_factory = store;
        auto s = std::make_shared<swarmkeep::ManagedTorrentShared>();
        s->id = 7;
        s->info_hash = swarmkeep_bencode::sha1(metadata->info_bytes());
        s->output_folder = out();
        s->storage_factory = std::make_shared<swarmkeep::storage::filesystem::FilesystemStorageFactory>();
        s->session = link;
        shared = s;
    }

    [[nodiscard]] std::filesystem::path out() const { return dir.path() / "set"; }
    [[nodiscard]] const std::vector<swarmkeep::FileInfo>& files() const { return metadata->files(); }

    void write_all_files() const {
        for (std::size_t i = 0; i < files().size(); ++i) {
            if (!files()[i].padding()) {
                write_file(i);
            }
        }
    }
    void write_file(std::size_t i) const {
        std::filesystem::create_directories((out() / files()[i].relative_filename).parent_path());
        storage_test::write_file(out() / files()[i].relative_filename, contents[i]);
    }
    void corrupt(std::size_t file, std::size_t position) const {
        const auto path = out() / files()[file].relative_filename;
        auto bytes = storage_test::read_file(path);
        bytes.at(position) ^= std::byte{0x01};
        storage_test::write_file(path, bytes);
    }

    // The storage as the add path makes it: the data files opened (created where missing).
    [[nodiscard]] std::unique_ptr<swarmkeep::storage::TorrentStorage> opened_storage() const {
        auto storage = shared->storage_factory->create_and_init(out(), files(), true);
        EXPECT_TRUE(storage.has_value());
        return std::move(storage).value();
    }

    [[nodiscard]] std::shared_ptr<swarmkeep::torrent_state::InitializingState> initializing(
        std::optional<std::vector<std::size_t>> only_files = std::nullopt, bool previously_errored = false,
        bool defer_check = false) const {
        auto storage = defer_check ? std::move(shared->storage_factory->create(out())).value() : opened_storage();
        return std::make_shared<swarmkeep::torrent_state::InitializingState>(
            shared, metadata, std::move(storage), std::move(only_files), previously_errored, defer_check);
    }

    // A paused state holding the given pieces, over opened files.
    [[nodiscard]] swarmkeep::torrent_state::PausedState paused(swarmkeep::Bitfield have) const {
        const auto selected =
            swarmkeep::chunk_tracker::compute_selected_pieces(metadata->lengths(), std::nullopt, files());
        auto tracker = swarmkeep::chunk_tracker::ChunkTracker::create(
            std::make_unique<swarmkeep::bitv::InMemoryBitfield>(std::move(have)), selected, metadata->lengths(),
            files());
        return swarmkeep::torrent_state::PausedState{std::move(tracker).value(), shared, metadata, opened_storage(),
                                                     false};
    }

    storage_test::TempDir dir;
    std::vector<std::vector<std::byte>> contents;  // per file; empty for the padding file
    std::shared_ptr<const swarmkeep::TorrentMetadata> metadata;
    std::shared_ptr<MemoryBitfieldStore> store = std::make_shared<MemoryBitfieldStore>();
    std::shared_ptr<swarmkeep::SessionLink> link;
    std::shared_ptr<const swarmkeep::ManagedTorrentShared> shared;
};

}  // namespace torrent_test
