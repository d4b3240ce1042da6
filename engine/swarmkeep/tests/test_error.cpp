#include "error.hpp"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace base = swarmkeep::base;
namespace sds = swarmkeep_dualstack_sockets;
using swarmkeep::Error;
using swarmkeep::TorrentMetadataError;

namespace {

const std::error_code k_reset(ECONNRESET, std::system_category());
const std::string k_reset_text = "Connection reset by peer (os error 104)";

// A context message over an I/O error.
base::Error file_error() { return base::Error("error reading /data/a.bin", base::Error::system(ENOENT)); }
const std::string k_file_chain = "error reading /data/a.bin: No such file or directory (os error 2)";

sds::Error refused() {
    return sds::Error(sds::Error::Kind::Connect, std::error_code(ECONNREFUSED, std::system_category()));
}
const std::string k_refused_text = "error connecting: Connection refused (os error 111)";

struct TextCase {
    const char* name;
    Error error;
    std::string message;
    std::string chain;  // the one-line chain of the error as a general error
    friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
};

class EngineErrorTest : public testing::TestWithParam<TextCase> {};

TEST_P(EngineErrorTest, PrintsItsMessageAndChain) {
    const auto& c = GetParam();
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.chain(), c.chain);
    EXPECT_EQ(c.error.name(), c.name);
}

// The carried error is reported as the cause, so its text follows the message a second time.
std::string twice(const std::string& message, const std::string& cause) { return message + ": " + cause; }

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineErrorTest,
    testing::Values(
        TextCase{"SocksConnect", Error::SocksConnect{base::Error("proxy refused")},
                 "error connecting through proxy: proxy refused",
                 twice("error connecting through proxy: proxy refused", "proxy refused")},
        TextCase{"TcpConnect", Error::TcpConnect{refused()}, "error connecting over TCP: " + k_refused_text,
                 twice("error connecting over TCP: " + k_refused_text, k_refused_text)},
        TextCase{"UtpConnect", Error::UtpConnect{base::Error("utp timed out")},
                 "error connecting over uTP: utp timed out",
                 twice("error connecting over uTP: utp timed out", "utp timed out")},
        TextCase{"ConnectDisabled", Error::ConnectDisabled{}, "can't connect, all connection methods disabled",
                 "can't connect, all connection methods disabled"},
        TextCase{"Connect", Error::Connect{refused(), file_error()},
                 "error connecting: TCP=" + k_refused_text + " uTP=" + k_file_chain,
                 "error connecting: TCP=" + k_refused_text + " uTP=" + k_file_chain},
        TextCase{"UtpDisabled", Error::UtpDisabled{}, "uTP disabled", "uTP disabled"},
        TextCase{"TcpDisabled", Error::TcpDisabled{}, "TCP connections disabled", "TCP connections disabled"},
        TextCase{"WrongInfoHash", Error::WrongInfoHash{}, "wrong info hash", "wrong info hash"},
        TextCase{"ConnectingToOurselves", Error::ConnectingToOurselves{}, "connecting to ourselves",
                 "connecting to ourselves"},
        TextCase{"WriteHandshake", Error::WriteHandshake{k_reset}, "error writing handshake: " + k_reset_text,
                 twice("error writing handshake: " + k_reset_text, k_reset_text)},
        TextCase{"ReadHandshake", Error::ReadHandshake{k_reset}, "error reading handshake: " + k_reset_text,
                 twice("error reading handshake: " + k_reset_text, k_reset_text)},
        TextCase{"Write", Error::Write{k_reset}, "error writing: " + k_reset_text,
                 twice("error writing: " + k_reset_text, k_reset_text)},
        TextCase{"Read", Error::Read{k_reset}, "error reading: " + k_reset_text,
                 twice("error reading: " + k_reset_text, k_reset_text)},
        TextCase{"Timeout", Error::Timeout{"connecting"}, "timeout connecting", "timeout connecting"},
        TextCase{"PeerDisconnectedReadingHandshake", Error::PeerDisconnectedReadingHandshake{},
                 "peer disconnected while reading handshake", "peer disconnected while reading handshake"},
        TextCase{"PeerDisconnected", Error::PeerDisconnected{}, "peer disconnected", "peer disconnected"},
        TextCase{"ProtoSerialize", Error::ProtoSerialize{base::Error("not enough space in buffer")},
                 "not enough space in buffer", "not enough space in buffer"},
        TextCase{"DeserializeHandshake", Error::DeserializeHandshake{base::Error("bad pstr")},
                 "error deserializing handshake: bad pstr",
                 twice("error deserializing handshake: bad pstr", "bad pstr")},
        TextCase{"Deserialize", Error::Deserialize{base::Error("unsupported message id 9")},
                 "error deserializing message: unsupported message id 9",
                 twice("error deserializing message: unsupported message id 9", "unsupported message id 9")},
        TextCase{"General", Error::General{file_error()}, "error reading /data/a.bin", k_file_chain},
        TextCase{"ReadChunk", Error::ReadChunk{file_error()}, "error reading chunk: " + k_file_chain,
                 twice("error reading chunk: " + k_file_chain, k_file_chain)},
        TextCase{"Disconnect", Error::Disconnect{}, "disconnect requested", "disconnect requested"},
        TextCase{"DisconnectWithSource", Error::DisconnectWithSource{base::Error("not interested")},
                 "disconnecting peer, reason: not interested",
                 twice("disconnecting peer, reason: not interested", "not interested")},
        TextCase{"BugReadBufMakeContiguous", Error::BugReadBufMakeContiguous{5, 10},
                 "bug: make_contiguous() called on a contiguous buffer; start=5 len=10",
                 "bug: make_contiguous() called on a contiguous buffer; start=5 len=10"},
        TextCase{"ReadBufFull", Error::ReadBufFull{100}, "read buffer is full. need_additional_bytes=100",
                 "read buffer is full. need_additional_bytes=100"},
        TextCase{"TorrentIsNotLive", Error::TorrentIsNotLive{}, "torrent is not live", "torrent is not live"},
        TextCase{"PeerTaskDead", Error::PeerTaskDead{}, "peer task is dead", "peer task is dead"},
        TextCase{"ChunkTrackerEmpty", Error::ChunkTrackerEmpty{}, "chunk tracker empty, torrent was paused",
                 "chunk tracker empty, torrent was paused"},
        TextCase{"RateLimitInsufficientCapacity", Error::RateLimitInsufficientCapacity{{65536}},
                 "rate limiting: insufficient capacity: required number of cells 65536 exceeds bucket's capacity",
                 twice("rate limiting: insufficient capacity: required number of cells 65536 exceeds bucket's capacity",
                       "required number of cells 65536 exceeds bucket's capacity")},
        TextCase{"SemaphoreAcquireError", Error::SemaphoreAcquireError{}, "semaphore closed",
                 "semaphore closed: semaphore closed"},
        TextCase{"BugPeerNotFound", Error::BugPeerNotFound{}, "bug: peer not found", "bug: peer not found"},
        TextCase{"BugInvalidPeerState", Error::BugInvalidPeerState{}, "bug: invalid peer state",
                 "bug: invalid peer state"},
        TextCase{"FsFileIsNone", Error::FsFileIsNone{}, "file is None, torrent was probably paused",
                 "file is None, torrent was probably paused"},
        TextCase{"SessionDestroyed", Error::SessionDestroyed{}, "session is dead", "session is dead"},
        TextCase{"Core", Error::Core{TorrentMetadataError::InvalidPieceIndex{7}}, "invalid piece index 7",
                 "invalid piece index 7"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(EngineError, VariantsAreDeclaredInOrder) {
    EXPECT_EQ(std::variant_size_v<Error::Variant>, 35u);
    EXPECT_EQ(Error(Error::SocksConnect{base::Error("x")}).value().index(), 0u);
    EXPECT_EQ(Error(Error::Timeout{"reading"}).value().index(), 13u);
    EXPECT_EQ(Error(Error::General{base::Error("x")}).value().index(), 19u);
    EXPECT_EQ(Error(Error::ChunkTrackerEmpty{}).value().index(), 27u);
    EXPECT_EQ(Error(Error::Core{TorrentMetadataError::BadTorrentNoFiles{}}).value().index(), 34u);
}

TEST(EngineError, GeneralAndProtoSerializeAddNoLinkOfTheirOwn) {
    const Error general = Error::General{file_error()};
    ASSERT_TRUE(general.cause().has_value());
    EXPECT_EQ(general.cause()->chain(), "No such file or directory (os error 2)");

    const Error serialize = Error::ProtoSerialize{base::Error("not enough space in buffer")};
    EXPECT_FALSE(serialize.cause().has_value());
    EXPECT_FALSE(Error(Error::Core{TorrentMetadataError::BadTorrentZeroLength{}}).cause().has_value());
    EXPECT_FALSE(Error(Error::Connect{refused(), base::Error("x")}).cause().has_value());
    EXPECT_FALSE(Error(Error::Timeout{"writing"}).cause().has_value());
}

TEST(EngineError, TheSocketLayersOnlyV6CauseFollowsItsMessage) {
    const Error e = Error::TcpConnect{sds::Error::only_v6(true, std::error_code(EINVAL, std::system_category()))};
    // The carried error prints in its chain form, which for OnlyV6 repeats its system error.
    const std::string carried =
        "error setting only_v6=true: Invalid argument (os error 22): Invalid argument (os error 22)";
    EXPECT_EQ(e.message(), "error connecting over TCP: " + carried);
    EXPECT_EQ(e.chain(), "error connecting over TCP: " + carried + ": " + carried);
}

TEST(EngineError, ContextsStackOutermostFirst) {
    const auto wrapped = Error(Error::Timeout{"connecting"}).to_base().context("a").context("b").context("c");
    EXPECT_EQ(wrapped.chain(), "c: b: a: timeout connecting");
    const auto read = Error(Error::Read{k_reset}).to_base().context("error handling peer");
    EXPECT_EQ(read.chain(), "error handling peer: error reading: " + k_reset_text + ": " + k_reset_text);
    // The system error stays findable by kind.
    ASSERT_NE(read.find(base::ErrorKind::system), nullptr);
    EXPECT_EQ(read.find(base::ErrorKind::system)->code(), ECONNRESET);
}

TEST(EngineError, DebugFormShowsTheKindAndPayload) {
    EXPECT_EQ(Error(Error::ReadBufFull{100}).debug(), "ReadBufFull { need_additional_bytes: 100 }");
    EXPECT_EQ(Error(Error::BugReadBufMakeContiguous{5, 10}).debug(), "BugReadBufMakeContiguous { start: 5, len: 10 }");
    EXPECT_EQ(Error(Error::Timeout{"connecting"}).debug(), "Timeout(\"connecting\")");
    EXPECT_EQ(Error(Error::Read{k_reset}).debug(), "Read(Os { code: 104, message: \"Connection reset by peer\" })");
    EXPECT_EQ(Error(Error::Disconnect{}).debug(), "Disconnect");
    EXPECT_EQ(Error(Error::Core{TorrentMetadataError::V2PieceLayersWrongSize{64, 32}}).debug(),
              "Core(V2PieceLayersWrongSize { expected: 64, actual: 32 })");
    EXPECT_EQ(Error(Error::Connect{refused(), base::Error("utp \"x\"")}).debug(),
              "Connect { tcp: Connect(Os { code: 111, message: \"Connection refused\" }), utp: \"utp \\\"x\\\"\" }");
}

TEST(EngineError, DiagnosticFormListsTheCauses) {
    EXPECT_EQ(swarmkeep::diagnostic(base::Error("alone")), "alone");
    EXPECT_EQ(swarmkeep::diagnostic(file_error()),
              "error reading /data/a.bin\n\nCaused by:\n    No such file or directory (os error 2)");
    EXPECT_EQ(swarmkeep::diagnostic(file_error().context("error checking piece=3")),
              "error checking piece=3\n\nCaused by:\n    0: error reading /data/a.bin\n"
              "    1: No such file or directory (os error 2)");
}

struct MetadataCase {
    const char* name;
    TorrentMetadataError error;
    const char* message;
    friend void PrintTo(const MetadataCase& c, std::ostream* os) { *os << c.name; }
};

class MetadataErrorTest : public testing::TestWithParam<MetadataCase> {};

TEST_P(MetadataErrorTest, PrintsItsMessage) {
    const auto& c = GetParam();
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.name(), c.name);
    // Carried by Core unchanged and without cause.
    const Error core = Error::Core{c.error};
    EXPECT_EQ(core.message(), c.message);
    EXPECT_EQ(core.chain(), c.message);
}

using M = TorrentMetadataError;
INSTANTIATE_TEST_SUITE_P(
    Cases, MetadataErrorTest,
    testing::Values(
        MetadataCase{"BadTorrentMultiFileEmpty", M::BadTorrentMultiFileEmpty{},
                     "expected multi-file torrent to have at least one file"},
        MetadataCase{"BadTorrentFileNoName", M::BadTorrentFileNoName{}, "torrent has a file with no name"},
        MetadataCase{"BadTorrentBothSingleAndMultiFile", M::BadTorrentBothSingleAndMultiFile{},
                     "torrent can't be both in single and multi-file mode"},
        MetadataCase{"BadTorrentPathTraversal", M::BadTorrentPathTraversal{},
                     "path traversal detected, \"..\" in filename"},
        MetadataCase{"BadTorrentSeparatorInName", M::BadTorrentSeparatorInName{}, "suspicious separator in filename"},
        MetadataCase{"BadTorrentZeroLength", M::BadTorrentZeroLength{}, "torrent with 0 length is useless"},
        MetadataCase{"InvalidPieceIndex", M::InvalidPieceIndex{4294967295u}, "invalid piece index 4294967295"},
        MetadataCase{"BadTorrentNoFiles", M::BadTorrentNoFiles{}, "no files in torrent"},
        MetadataCase{"BadTorrentDuplicateFilenames", M::BadTorrentDuplicateFilenames{},
                     "duplicate filenames in torrent"},
        MetadataCase{"BadTorrentEmptyFilename", M::BadTorrentEmptyFilename{}, "empty filename in torrent"},
        MetadataCase{"V2MissingFileTree", M::V2MissingFileTree{}, "v2 torrent missing file_tree"},
        MetadataCase{"V2FileTreeRootIsFile", M::V2FileTreeRootIsFile{},
                     "v2 torrent file_tree root must be a directory, not a file"},
        MetadataCase{"V2FileTreeDotComponent", M::V2FileTreeDotComponent{}, "v2 file_tree has \".\" path component"},
        MetadataCase{"V2MissingMetaVersion", M::V2MissingMetaVersion{}, "v2 torrent missing meta_version"},
        MetadataCase{"V2UnsupportedMetaVersion", M::V2UnsupportedMetaVersion{3}, "unsupported meta_version: 3"},
        MetadataCase{"V2MissingPieceLayers", M::V2MissingPieceLayers{}, "v2 torrent missing piece_layers"},
        MetadataCase{"V2MissingPieceLayersEntry", M::V2MissingPieceLayersEntry{"dir/a.bin"},
                     "v2 piece_layers missing entry for file: dir/a.bin"},
        MetadataCase{"V2PieceLayersWrongSize", M::V2PieceLayersWrongSize{64, 32},
                     "v2 piece_layers entry has wrong size: expected 64, got 32"},
        MetadataCase{"V2PieceLayerCountMismatch", M::V2PieceLayerCountMismatch{4, 5},
                     "v2 piece_layers count mismatch: expected 4, got 5"},
        MetadataCase{"V2PieceLayersRootMismatch", M::V2PieceLayersRootMismatch{},
                     "v2 piece_layers merkle root mismatch for file"},
        MetadataCase{"V2SmallFileShouldNotHavePieceLayers", M::V2SmallFileShouldNotHavePieceLayers{},
                     "v2 small file should not have piece_layers entry"},
        MetadataCase{"V2SmallFileMissingPiecesRoot", M::V2SmallFileMissingPiecesRoot{},
                     "v2 small file missing pieces_root"},
        MetadataCase{"V2ZeroLengthFileHasPiecesRoot", M::V2ZeroLengthFileHasPiecesRoot{},
                     "v2 zero-length file should not have pieces_root"},
        MetadataCase{"V2InvalidPieceLength", M::V2InvalidPieceLength{1000},
                     "invalid v2 piece length 1000: must be power of two and >= 16384"},
        MetadataCase{"V2InvalidTorrent", M::V2InvalidTorrent{},
                     "invalid v2 torrent: has meta_version but no pieces and no file_tree"},
        MetadataCase{"V2HybridFileListMismatch", M::V2HybridFileListMismatch{"file 2 length differs"},
                     "v2 hybrid file list mismatch: file 2 length differs"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
