// Files that already lie where a torrent added to a session will store its data:
// the torrent's start gives its files their lengths, which grows a shorter file and
// creates a missing one but never cuts a longer one, whose length and bytes past
// the torrent's end stay until the torrent has completed the file by writing it;
// only then is the tail cut, so that the file is the torrent's. A link in the save
// folder is never written through; a save folder that is a link is.
#include "session/session_impl.hpp"

#include <gtest/gtest.h>

#include "managed_torrent.hpp"
#include "support/live_harness.hpp"
#include "support/session_support.hpp"
#include "support/storage_fixtures.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ss = swarmkeep::session;
using live_test::Bytes;
using session_test::finished;
using session_test::wait_for;

// a.bin finds a longer file of its name, b.bin a shorter one and c.bin none.
constexpr std::size_t k_longer = 0, k_shorter = 1, k_missing = 2;
constexpr std::size_t k_foreign_long = 108894;
constexpr std::size_t k_foreign_short = 1000;

using storage_test::read_file;

void write_all(const fs::path& path, const Bytes& bytes) {
    fs::create_directories(path.parent_path());
    storage_test::write_file(path, bytes);
}

Bytes head(const Bytes& bytes, std::size_t n) { return Bytes(bytes.begin(), bytes.begin() + std::ptrdiff_t(n)); }

class SessionExistingFilesTest : public testing::Test {
protected:
    void SetUp() override { session_test::log_from_environment(); }
    void TearDown() override {
        for (auto* s : {&leecher, &seeder}) {
            if (*s) {
                swarmkeep::runtime::block_on(rt, (*s)->stop());
                s->reset();
            }
        }
    }

    std::shared_ptr<ss::SessionImpl> start(const std::string& name) {
        auto s = swarmkeep::runtime::block_on(
            rt, ss::SessionImpl::create(rt, dir.path() / name,
                                        session_test::loopback_options(dir.path() / (name + "-session"))));
        EXPECT_TRUE(s) << s.error().chain();
        return s ? *s : nullptr;
    }
    swarmkeep::base::Result<swarmkeep::TorrentHandle> add(const std::shared_ptr<ss::SessionImpl>& session,
                                                          const fs::path& folder) {
        ss::AddParams p;
        p.output_folder = folder.string();
        p.append_default_sub_folder = true;
        p.allow_overwrite = true;
        ss::AddSource source =
            ss::AddTorrentFileBytes{std::make_shared<const swarmkeep_bencode::ByteBuffer>(torrent.torrent_bytes)};
        auto added = swarmkeep::runtime::block_on(rt, session->add_torrent(std::move(source), std::move(p)));
        if (!added) {
            return std::unexpected(std::move(added.error()));
        }
        return std::get<ss::AddedTorrent>(*added).handle;
    }
    const Bytes& data(std::size_t file) const { return torrent.files[file].second; }

    fw_test::TempDir dir;
    swarmkeep::runtime::Runtime rt{2};
    live_test::GeneratedTorrent torrent =
        live_test::generate_torrent("pre", {{"a.bin", 40000}, {"b.bin", 30000}, {"c.bin", 20000}}, 16384, 61);
    Bytes foreign_long = storage_test::random_bytes(k_foreign_long, 62);
    Bytes foreign_short = storage_test::random_bytes(k_foreign_short, 63);
    std::shared_ptr<ss::SessionImpl> seeder;
    std::shared_ptr<ss::SessionImpl> leecher;
};

struct FolderCase {
    std::string name;
    bool folder_is_link;
};

class SessionExistingFilesFolderTest : public SessionExistingFilesTest,
                                       public testing::WithParamInterface<FolderCase> {};

TEST_P(SessionExistingFilesFolderTest, FilesOfTheSameNameAreNeverCutAndKeepTheirBytesUntilTheTorrentWritesThem) {
    // Where the files really are; the save folder is that folder or a link to it.
    const fs::path real = dir.path() / "real";
    fs::create_directories(real);
    const fs::path save = GetParam().folder_is_link ? dir.path() / "link" : real;
    if (GetParam().folder_is_link) {
        fs::create_directory_symlink(real, save);
    }
    const fs::path files = real / torrent.name;
    write_all(files / "a.bin", foreign_long);
    write_all(files / "b.bin", foreign_short);

    const swarmkeep::log::Capture capture;
    leecher = start("leech");
    ASSERT_TRUE(leecher);
    auto handle = add(leecher, save);
    ASSERT_TRUE(handle) << handle.error().chain();
    // Checked, lengths given, and no peer yet: nothing of the torrent was written.
    ASSERT_TRUE(wait_for([&] { return handle->managed()->state_name() == "live"; }, std::chrono::seconds(30)));
    EXPECT_EQ(read_file(files / "a.bin"), foreign_long);
    const Bytes grown = read_file(files / "b.bin");
    ASSERT_EQ(grown.size(), data(k_shorter).size());
    EXPECT_EQ(head(grown, k_foreign_short), foreign_short);
    EXPECT_EQ(fs::file_size(files / "c.bin"), data(k_missing).size());
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::warn,
                                 "File \"a.bin\" is 108894 bytes, longer than the torrent's 40000: its bytes past the "
                                 "torrent's end are kept until the torrent completes the file"));
    EXPECT_FALSE(capture.contains(swarmkeep::log::Level::warn, "\"b.bin\" is"));

    // The torrent then writes its own bytes; once it has completed a.bin, the file is
    // the torrent's, without the tail of the longer file it replaced.
    torrent.write_data(dir.path() / "seed");
    seeder = start("seed");
    ASSERT_TRUE(seeder);
    auto seeded = add(seeder, dir.path() / "seed");
    ASSERT_TRUE(seeded) << seeded.error().chain();
    ASSERT_TRUE(wait_for([&] { return finished(seeded->managed()); }, std::chrono::seconds(30)));
    ASSERT_TRUE(handle->add_peer(*seeder->listen_addr(), swarmkeep::PeerSource::Initial).has_value());
    ASSERT_TRUE(wait_for([&] { return finished(handle->managed()); }, std::chrono::seconds(60)));
    EXPECT_EQ(read_file(files / "a.bin"), data(k_longer));
    EXPECT_EQ(read_file(files / "b.bin"), data(k_shorter));
    EXPECT_EQ(read_file(files / "c.bin"), data(k_missing));
}

INSTANTIATE_TEST_SUITE_P(Folders, SessionExistingFilesFolderTest,
                         testing::Values(FolderCase{"plain_folder", false}, FolderCase{"folder_is_a_link", true}),
                         [](const auto& param_info) { return param_info.param.name; });

TEST_F(SessionExistingFilesTest, ALinkInTheSaveFolderIsNotWrittenThroughAndItsTargetKeepsItsBytes) {
    const fs::path target = dir.path() / "elsewhere" / "precious.bin";
    write_all(target, foreign_long);
    const fs::path files = dir.path() / "save" / torrent.name;
    fs::create_directories(files);
    fs::create_symlink(target, files / "a.bin");

    leecher = start("leech");
    ASSERT_TRUE(leecher);
    const auto handle = add(leecher, dir.path() / "save");
    ASSERT_FALSE(handle);
    EXPECT_NE(handle.error().chain().find("not following the symbolic link"), std::string::npos)
        << handle.error().chain();
    EXPECT_EQ(read_file(target), foreign_long);
    EXPECT_TRUE(fs::is_symlink(files / "a.bin"));
}

}  // namespace
