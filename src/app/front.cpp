// The front of ferrowisp-gui.
#include "app/front.hpp"

#include <algorithm>
#include <iostream>

#include "app/help.hpp"
#include "app/start_flags.hpp"
#include "app/startup.hpp"
#include "cli/dbcli.hpp"
#include "cli/settings_cli.hpp"
#include "cli/web_cli.hpp"
#include "core/detail/database_text.hpp"
#include "core/profile.hpp"
#include "core/version.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/base/quote.hpp"

namespace app {

namespace {

constexpr std::string_view k_target = "ferrowisp_gui";

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return out;
}

// --portable: makes this copy portable, or says it already is.
bool switch_to_portable() {
    auto made = core::portable::make_portable();
    if (!made) {
        report_start_failure(made.error().chain());
        return false;
    }
    if (made->outcome == core::portable::PortableOutcome::made) {
        std::cout << "Ferrowisp is portable now: its settings, torrents and logs are kept in\n  "
                  << made->folder.string() << "\nDelete portable.txt there to go back.\n";
    } else {
        std::cout << "Ferrowisp is already portable, keeping its profile in " << made->folder.string() << "\n";
    }
    std::cout << std::flush;
    return true;
}

using Handler = cli::CommandResult (*)(const ArgumentList&, std::ostream&);

}  // namespace

void report_start_failure(std::string_view message) { report_start_failure(message, std::cerr); }

void report_start_failure(std::string_view message, std::ostream& err) {
    err << "Ferrowisp could not start: " << message << '\n' << std::flush;
}

bool take_flag(ArgumentList& args, std::string_view flag) {
    const auto it = std::ranges::find(args, flag);
    if (it == args.end()) {
        return false;
    }
    args.erase(it);
    return true;
}

std::optional<std::string> take_option(ArgumentList& args, std::string_view name) {
    const auto it = std::ranges::find_if(args, [&](const std::string& arg) {
        return arg == name || (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=');
    });
    if (it == args.end()) {
        return std::nullopt;
    }
    std::string value;
    if (it->size() > name.size()) {
        value = it->substr(name.size() + 1);
        args.erase(it);
    } else {
        const auto next = args.erase(it);
        if (next != args.end()) {
            value = std::move(*next);
            args.erase(next);
        }
    }
    return ascii_lower(core::detail::trim_whitespace(value));
}

std::expected<std::string, std::string> log_level_filter(std::string_view value) {
    if (value == "off" || value == "error" || value == "warn" || value == "info") {
        return std::string(value);
    }
    if (value == "debug" || value == "trace") {
        return "info,ferrowisp=" + std::string(value);
    }
    if (value.find_first_of(",=") != std::string_view::npos) {
        if (auto parsed = swarmkeep::log::Filter::parse(value); !parsed) {
            return std::unexpected("--log-level " + std::string(value) + ": " + parsed.error());
        }
        return std::string(value);
    }
    return std::unexpected(
        "--log-level takes one of off, error, warn, info, debug, trace, or a filter such as "
        "info,swarmkeep=debug - not " +
        swarmkeep::base::debug_quoted(value));
}

std::optional<std::string> renderer_refusal(std::string_view value) {
    if (value == "cpu" || value == "gpu") {
        return std::nullopt;
    }
    return "--renderer takes one of cpu, gpu - not " + swarmkeep::base::debug_quoted(value);
}

core::Result<int> main(ArgumentList args) {
    // A console run already has its console: nothing to attach here.
    if (!args.empty()) {
        if (args[0] == "-V" || args[0] == "--version") {
            std::cout << "Ferrowisp " << core::version << '\n' << std::flush;
            return exit_ok;
        }
        if (args[0] == "-h" || args[0] == "--help") {
            print_help(std::cout);
            return exit_ok;
        }
    }
    if (take_flag(args, "--headless")) {
        set_headless();
    }
    if (take_flag(args, "--autostart")) {
        set_autostart();
    }
    if (take_flag(args, "--reset-window")) {
        set_reset_window();
    }
    if (const auto renderer = take_option(args, "--renderer")) {
        if (const auto refusal = renderer_refusal(*renderer)) {
            std::cerr << *refusal << '\n' << std::flush;
            return exit_usage;
        }
        store_renderer_choice(*renderer);
    }
    std::optional<std::string> log_filter;
    if (const auto level = take_option(args, "--log-level")) {
        auto filter = log_level_filter(*level);
        if (!filter) {
            std::cerr << filter.error() << '\n' << std::flush;
            return exit_usage;
        }
        log_filter = std::move(*filter);
    }
    if (take_flag(args, "--portable") && !switch_to_portable()) {
        return exit_usage;
    }

    constexpr Handler handlers[] = {&webui::cli::run_web_command, &cli::dbcli::run, &cli::run_settings_command};
    for (const Handler handler : handlers) {
        auto outcome = handler(args, std::cout);
        if (!outcome) {
            std::cerr << outcome.error().chain() << '\n' << std::flush;
            return exit_usage;
        }
        if (*outcome == cli::Outcome::handled) {
            return exit_ok;
        }
    }
    return full_run(args, log_filter);
}

int lang_start(int argc, char** argv) {
    ArgumentList args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto result = main(std::move(args));
    if (result) {
        return *result;
    }
    const std::string chain = result.error().chain();
    swarmkeep::log::error(k_target, "startup failed: {}", chain);
    report_start_failure(chain);
    return exit_start_failure;
}

}  // namespace app
