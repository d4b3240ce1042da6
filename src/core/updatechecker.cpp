// The release request, the reading of its answer and the version comparison.
#include "core/updatechecker.hpp"

#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include "core/http_status.hpp"
#include "core/settings.hpp"
#include "core/version.hpp"
#include "platform/program.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/runtime/runtime.hpp"

namespace updatechecker {

namespace asio = boost::asio;
namespace log = swarmkeep::log;
namespace configuration = core::configuration;
using swarmkeep_http::HttpClient;

void UpdateSlot::put(UpdateOutcome outcome) {
    const std::lock_guard lock(m_mutex);
    m_outcome = std::move(outcome);
}

std::optional<UpdateOutcome> UpdateSlot::take() {
    const std::lock_guard lock(m_mutex);
    return std::exchange(m_outcome, std::nullopt);
}

void deliver(UpdateSlot& slot, std::optional<FoundRelease> found, std::optional<std::string> error, bool manual) {
    if (!found && !manual) {
        return;
    }
    slot.put(UpdateOutcome{std::move(found), std::move(error), manual});
}

namespace {

std::string_view without_leading_v(std::string_view text) {
    const auto first = text.find_first_not_of('v');
    return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

std::uint64_t piece_value(std::string_view piece) {
    std::uint64_t value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') {
            break;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            return 0;
        }
        value = value * 10 + digit;
    }
    return value;
}

std::vector<std::uint64_t> version_pieces(std::string_view text) {
    text = without_leading_v(text);
    std::vector<std::uint64_t> pieces;
    for (;;) {
        const auto dot = text.find('.');
        pieces.push_back(piece_value(text.substr(0, dot)));
        if (dot == std::string_view::npos) {
            return pieces;
        }
        text.remove_prefix(dot + 1);
    }
}

}  // namespace

bool is_newer(std::string_view candidate, std::string_view current) {
    auto a = version_pieces(candidate);
    auto b = version_pieces(current);
    const std::size_t n = std::max(a.size(), b.size());
    a.resize(n, 0);
    b.resize(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) {
            return a[i] > b[i];
        }
    }
    return false;
}

std::string release_link(std::string_view page, const std::optional<std::string>& package_family_name) {
    if (package_family_name) {
        return std::string(store_link_prefix) + *package_family_name;
    }
    return std::string(page);
}

bool is_https_address(std::string_view text) {
    auto url = boost::urls::parse_absolute_uri(text);
    return url && url->scheme_id() == boost::urls::scheme::https && url->has_authority() && !url->host().empty();
}

std::optional<std::string> ignored_version_for(const core::Configuration& config, bool manual) {
    if (manual) {
        return std::string();
    }
    if (!core::settings::update_checks::enabled.get(config)) {
        return std::nullopt;
    }
    return core::settings::update_checks::ignored_version.get(config);
}

namespace {

// The release page to offer: html_url when it is an https address. Anything else
// in that field is never handed to the window, which would open it.
std::string release_page(const boost::json::value& document) {
    const auto* object = document.if_object();
    const auto* field = object != nullptr ? object->if_contains("html_url") : nullptr;
    if (field == nullptr || !field->is_string()) {
        return std::string(home_page);
    }
    const std::string_view page = field->get_string();
    if (!is_https_address(page)) {
        log::warn(log_target, "update check: ignoring the release page {:?}, which is not an https address", page);
        return std::string(home_page);
    }
    return std::string(page);
}

std::string release_version(const boost::json::value& document) {
    const auto* object = document.if_object();
    const auto* field = object != nullptr ? object->if_contains("tag_name") : nullptr;
    if (field == nullptr || !field->is_string()) {
        return {};
    }
    return std::string(without_leading_v(field->get_string()));
}

}  // namespace

asio::awaitable<void> check(HttpClient client, std::string ignored_version, std::shared_ptr<UpdateSlot> slot,
                            bool manual, CheckTarget target) {
    swarmkeep_http::Request request(target.url, max_body_bytes);
    request.headers.push_back({"Accept", "application/vnd.github+json"});
    auto response = co_await client.get(std::move(request));
    if (!response) {
        deliver(*slot, std::nullopt, response.error().chain(), manual);
        co_return;
    }
    if (response->status < 200 || response->status > 299) {
        const std::string text = fmt::format("{} returned {}", target.url, core::status_text(response->status));
        log::info(log_target, "update check: {}", text);
        deliver(*slot, std::nullopt, text, manual);
        co_return;
    }
    boost::system::error_code ec;
    const boost::json::value document = boost::json::parse(response->body, ec);
    if (ec) {
        deliver(*slot, std::nullopt, fmt::format("error decoding response body: {}", ec.message()), manual);
        co_return;
    }
    std::string version = release_version(document);
    const std::string link = release_link(release_page(document), target.package_family_name);
    if (version.empty() || version == ignored_version || !is_newer(version, core::version)) {
        deliver(*slot, std::nullopt, std::nullopt, manual);
        co_return;
    }
    log::info(log_target, "update available: {} ({})", version, link);
    deliver(*slot, FoundRelease{std::move(version), link}, std::nullopt, manual);
}

std::string release_endpoint(const core::Configuration& config) {
    return core::settings::update_checks::url.get_non_empty(config);
}

void start(swarmkeep::runtime::Runtime& runtime, const core::Configuration& config, std::shared_ptr<UpdateSlot> slot,
           bool manual, const core::HttpClientFactory& build_client) {
    std::string url = release_endpoint(config);
    // The answer decides which release is offered: it is taken over TLS only.
    if (!is_https_address(url)) {
        if (ignored_version_for(config, manual)) {
            log::warn(log_target, "update check: the release address {:?} is not an https address", url);
            deliver(*slot, std::nullopt, fmt::format("the release address {} is not an https address", url), manual);
        }
        return;
    }
    start(runtime, config, std::move(slot), manual, build_client,
          CheckTarget{std::move(url), platform::package_family_name()});
}

void start(swarmkeep::runtime::Runtime& runtime, const core::Configuration& config, std::shared_ptr<UpdateSlot> slot,
           bool manual, const core::HttpClientFactory& build_client, CheckTarget target) {
    auto ignored = ignored_version_for(config, manual);
    if (!ignored) {
        return;
    }
    auto client = build_client ? build_client() : swarmkeep::base::fail("no HTTP client");
    if (!client) {
        deliver(*slot, std::nullopt, client.error().chain(), manual);
        return;
    }
    asio::co_spawn(runtime.executor(),
                   check(std::move(*client), std::move(*ignored), std::move(slot), manual, std::move(target)),
                   [](const std::exception_ptr& error) {
                       if (!error) {
                           return;
                       }
                       try {
                           std::rethrow_exception(error);
                       } catch (const std::exception& e) {
                           log::error(log_target, "update check stopped: {}", e.what());
                       } catch (...) {
                           log::error(log_target, "update check stopped");
                       }
                   });
}

}  // namespace updatechecker
