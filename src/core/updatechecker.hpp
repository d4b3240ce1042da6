// The update check: asks the product's release feed for the newest published
// release, compares its version with the running one and leaves the outcome in
// a shared slot that the window takes on its tick. Automatic at start-up (silent
// unless a newer release exists) and manual from the window (always an outcome).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/configuration.hpp"
#include "core/http_client_factory.hpp"
#include "swarmkeep/http/http_client.hpp"

namespace swarmkeep::runtime {
class Runtime;
}

namespace updatechecker {

inline constexpr std::string_view log_target = "ferrowisp_gui::updatechecker";

// The latest-release resource of the product's repository (drafts and
// pre-releases already left out by the service).
inline constexpr std::string_view endpoint = "https://api.github.com/repos/Brantwick/ferrowisp/releases/latest";
// The link offered when a release names no (usable) page of its own.
inline constexpr std::string_view home_page = "https://github.com/Brantwick/ferrowisp";
// Followed by the package family name of a packaged install.
inline constexpr std::string_view store_link_prefix = "ms-windows-store://pdp/?PFN=";
// A release document is a few KiB; this only bounds a broken answer.
inline constexpr std::size_t max_body_bytes = std::size_t{8} << 20;

// A newer release: its version without leading "v"s, and the address to offer.
struct FoundRelease {
    std::string version;
    std::string link;

    friend bool operator==(const FoundRelease&, const FoundRelease&) = default;
};

// One check's result. Found and no error: a newer release; neither: no newer
// release (manual checks only); an error and nothing found: the check failed
// (manual checks only).
struct UpdateOutcome {
    std::optional<FoundRelease> found;
    std::optional<std::string> error;
    bool manual = false;

    friend bool operator==(const UpdateOutcome&, const UpdateOutcome&) = default;
};

// Holds at most one outcome until the window takes it; a newer outcome replaces
// one not taken yet. Any thread.
class UpdateSlot {
public:
    UpdateSlot() = default;
    UpdateSlot(const UpdateSlot&) = delete;
    UpdateSlot& operator=(const UpdateSlot&) = delete;

    void put(UpdateOutcome outcome);
    // The outcome, leaving the slot empty.
    [[nodiscard]] std::optional<UpdateOutcome> take();

private:
    std::mutex m_mutex;
    std::optional<UpdateOutcome> m_outcome;
};

// Where a check asks, and for which install it links.
struct CheckTarget {
    std::string url{endpoint};
    std::optional<std::string> package_family_name;
};

// The ignored version a check compares against: empty for a manual check (no
// setting read), the stored one (empty when absent) for an automatic check, and
// none when `update_checks.enabled` is off (no automatic check at all).
[[nodiscard]] std::optional<std::string> ignored_version_for(const core::Configuration& config, bool manual);

// Where the release is asked for: the setting `update_checks.url`, or the
// product's endpoint when the setting is empty.
[[nodiscard]] std::string release_endpoint(const core::Configuration& config);

// Starts one check on the runtime and returns at once. When the HTTP client
// cannot be built, the failure is delivered here on the calling thread. The
// first form asks the release endpoint of the settings for this install, and
// only over https: another address is refused and delivered as the failure.
void start(swarmkeep::runtime::Runtime& runtime, const core::Configuration& config, std::shared_ptr<UpdateSlot> slot,
           bool manual, const core::HttpClientFactory& build_client);
void start(swarmkeep::runtime::Runtime& runtime, const core::Configuration& config, std::shared_ptr<UpdateSlot> slot,
           bool manual, const core::HttpClientFactory& build_client, CheckTarget target);

// The check itself: one GET of the target, then one outcome at most.
[[nodiscard]] boost::asio::awaitable<void> check(swarmkeep_http::HttpClient client, std::string ignored_version,
                                                 std::shared_ptr<UpdateSlot> slot, bool manual, CheckTarget target);

// Stores the outcome, except that an automatic check stores nothing unless it
// found a newer release.
void deliver(UpdateSlot& slot, std::optional<FoundRelease> found, std::optional<std::string> error, bool manual);

// Whether the candidate version is greater: leading "v"s dropped, pieces between
// dots compared as numbers (the leading digits of each; none, or too large, read
// 0), the shorter list filled with zeros.
[[nodiscard]] bool is_newer(std::string_view candidate, std::string_view current);

// The store page for a packaged install, else the page address unchanged.
[[nodiscard]] std::string release_link(std::string_view page, const std::optional<std::string>& package_family_name);

// Whether the text is an absolute https address with a host: the only kind of
// release page address the window is given to open.
[[nodiscard]] bool is_https_address(std::string_view text);

}  // namespace updatechecker
