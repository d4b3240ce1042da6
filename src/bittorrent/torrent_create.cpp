#include "bittorrent/torrent_create.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "bittorrent/detail/text.hpp"
#include "bittorrent/merkle.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/bencode/sha.hpp"

namespace bittorrent::torrent_create {

namespace fs = std::filesystem;
using swarmkeep::base::Error;
using swarmkeep::base::fail;

namespace {

constexpr std::string_view log_target = "ferrowisp_gui::bittorrent::torrent_create";

std::unexpected<Error> system_failure(const std::error_code& ec) { return fail(Error::system(ec)); }

// An open file, read at given offsets; closes itself.
class InputFile {
public:
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile() { close(); }

    // Closes the file open before, if any.
    [[nodiscard]] std::error_code open(const fs::path& path) {
        close();
        m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        return m_fd < 0 ? std::error_code(errno, std::generic_category()) : std::error_code{};
    }

    // Up to buffer.size() bytes at the offset; 0 at the end of the file.
    [[nodiscard]] Result<std::size_t> read_at(std::span<std::byte> buffer, std::uint64_t offset) {
        for (;;) {
            const ssize_t n = ::pread(m_fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
            if (n >= 0) {
                return static_cast<std::size_t>(n);
            }
            if (errno != EINTR) {
                return fail(Error::last_system());
            }
        }
    }

private:
    void close() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    int m_fd = -1;
};

Error changed_size(const SourceFile& file) {
    return Error(fmt::format("{} changed size while it was being hashed", file.path.string()));
}

bool is_power_of_two(std::uint64_t n) noexcept { return n != 0 && (n & (n - 1)) == 0; }

Error cancelled() { return Error("creation cancelled"); }

bool stop_requested(const CreateProgress* progress) { return progress != nullptr && progress->stop.load(); }

void count_hashed(CreateProgress* progress, std::uint64_t bytes) {
    if (progress != nullptr) {
        progress->hashed.fetch_add(bytes);
    }
}

struct V2Result {
    BencodeValue::Dict file_tree;
    std::vector<std::pair<Hash32, std::string>> piece_layers;  // pieces root -> layer bytes
};

// Runs job(i, scratch) for every i below `jobs` on up to `threads` workers (0: one
// per core), each with its own scratch from make_scratch(). Jobs are claimed in
// order, so when one fails every earlier one is done or under way: the error of
// the earliest failed job is the one a single reader in order would have met.
// A stop request of `progress` ends every worker before its next job.
template <class MakeScratch, class Job>
Status run_in_order(std::uint64_t jobs, unsigned threads, MakeScratch make_scratch, Job job,
                    const CreateProgress* progress) {
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex lock;
    std::optional<std::pair<std::uint64_t, Error>> first_error;
    auto work = [&] {
        auto scratch = make_scratch();
        for (;;) {
            const std::uint64_t index = next.fetch_add(1);
            if (index >= jobs || failed.load()) {
                return;
            }
            Status done = stop_requested(progress) ? fail(cancelled()) : job(index, scratch);
            if (!done) {
                const std::lock_guard held(lock);
                if (!first_error || index < first_error->first) {
                    first_error.emplace(index, std::move(done.error()));
                }
                failed = true;
                return;
            }
        }
    };
    const unsigned cores = threads != 0 ? threads : std::max(1U, std::thread::hardware_concurrency());
    const auto count = static_cast<unsigned>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(cores, jobs)));
    {
        std::vector<std::jthread> workers;
        workers.reserve(count - 1);
        for (unsigned i = 1; i < count; ++i) {
            workers.emplace_back(work);
        }
        work();
    }
    if (first_error) {
        return fail(std::move(first_error->second));
    }
    return {};
}

// The file a worker has open, kept while its jobs go on in the same file.
struct WorkerFile {
    InputFile in;
    std::optional<std::size_t> index;

    // `opening` puts "opening <path>" before an error to open.
    [[nodiscard]] Status open(std::size_t file, const SourceFile& source, bool opening) {
        if (index == file) {
            return {};
        }
        index.reset();
        if (const auto ec = in.open(source.path)) {
            return opening ? fail(Error("opening " + source.path.string(), Error::system(ec))) : system_failure(ec);
        }
        index = file;
        return {};
    }
};

// Exactly out.size() bytes of the file from `offset`; a file that ends first has
// shrunk since the walk.
Status read_exactly(InputFile& in, const SourceFile& file, std::span<std::byte> out, std::uint64_t offset) {
    for (std::size_t done = 0; done < out.size();) {
        auto got = in.read_at(out.subspan(done), offset + done);
        if (!got) {
            return std::unexpected(std::move(got.error()));
        }
        if (*got == 0) {
            return fail(changed_size(file));
        }
        done += *got;
    }
    return {};
}

// A file that has grown since the walk: the torrent would leave its tail out.
Status check_no_more_bytes(const SourceFile& file, bool opening) {
    WorkerFile open;
    if (auto opened = open.open(0, file, opening); !opened) {
        return opened;
    }
    std::byte extra{};
    auto got = open.in.read_at(std::span(&extra, 1), file.length);
    if (!got) {
        return std::unexpected(std::move(got.error()));
    }
    if (*got != 0) {
        return fail(changed_size(file));
    }
    return {};
}

// Every file checked to have grown no longer than the walk found (a folder of many
// small files is opened on every core).
Status check_sizes(const std::vector<SourceFile>& files, bool opening, const CreateProgress* progress) {
    return run_in_order(
        files.size(), 0, [] { return 0; },
        [&](std::uint64_t index, int&) { return check_no_more_bytes(files[static_cast<std::size_t>(index)], opening); },
        progress);
}

// A worker's piece or stretch buffer and the file it has open.
struct Scratch {
    ByteBuffer buffer;
    WorkerFile file;
};

// The leaf hashes of every file: each file is read in stretches of `stretch`
// bytes (a multiple of the block size) on the workers, so large files and many
// small ones alike are hashed on every core.
Result<std::vector<std::vector<Hash32>>> hash_v2_leaves(const std::vector<SourceFile>& files, std::uint64_t stretch,
                                                        CreateProgress* progress) {
    struct Job {
        std::size_t file;
        std::uint64_t offset;
        std::size_t length;
    };
    std::vector<Job> jobs;
    std::vector<std::vector<Hash32>> leaves(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        leaves[i].resize(static_cast<std::size_t>((files[i].length + block_size - 1) / block_size));
        for (std::uint64_t at = 0; at < files[i].length; at += stretch) {
            jobs.push_back(Job{i, at, static_cast<std::size_t>(std::min(stretch, files[i].length - at))});
        }
    }
    auto hashed = run_in_order(
        jobs.size(), 0,
        [&] {
            return Scratch{ByteBuffer(static_cast<std::size_t>(stretch)), {}};
        },
        [&](std::uint64_t index, Scratch& scratch) -> Status {
            const Job& job = jobs[static_cast<std::size_t>(index)];
            const SourceFile& file = files[job.file];
            if (auto opened = scratch.file.open(job.file, file, true); !opened) {
                return opened;
            }
            const std::span<std::byte> bytes(scratch.buffer.data(), job.length);
            if (auto read = read_exactly(scratch.file.in, file, bytes, job.offset); !read) {
                return read;
            }
            auto first = static_cast<std::size_t>(job.offset / block_size);
            for (std::size_t at = 0; at < bytes.size(); at += block_size) {
                leaves[job.file][first++] =
                    swarmkeep_bencode::sha256(bytes.subspan(at, std::min<std::size_t>(block_size, bytes.size() - at)));
            }
            count_hashed(progress, bytes.size());
            return {};
        },
        progress);
    if (auto checked = hashed ? check_sizes(files, true, progress) : hashed; !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return leaves;
}

// A file's entry in the file tree from its leaf hashes: its root and, for a file
// longer than a piece, its piece layer (once per distinct root).
void add_v2_file(const SourceFile& file, std::vector<Hash32> leaves, std::uint64_t blocks_per_piece, V2Result& out,
                 std::set<Hash32>& recorded) {
    BencodeValue::Dict attributes;
    attributes.emplace_back("length", BencodeValue(static_cast<BencodeValue::Int>(file.length)));
    if (!leaves.empty()) {
        const std::size_t blocks = leaves.size();
        leaves.resize(static_cast<std::size_t>(next_power_of_two(blocks)));
        const Hash32 root = merkle_root(leaves);
        if (blocks > blocks_per_piece && !recorded.contains(root)) {
            const std::size_t pieces = (blocks + blocks_per_piece - 1) / blocks_per_piece;
            std::string layer;
            layer.reserve(pieces * 32);
            for (std::size_t k = 0; k < pieces; ++k) {
                const Hash32 piece_root = merkle_root(std::span<const Hash32>(leaves).subspan(
                    k * blocks_per_piece, static_cast<std::size_t>(blocks_per_piece)));
                layer += swarmkeep_bencode::as_text(piece_root.bytes());
            }
            recorded.insert(root);
            out.piece_layers.emplace_back(root, std::move(layer));
        }
        attributes.emplace_back("pieces root", BencodeValue(root.bytes()));
    }
    BencodeValue::Dict leaf;
    leaf.emplace_back("", BencodeValue(std::move(attributes)));
    insert_file_tree(out.file_tree, file.components, BencodeValue(std::move(leaf)));
}

// The last named component of the source: "dir/" and "dir/." name "dir", as a
// user typing the path means; a root or a path ending in ".." names nothing.
std::optional<fs::path> source_name(const fs::path& source) {
    fs::path last;
    for (const fs::path& part : source) {
        if (!part.empty() && part != ".") {
            last = part;
        }
    }
    if (last.empty() || last == ".." || last == last.root_path()) {
        return std::nullopt;
    }
    return last;
}

BencodeValue string_list(std::span<const std::string> items) {
    BencodeValue::List list;
    for (const auto& item : items) {
        list.emplace_back(BencodeValue(item));
    }
    return BencodeValue(std::move(list));
}

}  // namespace

// --- file-list entries ---

BencodeValue file_entry(std::uint64_t length, std::span<const std::string> components) {
    BencodeValue::Dict dict;
    dict.emplace_back("length", BencodeValue(static_cast<BencodeValue::Int>(length)));
    dict.emplace_back("path", string_list(components));
    return BencodeValue(std::move(dict));
}

BencodeValue padding_file_entry(std::uint64_t length) {
    const std::array<std::string, 2> path{".pad", std::to_string(length)};
    BencodeValue::Dict dict;
    dict.emplace_back("attr", BencodeValue("p"));
    dict.emplace_back("length", BencodeValue(static_cast<BencodeValue::Int>(length)));
    dict.emplace_back("path", string_list(path));
    return BencodeValue(std::move(dict));
}

void insert_file_tree(BencodeValue::Dict& tree, std::span<const std::string> components, BencodeValue leaf) {
    if (components.empty()) {
        return;
    }
    if (components.size() == 1) {
        tree.emplace_back(components.front(), std::move(leaf));
        return;
    }
    BencodeValue::Dict* child = nullptr;
    for (auto& [key, value] : tree) {
        if (key == components.front() && value.if_dict() != nullptr) {
            child = value.if_dict();
            break;
        }
    }
    if (child == nullptr) {
        tree.emplace_back(components.front(), BencodeValue(BencodeValue::Dict{}));
        child = tree.back().second.if_dict();
    }
    insert_file_tree(*child, components.subspan(1), std::move(leaf));
}

// --- hashing ---

namespace {

// One stretch of the v1 piece stream: a file's bytes or padding zeros.
struct Stretch {
    std::uint64_t start = 0;  // in the stream
    std::uint64_t length = 0;
    std::size_t file = 0;  // when not padding
    bool padding = false;
};

// Fills `piece` with the stream's bytes from `begin`; counts the file bytes read.
Status read_piece(const std::vector<SourceFile>& files, const std::vector<Stretch>& stretches, std::uint64_t begin,
                  std::span<std::byte> piece, WorkerFile& open, CreateProgress* progress) {
    auto at = std::upper_bound(stretches.begin(), stretches.end(), begin,
                               [](std::uint64_t offset, const Stretch& s) { return offset < s.start; });
    --at;  // the stream starts with a stretch at 0, and begin is inside the stream
    std::size_t filled = 0;
    for (; filled < piece.size(); ++at) {
        const std::uint64_t inside = begin + filled - at->start;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(at->length - inside, piece.size() - filled));
        if (at->padding) {
            std::fill_n(piece.begin() + static_cast<std::ptrdiff_t>(filled), n, std::byte{0});
            filled += n;
            continue;
        }
        const SourceFile& file = files[at->file];
        if (auto opened = open.open(at->file, file, false); !opened) {
            return opened;
        }
        if (auto read = read_exactly(open.in, file, piece.subspan(filled, n), inside); !read) {
            return read;
        }
        count_hashed(progress, n);
        filled += n;
    }
    return {};
}

}  // namespace

Result<ByteBuffer> hash_v1_pieces(const std::vector<SourceFile>& files, std::uint32_t piece_length, bool pad_files,
                                  unsigned threads, CreateProgress* progress) {
    std::vector<Stretch> stretches;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i].length != 0) {
            stretches.push_back(Stretch{total, files[i].length, i, false});
            total += files[i].length;
        }
        if (pad_files && i + 1 < files.size() && total % piece_length != 0) {
            const std::uint64_t padding = piece_length - total % piece_length;
            stretches.push_back(Stretch{total, padding, 0, true});
            total += padding;
        }
    }
    const std::uint64_t pieces = (total + piece_length - 1) / piece_length;
    std::vector<std::array<std::byte, 20>> digests(static_cast<std::size_t>(pieces));

    // One piece in memory per worker, within about 256 MiB.
    const unsigned cores = threads != 0 ? threads : std::max(1U, std::thread::hardware_concurrency());
    const auto workers =
        static_cast<unsigned>(std::clamp<std::uint64_t>((std::uint64_t{256} << 20) / piece_length, 1, cores));
    auto hashed = run_in_order(
        pieces, workers,
        [&] {
            return Scratch{ByteBuffer(piece_length), {}};
        },
        [&](std::uint64_t piece, Scratch& scratch) -> Status {
            const std::uint64_t begin = piece * piece_length;
            const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(piece_length, total - begin));
            const std::span<std::byte> bytes(scratch.buffer.data(), length);
            if (auto read = read_piece(files, stretches, begin, bytes, scratch.file, progress); !read) {
                return read;
            }
            const auto digest = swarmkeep_bencode::sha1(ByteView(bytes));
            std::copy(digest.bytes().begin(), digest.bytes().end(), digests[static_cast<std::size_t>(piece)].begin());
            return {};
        },
        progress);
    if (auto checked = hashed ? check_sizes(files, false, progress) : hashed; !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    ByteBuffer out;
    out.reserve(digests.size() * 20);
    for (const auto& digest : digests) {
        out.insert(out.end(), digest.begin(), digest.end());
    }
    return out;
}

std::uint32_t automatic_piece_length(std::uint64_t total) noexcept {
    for (std::uint64_t size = 262144; size <= 8388608; size *= 2) {
        if (total < 2001 * size) {
            return static_cast<std::uint32_t>(size);
        }
    }
    return 16777216;
}

// --- the walk ---

Result<std::string> utf8_file_name(const fs::path& name) {
    const std::string& native = name.native();
    if (detail::is_valid_utf8(native)) {
        return native;
    }
    return fail("file name is not valid Unicode: " + detail::utf8_lossy(native));
}

Status collect_files(const fs::path& folder, std::vector<std::string>& relative, std::vector<fs::path>& ancestors,
                     std::vector<SourceFile>& out) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(folder, ec);
    if (ec) {
        return system_failure(ec);
    }
    if (std::find(ancestors.begin(), ancestors.end(), canonical) != ancestors.end()) {
        swarmkeep::log::warn(log_target, "not following {}: it loops back to a parent folder", folder.string());
        return {};
    }
    fs::directory_iterator it(folder, ec);
    if (ec) {
        return system_failure(ec);
    }
    std::vector<fs::path> names;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            break;  // an entry that cannot be read ends the listing quietly
        }
        names.push_back(it->path().filename());
    }
    std::sort(names.begin(), names.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });

    ancestors.push_back(canonical);
    for (const fs::path& name : names) {
        auto text = utf8_file_name(name);
        if (!text) {
            ancestors.pop_back();
            return std::unexpected(std::move(text.error()));
        }
        const fs::path full = folder / name;
        std::error_code kind_ec;
        const auto status = fs::status(full, kind_ec);  // follows links
        if (kind_ec) {
            continue;
        }
        if (fs::is_directory(status)) {
            relative.push_back(*text);
            auto walked = collect_files(full, relative, ancestors, out);
            relative.pop_back();
            if (!walked) {
                ancestors.pop_back();
                return walked;
            }
        } else if (fs::is_regular_file(status)) {
            std::error_code size_ec;
            const auto size = fs::file_size(full, size_ec);
            if (size_ec) {
                ancestors.pop_back();
                return system_failure(size_ec);
            }
            std::vector<std::string> components = relative;
            components.push_back(*text);
            out.push_back(SourceFile{std::move(components), full, size});
        }
    }
    ancestors.pop_back();
    return {};
}

// --- the whole creation ---

Result<ByteBuffer> create(const TorrentCreateOptions& options) {
    const auto name_path = source_name(options.source);
    if (!name_path) {
        return fail("source has no file name");
    }
    auto name = utf8_file_name(*name_path);
    if (!name) {
        return std::unexpected(std::move(name.error()));
    }

    std::vector<SourceFile> files;
    std::error_code ec;
    const auto status = fs::status(options.source, ec);
    const bool single_file = !ec && fs::is_regular_file(status);
    if (single_file) {
        const auto size = fs::file_size(options.source, ec);
        if (ec) {
            return system_failure(ec);
        }
        files.push_back(SourceFile{{*name}, options.source, size});
    } else {
        std::vector<std::string> relative;
        std::vector<fs::path> ancestors;
        if (auto walked = collect_files(options.source, relative, ancestors, files); !walked) {
            return std::unexpected(std::move(walked.error()));
        }
        std::sort(files.begin(), files.end(),
                  [](const SourceFile& a, const SourceFile& b) { return a.components < b.components; });
    }
    if (files.empty()) {
        return fail("no files to add");
    }

    std::uint64_t total = 0;
    for (const auto& f : files) {
        total += f.length;
    }
    const std::uint32_t piece_length = options.piece_size.value_or(automatic_piece_length(total));
    if (piece_length < block_size) {
        return fail("piece size must be at least 16 KiB");
    }
    if (!is_power_of_two(piece_length)) {
        return fail("piece size must be a power of two");
    }

    const bool with_v2 = options.version != TorrentVersion::V1;
    const bool with_v1 = options.version != TorrentVersion::V2;
    CreateProgress* progress = options.progress.get();
    if (progress != nullptr) {
        progress->total = total * ((with_v1 ? 1 : 0) + (with_v2 ? 1 : 0));
    }
    if (stop_requested(progress)) {
        return fail(cancelled());
    }

    V2Result v2;
    if (with_v2) {
        // Leaves do not depend on the piece length: 1 MiB stretches keep memory small.
        auto leaves = hash_v2_leaves(files, std::uint64_t{1} << 20, progress);
        if (!leaves) {
            return std::unexpected(std::move(leaves.error()));
        }
        std::set<Hash32> recorded;
        for (std::size_t i = 0; i < files.size(); ++i) {
            add_v2_file(files[i], std::move((*leaves)[i]), piece_length / block_size, v2, recorded);
        }
    }

    BencodeValue::Dict info;
    info.emplace_back("name", BencodeValue(*name));
    info.emplace_back("piece length", BencodeValue(static_cast<BencodeValue::Int>(piece_length)));
    if (with_v2) {
        info.emplace_back("meta version", BencodeValue(2));
        info.emplace_back("file tree", BencodeValue(std::move(v2.file_tree)));
    }
    if (options.is_private) {
        info.emplace_back("private", BencodeValue(1));
    }

    if (with_v1) {
        const bool pad = options.version == TorrentVersion::Hybrid && !single_file;
        auto pieces = hash_v1_pieces(files, piece_length, pad, 0, progress);
        if (!pieces) {
            return std::unexpected(std::move(pieces.error()));
        }
        if (single_file) {
            info.emplace_back("length", BencodeValue(static_cast<BencodeValue::Int>(files.front().length)));
        } else {
            BencodeValue::List list;
            std::uint64_t offset = 0;
            for (std::size_t i = 0; i < files.size(); ++i) {
                list.push_back(file_entry(files[i].length, files[i].components));
                offset += files[i].length;
                if (pad && i + 1 < files.size() && offset % piece_length != 0) {
                    const std::uint64_t padding = piece_length - offset % piece_length;
                    list.push_back(padding_file_entry(padding));
                    offset += padding;
                }
            }
            info.emplace_back("files", BencodeValue(std::move(list)));
        }
        info.emplace_back("pieces", BencodeValue(ByteView(*pieces)));
    }

    BencodeValue::Dict top;
    if (!options.trackers.empty()) {
        top.emplace_back("announce", BencodeValue(options.trackers.front()));
        BencodeValue::List tiers;
        for (const auto& tracker : options.trackers) {
            tiers.push_back(string_list(std::span(&tracker, 1)));
        }
        top.emplace_back("announce-list", BencodeValue(std::move(tiers)));
    }
    if (!options.comment.empty()) {
        top.emplace_back("comment", BencodeValue(options.comment));
    }
    top.emplace_back("created by", BencodeValue(options.created_by));
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    top.emplace_back("creation date", BencodeValue(static_cast<BencodeValue::Int>(now)));
    top.emplace_back("info", BencodeValue(std::move(info)));
    if (!v2.piece_layers.empty()) {
        BencodeValue::Dict layers;
        for (auto& [root, layer] : v2.piece_layers) {
            layers.emplace_back(swarmkeep_bencode::to_string(root.bytes()), BencodeValue(std::move(layer)));
        }
        top.emplace_back("piece layers", BencodeValue(std::move(layers)));
    }
    if (!options.web_seeds.empty()) {
        top.emplace_back("url-list", string_list(options.web_seeds));
    }
    // A stop asked for while the last piece was hashed still ends it.
    if (stop_requested(progress)) {
        return fail(cancelled());
    }
    return BencodeValue(std::move(top)).encode();
}

// --- writing ---

Status write_torrent_file(const fs::path& target, ByteView bytes) {
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        return fail(Error::last_system());
    }
    const fs::path temp = pattern;
    auto discard = [&](Error error) -> Status {
        ::close(fd);
        std::error_code ignored;
        fs::remove(temp, ignored);
        return fail(std::move(error));
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return discard(Error::last_system());
        }
        done += static_cast<std::size_t>(n);
    }
    // Readable like any file the user saves; mkstemp makes it owner-only.
    if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) {
        return discard(Error::last_system());
    }
    if (::close(fd) != 0) {
        const Error error = Error::last_system();
        std::error_code ignored;
        fs::remove(temp, ignored);
        return fail(error);
    }
    std::error_code ec;
    fs::rename(temp, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return system_failure(ec);
    }
    return {};
}

}  // namespace bittorrent::torrent_create
