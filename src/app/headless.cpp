// The headless run loop.
#include "app/headless.hpp"

#include <pthread.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <unicode/unistr.h>
#include <boost/asio/signal_set.hpp>

#include "app/stop_deadline.hpp"
#include "bittorrent/session.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "webui/server/start.hpp"

namespace app {

namespace log = swarmkeep::log;
namespace bs = bittorrent::session;

namespace {

constexpr std::string_view k_target = "ferrowisp_gui";

std::string full_lower(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).toLower().toUTF8String(out);
    return out;
}

}  // namespace

class StopChannel {
public:
    void send(std::string name) {
        {
            const std::lock_guard lock(m_lock);
            m_messages.push_back(std::move(name));
        }
        m_ready.notify_all();
    }
    std::optional<std::string> receive_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(m_lock);
        if (!m_ready.wait_for(lock, limit, [&] { return !m_messages.empty(); })) {
            return std::nullopt;
        }
        std::string name = std::move(m_messages.front());
        m_messages.pop_front();
        return name;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<std::string> m_messages;
};

namespace {

// One watcher per console event, each waiting once on the watchers' own context.
void watch_signal(boost::asio::io_context& io, int number, std::string name, const std::shared_ptr<StopChannel>& stop) {
    auto signals = std::make_shared<boost::asio::signal_set>(io, number);
    signals->async_wait([signals, name = std::move(name), stop](const boost::system::error_code& ec, int) {
        if (!ec) {
            stop_deadline::stop_asked();
            stop->send(name);
        }
    });
}

void print_event(const bs::SessionEvent& event, const i18n::Translations& tr, std::ostream& out, std::ostream& err) {
    if (const auto* added = std::get_if<bs::event::TorrentAdded>(&event)) {
        out << i18n::translate_with(tr, "torrent_added", {added->name}) << '\n' << std::flush;
    } else if (const auto* dup = std::get_if<bs::event::TorrentsDuplicate>(&event)) {
        out << i18n::translate_with(tr, "torrents_duplicate", {dup->name}) << '\n' << std::flush;
    } else if (const auto* done = std::get_if<bs::event::DownloadComplete>(&event)) {
        out << i18n::translate(tr, "download_complete") << ": " << done->name << '\n' << std::flush;
    } else if (const auto* error = std::get_if<bs::event::Error>(&event)) {
        err << error->message.render(tr) << '\n' << std::flush;
    }
}

// The web interface is the only way into a headless run, so a change of its
// settings (a new port, password or certificate, written by the web remote or
// the command line) takes effect at once instead of at the next start.
void restart_web_on_change(RunContext& context, webui::WebSettings& started_with, std::ostream& err) {
    webui::WebSettings now = webui::WebSettings::load(*context.config);
    if (now == started_with) {
        return;
    }
    started_with = std::move(now);
    log::info(k_target, "the web interface settings changed - restarting it");
    auto restarted = webui::restart(context.web, context.service, context.config, context.profile);
    if (restarted) {
        context.web = std::move(*restarted);
        return;
    }
    context.web.reset();
    const std::string chain = restarted.error().chain();
    log::error(k_target, "web interface did not start: {}", chain);
    err << "web interface did not start: " << chain << '\n' << std::flush;
}

}  // namespace

std::shared_ptr<StopChannel> watch_stop_signals() {
    auto stop = std::make_shared<StopChannel>();
    // On a thread of their own, not the service's: a stalled engine holds its
    // threads, and the stop must still be seen (and bounded, see stop_deadline).
    // The thread lives as long as the process, which ends without joining it.
    auto io = std::make_shared<boost::asio::io_context>(1);
    // Ctrl-Break has no Linux counterpart; a polite kill (SIGTERM) stops the run
    // the same way, and a closed terminal sends SIGHUP.
    watch_signal(*io, SIGINT, "Ctrl-C", stop);
    watch_signal(*io, SIGTERM, "Ctrl-Break", stop);
    watch_signal(*io, SIGHUP, "console close", stop);
    std::thread([io] {
        pthread_setname_np(pthread_self(), "fw-stop-signals");
        io->run();
    }).detach();
    return stop;
}

void open_arguments(bs::Session& service, const cli::ArgumentList& args, std::ostream& err) {
    for (const auto& arg : args) {
        if (arg.size() >= 7 && arg.starts_with("magnet:")) {
            service.add_torrent(bs::Magnet{arg}, bs::AddTorrentOptions{});
            continue;
        }
        if (!full_lower(arg).ends_with(".torrent")) {
            continue;
        }
        std::ifstream in(arg, std::ios::binary);
        std::vector<char> bytes;
        if (in) {
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        if (!in && !in.eof()) {
            const std::string reason = std::error_code(errno, std::generic_category()).message();
            log::error(k_target, "cannot read {}: {}", arg, reason);
            err << arg << ": " << reason << '\n' << std::flush;
            continue;
        }
        bs::TorrentFile file;
        file.bytes.resize(bytes.size());
        std::memcpy(file.bytes.data(), bytes.data(), bytes.size());
        service.add_torrent(std::move(file), bs::AddTorrentOptions{});
    }
}

namespace {

// Prints the service's events on a thread of its own as they arrive; the run
// loop's own output goes through locked(), so that lines stay whole. The thread
// sleeps until the queue's doorbell rings or stop() is called: an idle run never
// wakes it.
class EventPrinter {
public:
    EventPrinter(bs::EventReceiver& events, const i18n::Translations& tr, std::ostream& out, std::ostream& err)
        : m_events(events) {
        // Rung on the emitting thread under the queue's lock: it only wakes the printer.
        events.set_doorbell([this] {
            {
                const std::lock_guard lock(m_wake_lock);
                m_rung = true;
            }
            m_wake.notify_one();
        });
        m_thread = std::thread([this, &events, &tr, &out, &err] {
            for (;;) {
                while (auto event = events.try_receive()) {
                    const std::lock_guard lock(m_lock);
                    print_event(*event, tr, out, err);
                }
                std::unique_lock lock(m_wake_lock);
                m_wake.wait(lock, [&] { return m_rung || m_stopping; });
                if (m_stopping) {
                    return;
                }
                m_rung = false;
            }
        });
    }
    EventPrinter(const EventPrinter&) = delete;
    EventPrinter& operator=(const EventPrinter&) = delete;
    ~EventPrinter() { stop(); }

    template <class F>
    void locked(F&& f) {
        const std::lock_guard lock(m_lock);
        f();
    }
    // Waits for the thread; idempotent.
    void stop() {
        m_events.set_doorbell(nullptr);
        {
            const std::lock_guard lock(m_wake_lock);
            m_stopping = true;
        }
        m_wake.notify_one();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    bs::EventReceiver& m_events;
    std::mutex m_lock;
    std::mutex m_wake_lock;
    std::condition_variable m_wake;
    bool m_rung = false;
    bool m_stopping = false;
    std::thread m_thread;
};

}  // namespace

core::Result<int> run_headless(RunContext context, std::ostream& out, std::ostream& err) {
    auto& service = *context.service;
    const auto& tr = context.translations;
    // Watched before the banner invites Ctrl-C (start-up watches them from the
    // moment the service runs): one pressed in between would otherwise end the
    // process without saving which torrents were running.
    const auto stop = context.stop ? context.stop : watch_stop_signals();
    log::info(k_target, "running headless - Ctrl-C to stop");
    out << i18n::translate(tr, "cli_headless_running") << '\n';
    if (!context.web) {
        out << i18n::translate(tr, "cli_headless_no_webui") << '\n';
    }
    out << std::flush;
    auto events = service.subscribe();
    // Events are printed as they arrive ("Download complete" when the torrent
    // completes), not on the loop's once-a-second pass.
    EventPrinter printer(events, tr, out, err);
    printer.locked([&] { open_arguments(service, context.remaining, err); });

    webui::WebSettings web_settings = webui::WebSettings::load(*context.config);
    // The settings are read again only once the database changed: a pass that
    // finds it unchanged costs one look instead of a query per setting.
    std::optional<core::database::ChangeStamp> seen;
    struct QueueLimits {
        std::int64_t active = 0;
        std::int64_t downloads = 0;
        std::int64_t seeds = 0;
    } queue;
    for (;;) {
        if (stop->receive_for(std::chrono::seconds(1))) {
            break;
        }
        const auto stamp = core::database::change_stamp(context.config->database());
        const bool settings_may_differ = !stamp || !seen || *seen != *stamp;
        seen = stamp ? std::optional(*stamp) : std::nullopt;
        printer.locked([&] {
            if (settings_may_differ) {
                restart_web_on_change(context, web_settings, err);
            }
            while (auto list = context.forwarded.try_receive()) {
                if (list->empty()) {
                    log::info(k_target, "another launch asked for the window; this run has none");
                }
                open_arguments(service, *list, err);
            }
        });
        if (settings_may_differ) {
            namespace lt = core::settings::libtorrent;
            queue = {lt::active_limit.get(*context.config), lt::active_downloads.get(*context.config),
                     lt::active_seeds.get(*context.config)};
        }
        // A task of the service: a stalled engine never keeps this loop from seeing the stop.
        service.start_queue_pass(queue.active, queue.downloads, queue.seeds);
    }
    printer.stop();
    log::info(k_target, "shutting down");
    out << i18n::translate(tr, "cli_headless_stopping") << '\n' << std::flush;
    // No web request may change anything while the state is saved.
    if (context.web) {
        context.web->stop();
    }
    service.save_running_state();
    return 0;
}

}  // namespace app
