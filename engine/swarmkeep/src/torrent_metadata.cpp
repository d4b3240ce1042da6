// Resolving a torrent's info dictionary into the records the engine works with.
#include "swarmkeep/torrent_metadata.hpp"

#include "detail/text_decode.hpp"

namespace swarmkeep {

base::Result<std::shared_ptr<const TorrentMetadata>> TorrentMetadata::create(
    swarmkeep_bencode::ByteBuffer info_bytes, swarmkeep_bencode::ByteBuffer torrent_bytes,
    std::optional<std::string> encoding) {
    // Built in place: the parsed info keeps views into the bytes held here.
    auto meta = std::make_shared<TorrentMetadata>(Key{});
    if (!info_bytes.empty() || encoding) {
        Extra& extra = meta->extra();
        extra.info_bytes = std::move(info_bytes);
        extra.encoding = std::move(encoding);
    }
    meta->m_info_view = meta->own_info_bytes();
    meta->m_torrent_bytes = std::move(torrent_bytes);
    return parse(std::move(meta));
}

base::Result<std::shared_ptr<const TorrentMetadata>> TorrentMetadata::create_within(
    swarmkeep_bencode::ByteBuffer torrent_bytes, std::size_t info_offset, std::size_t info_size,
    std::optional<std::string> encoding) {
    if (info_offset > torrent_bytes.size() || info_size > torrent_bytes.size() - info_offset) {
        return base::fail("info dictionary outside the torrent file");
    }
    auto meta = std::make_shared<TorrentMetadata>(Key{});
    meta->m_torrent_bytes = std::move(torrent_bytes);
    meta->m_info_view = swarmkeep_bencode::ByteView(meta->m_torrent_bytes).subspan(info_offset, info_size);
    if (encoding) {
        meta->extra().encoding = std::move(encoding);
    }
    return parse(std::move(meta));
}

base::Result<std::shared_ptr<const TorrentMetadata>> TorrentMetadata::parse(std::shared_ptr<TorrentMetadata> meta) {
    auto info = swarmkeep_bencode::parse_info(meta->m_info_view);
    if (!info) {
        return base::fail(std::move(info.error()));
    }
    meta->m_info = std::move(*info);
    auto lengths = Lengths::make(meta->m_info.total_length, meta->m_info.piece_length);
    if (!lengths) {
        return base::fail(std::move(lengths.error()));
    }
    meta->m_lengths = *lengths;
    auto files = file_infos(meta->m_info, meta->encoding());
    if (!files) {
        return base::fail(std::move(files.error()));
    }
    meta->m_files = std::move(*files);
    meta->m_hashes = swarmkeep_bencode::info_hashes(meta->m_info_view);
    return std::shared_ptr<const TorrentMetadata>(std::move(meta));
}

std::shared_ptr<const TorrentMetadata> TorrentMetadata::with_raw_info(
    std::shared_ptr<const swarmkeep_bencode::ByteBuffer> raw) const {
    // The parse points into the bytes held here, so the copy parses its own copy
    // again, laid out as these are; these bytes parsed once already, so that cannot
    // fail.
    const bool within = own_info_bytes().empty() && !m_info_view.empty();
    auto made =
        within ? create_within(m_torrent_bytes, static_cast<std::size_t>(m_info_view.data() - m_torrent_bytes.data()),
                               m_info_view.size(), encoding())
               : create(own_info_bytes(), m_torrent_bytes, encoding());
    auto meta = std::const_pointer_cast<TorrentMetadata>(made.value());
    meta->extra().raw_info = std::move(raw);
    meta->m_hashes = swarmkeep_bencode::info_hashes(meta->info_bytes());
    return meta;
}

namespace {

// Less than this in piece hashes is not worth a second parse when the torrent wakes.
constexpr std::size_t k_min_dropped_hash_bytes = 1024;

}  // namespace

TorrentMetadata::Extra& TorrentMetadata::extra() {
    if (!m_extra) {
        m_extra = std::make_unique<Extra>();
    }
    return *m_extra;
}

const swarmkeep_bencode::ByteBuffer& TorrentMetadata::own_info_bytes() const noexcept {
    static const swarmkeep_bencode::ByteBuffer k_none;
    return m_extra ? m_extra->info_bytes : k_none;
}

const std::optional<std::string>& TorrentMetadata::encoding() const noexcept {
    static const std::optional<std::string> k_none;
    return m_extra ? m_extra->encoding : k_none;
}

const swarmkeep_bencode::ByteBuffer& TorrentMetadata::torrent_bytes() const noexcept {
    static const swarmkeep_bencode::ByteBuffer k_none;
    return m_pieces_dropped ? k_none : m_torrent_bytes;
}

std::shared_ptr<const TorrentMetadata> TorrentMetadata::without_piece_hashes() const {
    using swarmkeep_bencode::ByteView;
    if (m_pieces_dropped || (m_extra && (m_extra->raw_info || !m_extra->info_bytes.empty())) ||
        m_info.pieces.size() < k_min_dropped_hash_bytes) {
        return nullptr;
    }
    const std::byte* base = m_torrent_bytes.data();
    const std::size_t end = m_torrent_bytes.size();
    const auto offset_of = [base, end](ByteView view) -> std::optional<std::size_t> {
        if (view.data() < base || view.data() > base + end) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(view.data() - base);
    };
    const auto payload = offset_of(m_info.pieces);
    if (!payload || !offset_of(m_info_view)) {
        return nullptr;
    }
    // The string "N:<hashes>" becomes "0:": the bytes before it keep their place,
    // the bytes after it move down by what it lost.
    const std::string prefix = std::to_string(m_info.pieces.size()) + ":";
    if (*payload < prefix.size()) {
        return nullptr;
    }
    const std::size_t cut_from = *payload - prefix.size();
    const std::size_t cut_to = *payload + m_info.pieces.size();
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (m_torrent_bytes[cut_from + i] != static_cast<std::byte>(prefix[i])) {
            return nullptr;
        }
    }
    const std::size_t removed = cut_to - cut_from - 2;

    auto slim = std::make_shared<TorrentMetadata>(Key{});
    slim->m_torrent_bytes.reserve(end - removed);
    slim->m_torrent_bytes.insert(slim->m_torrent_bytes.end(), m_torrent_bytes.begin(),
                                 m_torrent_bytes.begin() + static_cast<std::ptrdiff_t>(cut_from));
    slim->m_torrent_bytes.push_back(std::byte{'0'});
    slim->m_torrent_bytes.push_back(std::byte{':'});
    slim->m_torrent_bytes.insert(slim->m_torrent_bytes.end(),
                                 m_torrent_bytes.begin() + static_cast<std::ptrdiff_t>(cut_to), m_torrent_bytes.end());
    const std::byte* slim_base = slim->m_torrent_bytes.data();
    // A view into the old bytes, moved onto the new ones (a view elsewhere stays).
    const auto moved = [&](ByteView view) -> ByteView {
        const auto at = offset_of(view);
        if (!at) {
            return view;
        }
        if (view.empty()) {
            return {slim_base, 0};
        }
        const std::size_t last = *at + view.size();
        if (last <= cut_from) {
            return {slim_base + *at, view.size()};
        }
        if (*at >= cut_to) {
            return {slim_base + *at - removed, view.size()};
        }
        if (*at <= cut_from && last >= cut_to) {
            return {slim_base + *at, view.size() - removed};
        }
        return {slim_base + cut_from, 0};  // the hashes themselves
    };
    const auto moved_all = [&](std::vector<ByteView>& views) {
        for (ByteView& view : views) {
            view = moved(view);
        }
    };
    slim->m_info = m_info;
    auto& info = slim->m_info;
    if (info.name) {
        info.name = moved(*info.name);
    }
    info.pieces = ByteView(slim_base + cut_from, 0);
    for (auto& file : info.files) {
        moved_all(file.path);
        if (file.attr) {
            file.attr = moved(*file.attr);
        }
        if (file.sha1) {
            file.sha1 = moved(*file.sha1);
        }
        if (file.symlink_path) {
            moved_all(*file.symlink_path);
        }
        if (file.md5sum) {
            file.md5sum = moved(*file.md5sum);
        }
    }
    if (info.file_tree) {
        info.file_tree = moved(*info.file_tree);
    }
    info.raw = moved(info.raw);
    slim->m_info_view = moved(m_info_view);
    if (encoding()) {
        slim->extra().encoding = encoding();
    }
    slim->m_lengths = m_lengths;
    slim->m_files = m_files;
    slim->m_hashes = m_hashes;
    slim->m_pieces_dropped = true;
    return slim;
}

base::Result<std::shared_ptr<const TorrentMetadata>> TorrentMetadata::with_piece_hashes(
    swarmkeep_bencode::ByteBuffer torrent_bytes) const {
    if (!m_pieces_dropped) {
        return base::fail("the torrent's metadata is whole already");
    }
    constexpr std::string_view k_mismatch = "the stored torrent file does not match the torrent";
    // Found again rather than taken from before: the file's other keys may have
    // been written anew around the same info dictionary.
    const auto parsed = swarmkeep_bencode::parse_torrent(torrent_bytes);
    if (!parsed) {
        return base::fail(base::Error(std::string(k_mismatch), std::move(parsed.error())));
    }
    const auto info_offset = static_cast<std::size_t>(parsed->info.raw.data() - torrent_bytes.data());
    const std::size_t info_size = parsed->info.raw.size();
    auto full = create_within(std::move(torrent_bytes), info_offset, info_size, encoding());
    if (!full) {
        return base::fail(base::Error(std::string(k_mismatch), std::move(full.error())));
    }
    if ((*full)->info_hashes().v1 != m_hashes.v1 || (*full)->info_hashes().v2 != m_hashes.v2) {
        return base::fail(std::string(k_mismatch));
    }
    return full;
}

std::optional<std::string> TorrentMetadata::name() const {
    if (!m_info.name) {
        return std::nullopt;
    }
    auto text = detail::decode_strict(*m_info.name, encoding());
    if (!text || text->empty()) {
        return std::nullopt;
    }
    return text;
}

bool TorrentMetadata::has_own_folder() const {
    if (m_hashes.v2 && !m_hashes.v1) {
        return m_files.size() >= 2;
    }
    return m_info.multi_file;
}

std::optional<swarmkeep_bencode::Id20> TorrentMetadata::other_info_hash(const swarmkeep_bencode::Id20& known_as) const {
    if (!m_hashes.v1 || !m_hashes.v2) {
        return std::nullopt;
    }
    const auto truncated = *swarmkeep_bencode::Id20::from_bytes(m_hashes.v2->bytes().first(20));
    if (known_as == *m_hashes.v1) {
        return truncated;
    }
    if (known_as == truncated) {
        return *m_hashes.v1;
    }
    return std::nullopt;
}

}  // namespace swarmkeep
