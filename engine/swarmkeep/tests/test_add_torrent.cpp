#include "session/add_steps.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "swarmkeep/base/log.hpp"
#include "swarmkeep/bencode/bencode_value.hpp"
#include "swarmkeep/bencode/sha.hpp"
#include "swarmkeep/torrent_metadata.hpp"

namespace {

using namespace swarmkeep::session;
namespace bc = swarmkeep_bencode;
using BV = bc::BencodeValue;

std::size_t count(const swarmkeep::log::Capture& capture, std::string_view text) {
    std::size_t n = 0;
    for (const auto& r : capture.records()) {
        n += r.message.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

struct FileSpec {
    std::int64_t length;
    BV::List path;
};

BV info_dict(std::optional<std::string> name, const std::vector<FileSpec>& files) {
    std::int64_t total = 0;
    BV::List list;
    for (const auto& f : files) {
        total += f.length;
        list.push_back(BV(BV::Dict{{"length", f.length}, {"path", f.path}}));
    }
    const std::int64_t piece = 16384;
    const std::string pieces(static_cast<std::size_t>((total + piece - 1) / piece) * 20, 'x');
    BV::Dict info{{"files", std::move(list)}, {"piece length", piece}, {"pieces", pieces}};
    if (name) {
        info.emplace_back("name", *name);
    }
    return BV(std::move(info));
}

std::shared_ptr<const swarmkeep::TorrentMetadata> metadata_of(const BV& info) {
    return swarmkeep::TorrentMetadata::create(info.encode().value(), {}).value();
}

TorrentBytesBuffer torrent_bytes(BV::Dict torrent) {
    return std::make_shared<const bc::ByteBuffer>(BV(std::move(torrent)).encode().value());
}

BV::List tier(std::initializer_list<const char*> urls) {
    BV::List out;
    for (const char* u : urls) {
        out.emplace_back(u);
    }
    return out;
}

TEST(ClassifyAddUrl, TellsTheWaysApart) {
    struct Case {
        std::string text;
        std::optional<UrlKind> kind;
    };
    const std::vector<Case> cases{
        {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", UrlKind::Magnet},
        {"0123456789abcdefABCDEF0123456789abcdef01", UrlKind::Magnet},
        {"0123456789abcdef0123456789abcdef0123456", std::nullopt},    // 39 digits
        {"0123456789abcdef0123456789abcdef012345678", std::nullopt},  // 41 digits
        {"g123456789abcdef0123456789abcdef01234567", std::nullopt},
        {"MAGNET:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", std::nullopt},
        {"http://", UrlKind::Download},
        {"https:/", std::nullopt},
        {"https://example.invalid/a.torrent", UrlKind::Download},
        {"ftp://example.invalid/a.torrent", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto kind = classify_add_url(c.text);
        if (c.kind) {
            ASSERT_TRUE(kind.has_value()) << c.text;
            EXPECT_EQ(*kind, *c.kind) << c.text;
        } else {
            ASSERT_FALSE(kind.has_value()) << c.text;
            EXPECT_EQ(kind.error().message(),
                      "unsupported URL \"" + c.text + "\". Supporting magnet:, http:, and https");
        }
    }
}

TEST(PrepareMagnet, ReadsHashTrackersNameAndSelection) {
    AddParams params;
    const auto prepared = prepare_magnet(
        "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=Some+name"
        "&tr=http%3A%2F%2Ft1%2Fannounce&tr=not%20a%20url&tr=http%3A%2F%2Ft1%2Fannounce&so=1,3",
        params);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().chain();
    EXPECT_EQ(prepared->info_hash.to_hex(), "0123456789abcdef0123456789abcdef01234567");
    EXPECT_EQ(prepared->trackers, (std::vector<std::string>{"http://t1/announce", "http://t1/announce"}));
    EXPECT_EQ(prepared->name, "Some name");
    EXPECT_EQ(prepared->metadata, nullptr);
    EXPECT_EQ(params.only_files, (std::vector<std::size_t>{1, 3}));

    AddParams own;
    own.only_files = std::vector<std::size_t>{0};
    ASSERT_TRUE(prepare_magnet("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&so=2", own));
    EXPECT_EQ(own.only_files, (std::vector<std::size_t>{0}));
}

TEST(PrepareMagnet, RefusesBadLinksAndV2Only) {
    AddParams params;
    const auto bad = prepare_magnet("magnet:?dn=x", params);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "provided path is not a valid magnet URL");
    ASSERT_NE(bad.error().cause(), nullptr);

    const auto v2 = prepare_magnet("magnet:?xt=urn:btmh:1220" + std::string(64, 'a'), params);
    ASSERT_FALSE(v2);
    EXPECT_EQ(v2.error().message(), "magnet link didn't contain a BTv1 infohash");
}

struct TrackerCase {
    std::string name;
    std::optional<std::vector<std::string>> trackers;
    bool replace = false;
    std::optional<TrackerTiers> tracker_tiers;
    std::vector<std::string> flat;
    TrackerTiers tiers;
};

class TorrentTrackersTest : public testing::TestWithParam<TrackerCase> {};

TEST_P(TorrentTrackersTest, BuildsFlatListAndTiers) {
    const auto& c = GetParam();
    const auto bytes = torrent_bytes(BV::Dict{
        {"announce", "http://d/"},
        {"announce-list", BV::List{tier({"http://a/", "http://b/"}), BV::List{}, tier({"http://b/", "http://c/"})}},
        {"info", info_dict("set", {{10, {"x"}}, {20, {"y"}}})}});
    AddParams params;
    params.trackers = c.trackers;
    params.replace_trackers = c.replace;
    params.tracker_tiers = c.tracker_tiers;
    const auto torrent = bc::parse_torrent(*bytes).value();
    const auto got = torrent_trackers(torrent, params);
    EXPECT_EQ(got.flat, c.flat);
    EXPECT_EQ(got.tiers, c.tiers);
}

INSTANTIATE_TEST_SUITE_P(Cases, TorrentTrackersTest,
                         testing::Values(TrackerCase{"own",
                                                     std::nullopt,
                                                     false,
                                                     std::nullopt,
                                                     {"http://a/", "http://b/", "http://c/"},
                                                     {{"http://a/", "http://b/"}, {"http://b/", "http://c/"}}},
                                         TrackerCase{
                                             "added",
                                             std::vector<std::string>{"http://x/", "http://a/"},
                                             false,
                                             std::nullopt,
                                             {"http://a/", "http://b/", "http://c/", "http://x/", "http://a/"},
                                             {{"http://a/", "http://b/"}, {"http://b/", "http://c/"}, {"http://x/"}}},
                                         TrackerCase{"replaced",
                                                     std::vector<std::string>{"http://x/", "http://a/"},
                                                     true,
                                                     std::nullopt,
                                                     {"http://x/", "http://a/"},
                                                     {{"http://a/"}, {"http://x/"}}},
                                         TrackerCase{"caller_tiers",
                                                     std::vector<std::string>{"http://x/"},
                                                     false,
                                                     TrackerTiers{{"http://x/", "not a url"}, {"also not"}},
                                                     {"http://a/", "http://b/", "http://c/", "http://x/"},
                                                     {{"http://x/"}}}),
                         [](const auto& param) { return param.param.name; });

TEST(TorrentTrackers, AnnounceWhenTiersAreEmptyAndNonUtf8Skipped) {
    std::string bad = "http://\xff/";
    const auto bytes = torrent_bytes(BV::Dict{{"announce", "http://d/"},
                                              {"announce-list", BV::List{BV::List{}}},
                                              {"info", info_dict("set", {{10, {"x"}}, {20, {"y"}}})}});
    const auto torrent = bc::parse_torrent(*bytes).value();
    const auto got = torrent_trackers(torrent, {});
    EXPECT_EQ(got.flat, (std::vector<std::string>{"http://d/"}));
    EXPECT_TRUE(got.tiers.empty());

    swarmkeep::log::Capture capture;
    const auto bytes2 = torrent_bytes(BV::Dict{{"announce-list", BV::List{BV::List{BV(bad), BV("http://ok/")}}},
                                               {"info", info_dict("set", {{10, {"x"}}, {20, {"y"}}})}});
    const auto torrent2 = bc::parse_torrent(*bytes2).value();
    const auto got2 = torrent_trackers(torrent2, {});
    EXPECT_EQ(got2.flat, (std::vector<std::string>{"http://ok/"}));
    EXPECT_EQ(got2.tiers, (TrackerTiers{{"http://ok/"}}));
    EXPECT_EQ(count(capture, "cannot parse tracker url as utf-8, ignoring"), 1u);
}

TEST(PrepareTorrentFile, DecodesAndReportsErrors) {
    const auto bytes =
        torrent_bytes(BV::Dict{{"announce", "http://t/"}, {"info", info_dict("set", {{10, {"x"}}, {20, {"y"}}})}});
    const auto prepared = prepare_torrent_file(bytes, {});
    ASSERT_TRUE(prepared) << prepared.error().chain();
    EXPECT_EQ(prepared->prepared.trackers, (std::vector<std::string>{"http://t/"}));
    EXPECT_EQ(prepared->prepared.info_hash, bc::sha1(prepared->prepared.metadata->info_bytes()));
    EXPECT_EQ(prepared->prepared.metadata->torrent_bytes(), *bytes);
    // The info bytes are the ones inside the torrent file, not a second copy.
    const auto& meta = *prepared->prepared.metadata;
    EXPECT_GE(meta.info_bytes().data(), meta.torrent_bytes().data());
    EXPECT_LE(meta.info_bytes().data() + meta.info_bytes().size(),
              meta.torrent_bytes().data() + meta.torrent_bytes().size());

    const auto garbage = prepare_torrent_file(std::make_shared<const bc::ByteBuffer>(bc::to_buffer("d4:infoi1ee")), {});
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().message(), "error decoding torrent");
}

// A caller's reading is taken only when it is of the very bytes added: a reading
// of other bytes, or of a copy since freed, would point the metadata elsewhere.
TEST(PrepareTorrentFile, TakesOnlyAReadingOfTheBytesItIsGiven) {
    const auto bytes =
        torrent_bytes(BV::Dict{{"announce", "http://a/"}, {"info", info_dict("set", {{10, {"x"}}, {20, {"y"}}})}});
    const auto other = torrent_bytes(BV::Dict{{"announce", "http://b/"}, {"info", info_dict("other", {{30, {"z"}}})}});
    const auto own_hash = bc::parse_torrent(*bytes).value().info_hash;
    const auto reading_of = [](const bc::ByteBuffer& b) {
        return std::make_shared<const bc::TorrentMetaV1>(bc::parse_torrent(b).value());
    };
    std::shared_ptr<const bc::TorrentMetaV1> of_a_copy;
    {
        const bc::ByteBuffer copy = *bytes;
        of_a_copy = reading_of(copy);
    }
    for (const auto& reading : {reading_of(*bytes), reading_of(*other), of_a_copy}) {
        const auto prepared = prepare_torrent_file(AddTorrentFileBytes{bytes, reading}, {});
        ASSERT_TRUE(prepared) << prepared.error().chain();
        EXPECT_EQ(prepared->prepared.trackers, (std::vector<std::string>{"http://a/"}));
        EXPECT_EQ(prepared->prepared.info_hash, own_hash);
        EXPECT_EQ(prepared->prepared.metadata->torrent_bytes(), *bytes);
        EXPECT_EQ(prepared->prepared.metadata->files().size(), 2u);
    }
}

// Info bytes said to stand where the torrent file has no bytes are refused before
// anything is parsed.
TEST(TorrentMetadataWithin, InfoOutsideTheTorrentFileIsRefused) {
    const auto bytes = torrent_bytes(BV::Dict{{"info", info_dict("set", {{10, {"x"}}})}});
    ASSERT_TRUE(bytes);
    const std::size_t n = bytes->size();
    struct Case {
        std::size_t offset;
        std::size_t size;
    };
    for (const Case c : {Case{n + 1, 0}, Case{0, n + 1}, Case{n, 1}, Case{1, SIZE_MAX}}) {
        const auto made = swarmkeep::TorrentMetadata::create_within(*bytes, c.offset, c.size);
        ASSERT_FALSE(made) << c.offset << " " << c.size;
        EXPECT_EQ(made.error().message(), "info dictionary outside the torrent file");
    }
}

TEST(ApplyOverrides, HashForEveryKindInfoBytesOnlyWithMetadata) {
    auto prepared =
        prepare_torrent_file(torrent_bytes(BV::Dict{{"info", info_dict("set", {{10, {"x"}}, {20, {"y"}}})}}), {})
            .value()
            .prepared;
    const auto own_hash = prepared.info_hash;
    AddParams params;
    params.info_hash_override = bc::Id20::from_hex("ffffffffffffffffffffffffffffffffffffffff").value();
    const auto other_info = info_dict("other", {{10, {"x"}}, {20, {"y"}}}).encode().value();
    params.info_bytes_override = std::make_shared<const bc::ByteBuffer>(other_info);
    ASSERT_TRUE(apply_overrides(prepared, params));
    EXPECT_EQ(prepared.info_hash, *params.info_hash_override);
    EXPECT_NE(prepared.info_hash, own_hash);
    // Only the raw bytes change: the files are still those the file describes.
    EXPECT_TRUE(std::ranges::equal(prepared.metadata->info_bytes(), other_info));
    EXPECT_EQ(prepared.metadata->name(), "set");
    EXPECT_EQ(prepared.metadata->files().size(), 2U);
}

TEST(SelectOnlyFiles, ListsAndRegexes) {
    const auto meta = metadata_of(
        info_dict("set", {{10, {"a", "b.mkv"}}, {20, {"mkv-notes.txt"}}, {30, {"c.txt"}}, {40, {"d.bin"}}}));
    struct Case {
        std::optional<std::vector<std::size_t>> only;
        std::optional<std::string> regex;
        std::optional<std::vector<std::size_t>> want;
        std::string error;
    };
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt, std::nullopt, ""},
        {std::vector<std::size_t>{}, std::nullopt, std::vector<std::size_t>{}, ""},
        {std::vector<std::size_t>{0, 0}, std::nullopt, std::vector<std::size_t>{0, 0}, ""},
        {std::vector<std::size_t>{5}, std::nullopt, std::nullopt, "file id 5 is out of range"},
        {std::nullopt, "mkv", std::vector<std::size_t>{0, 1}, ""},
        {std::nullopt, "MKV", std::nullopt, "none of the filenames match the given regex"},
        {std::nullopt, "(", std::nullopt, "filename regex is incorrect"},
        {std::vector<std::size_t>{0}, "mkv", std::nullopt, "only_files and only_files_regex are mutually exclusive"},
    };
    for (const auto& c : cases) {
        const auto got = select_only_files(*meta, c.only, c.regex, false);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().chain();
            EXPECT_EQ(*got, c.want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), c.error);
        }
    }
}

TEST(SelectOnlyFiles, LogsWillDownloadUnlessListOnly) {
    const auto meta = metadata_of(info_dict("set", {{10, {"a.mkv"}}, {20, {"b.mkv"}}, {30, {"c.txt"}}}));
    {
        swarmkeep::log::Capture capture;
        ASSERT_TRUE(select_only_files(*meta, std::nullopt, std::string("mkv"), false));
        EXPECT_EQ(count(capture, "will download"), 2u);
    }
    swarmkeep::log::Capture capture;
    ASSERT_TRUE(select_only_files(*meta, std::nullopt, std::string("mkv"), true));
    EXPECT_EQ(count(capture, "will download"), 0u);
}

TEST(DefaultSubFolderName, NamesAndTraversal) {
    struct Case {
        std::optional<std::string> name;
        std::optional<std::string> magnet_name;
        std::vector<FileSpec> files;
        std::optional<std::string> want;
        std::string error;
    };
    const std::vector<FileSpec> two{{10, {"x"}}, {20, {"y"}}};
    const std::vector<Case> cases{
        {"set", std::nullopt, two, "set", ""},
        {"a/b", std::nullopt, two, "a/b", ""},
        {"..", std::nullopt, two, std::nullopt, "path traversal in torrent name detected"},
        {"a/../b", std::nullopt, two, std::nullopt, "path traversal in torrent name detected"},
        {"\\x", std::nullopt, two, std::nullopt, "path traversal in torrent name detected"},
        {"C:x", std::nullopt, two, std::nullopt, "path traversal in torrent name detected"},
        {std::nullopt, "From magnet", two, "From magnet", ""},
        {std::nullopt, std::nullopt, {{10, {"a.txt"}}, {90, {"movie.part1.mkv"}}}, "movie.part1", ""},
        {std::nullopt, std::nullopt, {{50, {"first.bin"}}, {50, {"second.bin"}}}, "second", ""},
        {std::nullopt, std::nullopt, {{10, {"a.txt"}}, {90, {".hidden"}}}, ".hidden", ""},
        // A "files" list of one file keeps its folder, as every other client saves it.
        {"top", std::nullopt, {{10, {"x.bin"}}}, "top", ""},
        {std::nullopt, std::nullopt, {{10, {"sub", "x.bin"}}}, "x", ""},
    };
    for (const auto& c : cases) {
        const auto meta = metadata_of(info_dict(c.name, c.files));
        const auto got = default_sub_folder_name(*meta, c.magnet_name);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().chain();
            ASSERT_TRUE(got->has_value());
            EXPECT_EQ(**got, std::filesystem::path(*c.want));
        } else {
            ASSERT_FALSE(got) << (c.name ? *c.name : "");
            EXPECT_EQ(got.error().message(), c.error);
        }
    }
    // A single file ("length") never gets a folder, whatever its name.
    const auto single =
        swarmkeep::TorrentMetadata::create(
            BV(BV::Dict{{"length", 5}, {"name", "single"}, {"piece length", 16384}, {"pieces", std::string(20, 'x')}})
                .encode()
                .value(),
            {})
            .value();
    const auto none = default_sub_folder_name(*single, std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
}

TEST(ChooseOutputFolder, Rules) {
    const std::filesystem::path def = "/downloads";
    const std::optional<std::filesystem::path> name = std::filesystem::path("set");
    AddParams p;
    EXPECT_EQ(choose_output_folder(def, p, name).value(), "/downloads/set");
    EXPECT_EQ(choose_output_folder(def, p, std::nullopt).value(), "/downloads");
    p.sub_folder = "tv";
    EXPECT_EQ(choose_output_folder(def, p, name).value(), "/downloads/tv");
    p.output_folder = "/elsewhere";
    EXPECT_EQ(choose_output_folder(def, p, name).error().message(),
              "you can't provide both output_folder and sub_folder");
    p.sub_folder.reset();
    EXPECT_EQ(choose_output_folder(def, p, name).value(), "/elsewhere");
    p.append_default_sub_folder = true;
    EXPECT_EQ(choose_output_folder(def, p, name).value(), "/elsewhere/set");
    p.output_folder = "/elsewhere/set/";
    EXPECT_EQ(choose_output_folder(def, p, name).value(), "/elsewhere/set/");
}

}  // namespace

#include "session_persistence/session_persistence.hpp"

namespace {

TEST(RestoredAddRequest, BytesOrMagnetWithTheStoredSettings) {
    swarmkeep::session_persistence::SerializedTorrent record;
    record.info_hash = bc::Id20::from_hex("0123456789abcdef0123456789abcdef01234567").value();
    record.trackers = swarmkeep::SharedTrackers({"http://t1/", "http://t2/"});
    record.output_folder = std::string("/data/caf\xe9");  // not UTF-8: kept as the same bytes
    record.only_files = std::vector<std::size_t>{1, 2};
    record.is_paused = true;

    const auto magnet = restored_add_request(7, record);
    ASSERT_TRUE(magnet) << magnet.error().chain();
    const auto* url = std::get_if<AddUrl>(&magnet->source);
    ASSERT_NE(url, nullptr);
    EXPECT_TRUE(url->text.starts_with("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"));
    EXPECT_NE(url->text.find("so=1,2"), std::string::npos);
    EXPECT_EQ(magnet->params.preferred_id, 7u);
    EXPECT_TRUE(magnet->params.paused);
    EXPECT_TRUE(magnet->params.allow_overwrite);
    EXPECT_TRUE(magnet->params.replace_trackers);
    EXPECT_EQ(magnet->params.trackers, (std::vector<std::string>{"http://t1/", "http://t2/"}));
    EXPECT_EQ(magnet->params.output_folder, std::string("/data/caf\xe9"));
    EXPECT_EQ(magnet->params.only_files, (std::vector<std::size_t>{1, 2}));

    record.torrent_bytes = torrent_bytes(BV::Dict{{"info", info_dict("set", {{10, {"x"}}, {20, {"y"}}})}});
    const auto from_bytes = restored_add_request(7, record);
    ASSERT_TRUE(from_bytes);
    ASSERT_NE(std::get_if<AddTorrentFileBytes>(&from_bytes->source), nullptr);

    record.torrent_bytes.reset();
    record.is_private = true;
    EXPECT_FALSE(restored_add_request(7, record));
}

}  // namespace
