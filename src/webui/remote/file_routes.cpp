// The file routes.
#include "webui/remote/file_routes.hpp"

#include "bittorrent/session.hpp"
#include "bittorrent/session_async.hpp"
#include "webui/remote/detail_documents.hpp"
#include "webui/remote/page.hpp"
#include "webui/remote/records.hpp"
#include "webui/remote/remote.hpp"
#include "webui/server/json_write.hpp"

namespace webui {

namespace asio = boost::asio;
namespace bs = bittorrent::session;

namespace {

class FileBody final : public BodySource {
public:
    explicit FileBody(bs::StreamedFile file) : m_file(std::move(file)) {}

    asio::awaitable<core::Result<std::optional<std::string>>> next() override {
        for (;;) {
            auto chunk = co_await m_file.chunks.next();
            if (!chunk) {
                co_return std::optional<std::string>{};
            }
            if (chunk->error) {
                co_return std::unexpected(core::AppError(std::move(*chunk->error)));
            }
            if (chunk->bytes.empty()) {
                continue;
            }
            co_return std::optional<std::string>(
                std::string(reinterpret_cast<const char*>(chunk->bytes.data()), chunk->bytes.size()));
        }
    }

private:
    bs::StreamedFile m_file;
};

}  // namespace

std::shared_ptr<BodySource> stream_body(bs::StreamedFile file) { return std::make_shared<FileBody>(std::move(file)); }

std::string disposition_file_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
            out += '_';
        } else if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
            out += '_';  // U+0080..U+009F
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

asio::awaitable<Response> get_files(RequestContext& ctx) {
    auto rows = co_await with_torrent(ctx, hash_param(ctx), [](const AppState& state, const std::string& h) {
        std::vector<std::string> texts;
        for (const auto& row : torrent_files(*state.session, *state.config, h)) {
            texts.push_back(to_json(row));
        }
        return json::array(texts);
    });
    co_return json_result(std::move(rows));
}

asio::awaitable<Response> set_file_priority(RequestContext& ctx) {
    auto hash = hash_param(ctx);
    auto body = json_input(ctx, &read_file_priority_request);
    if (!body) {
        co_return std::move(body.error());
    }
    if (auto refusal = check_priority(body->priority)) {
        co_return text_response(400, std::move(*refusal));
    }
    co_return co_await awaited_action(ctx, std::move(hash), [request = *body](bs::Session& s, std::string h) {
        return bs::async_set_file_priorities(s, std::move(h),
                                             {{static_cast<std::size_t>(request.index), request.priority}});
    });
}

asio::awaitable<Response> stream_file(RequestContext& ctx) {
    const std::string hash = hash_param(ctx);
    const auto index = index_param(ctx, "index");
    if (!index) {
        co_return index.error();
    }
    // A Range with bytes outside printable ASCII and tab counts as absent.
    std::optional<std::string> range_text;
    if (const std::string* range = ctx.request().headers.find("Range"); range != nullptr && is_visible_ascii(*range)) {
        range_text = *range;
    }
    const auto& session = ctx.state().session;
    const auto file_index = static_cast<std::size_t>(*index);
    // Opened only for the name and length; nothing is read before the first chunk is asked for.
    auto probe = session ? session->open_file_stream(hash, file_index, std::nullopt) : std::nullopt;
    if (!probe) {
        co_return text_response(404, "no such torrent, file, or metadata not resolved yet");
    }
    const std::string name = probe->name;
    const std::uint64_t length = probe->length;
    probe.reset();

    std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
    if (range_text) {
        range = parse_range(*range_text, length);
        if (!range) {
            Response unusable = empty_response(416);
            unusable.headers.set("Content-Range", "bytes */" + std::to_string(length));
            unusable.headers.set("Accept-Ranges", "bytes");
            co_return unusable;
        }
    }
    const auto [first, last] = range.value_or(std::pair<std::uint64_t, std::uint64_t>{0, length - 1});
    Response response;
    response.status = range ? 206 : 200;
    if (range) {
        response.headers.set("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                  std::to_string(length));
    }
    response.headers.set("Accept-Ranges", "bytes");
    response.headers.set("Content-Length", std::to_string(last - first + 1));
    response.headers.set("Content-Disposition", "inline; filename=\"" + disposition_file_name(name) + "\"");
    response.headers.set("Content-Type", mime_for_extension(name));
    if (ctx.request().method == "HEAD") {
        co_return response;
    }
    auto file = session->open_file_stream(hash, file_index, range);
    if (!file) {
        co_return text_response(404, "the torrent went away while opening the stream");
    }
    response.stream = stream_body(std::move(*file));
    co_return response;
}

}  // namespace webui
