// The web interface's parsers of outside input fed arbitrary bytes: JSON bodies
// into every request record, Range headers, Basic credentials, Cookie pieces,
// query strings, chunked bodies and PEM files. None may crash; each answer must
// be consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "swarmkeep/base/quote.hpp"
#include "webui/qbt/qbt.hpp"
#include "webui/remote/page.hpp"
#include "webui/remote/plugin_ui.hpp"
#include "webui/remote/records.hpp"
#include "webui/server/auth.hpp"
#include "webui/server/detail/base64.hpp"
#include "webui/server/detail/chunked_body.hpp"
#include "webui/server/detail/pem.hpp"
#include "webui/server/http.hpp"
#include "webui/server/json_read.hpp"
#include "webui/server/json_write.hpp"

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

void json_records(std::string_view text) {
    auto value = webui::json::parse(text);
    if (!value) {
        check(!value.error().message.empty());
        return;
    }
    (void)webui::read_add_batch(*value);
    (void)webui::read_inspect_batch(*value);
    (void)webui::read_queue_request(*value);
    (void)webui::read_file_priority_request(*value);
    (void)webui::read_tracker_request(*value);
    (void)webui::read_tags_request(*value);
    (void)webui::read_limits_request(*value);
    (void)webui::read_alt_speed_request(*value);
    (void)webui::read_enabled_body(*value);
    (void)webui::read_location_request(*value);
    (void)webui::read_rename_request(*value);
    (void)webui::read_setting_request(*value);
    (void)webui::read_path_request(*value);
    (void)webui::read_ui_event(*value);
    if (auto batch = webui::read_add_batch(*value)) {
        (void)webui::validate_batch(*batch);
    }
    // A string reads back as the same text once written.
    if (value->kind == webui::json::Value::Kind::string) {
        auto again = webui::json::parse(swarmkeep::base::json_quoted(value->text));
        check(again && again->text == value->text);
    }
}

void range(std::string_view text, std::uint64_t length) {
    const auto r = webui::parse_range(text, length);
    if (r) {
        check(length > 0 && r->first <= r->second && r->second < length);
    }
}

void basic(std::string_view text) {
    const auto pair = webui::auth::parse_basic(text);
    if (pair) {
        // Its canonical header reads back as the same pair.
        const auto again =
            webui::auth::parse_basic("Basic " + webui::detail::encode_base64(pair->username + ":" + pair->password));
        check(again && *again == *pair);
    }
}

// A chunked body read whole and split in two gives the same outcome and data,
// never more than the limit.
void chunked(std::string_view text) {
    const std::size_t limit = 64;
    webui::detail::ChunkedBody whole(limit);
    std::string all;
    std::size_t used = 0;
    const auto status = whole.feed(text, all, used);
    check(used <= text.size() && all.size() <= limit);
    const std::size_t cut = text.size() / 2;
    webui::detail::ChunkedBody split(limit);
    std::string parts;
    std::size_t first = 0;
    auto again = split.feed(text.substr(0, cut), parts, first);
    if (again == webui::detail::ChunkedBody::Status::more) {
        std::size_t second = 0;
        again = split.feed(text.substr(cut), parts, second);
        first += second;
    }
    check(again == status && parts == all && first == used);
}

void pem(std::string_view text) {
    webui::detail::PemReader reader(text);
    for (int n = 0; n < 64; ++n) {
        auto section = reader.next();
        if (!section || !*section) {
            return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 6) {
    case 0:
        json_records(text);
        break;
    case 1:
        range(text, size * 37);
        range(text, 0);
        break;
    case 2:
        basic(text);
        break;
    case 3: {
        webui::Headers headers;
        headers.add("Cookie", text);
        (void)webui::qbt::sid_cookie(headers);
        (void)webui::qbt::cookie_sid_value(text);
        break;
    }
    case 4:
        (void)webui::query_value(text, "path");
        (void)webui::read_delete_files(text);
        (void)webui::auth::book_key(std::string(text));
        (void)webui::auth::is_phc_string(text);
        (void)webui::auth::is_own_host(text, {"box", "*.example.org"});
        chunked(text);
        break;
    default:
        pem(text);
        break;
    }
    return 0;
}
