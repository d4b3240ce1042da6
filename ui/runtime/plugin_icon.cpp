// The plugin icon item.
#include "ui/runtime/plugin_icon.hpp"

#include <map>
#include <mutex>
#include <string>

#include "swarmkeep/base/log.hpp"

namespace ui {

namespace {

constexpr std::string_view k_target = "ferrowisp_gui::ui";

// Whether this refused text of the plugin is news to the log: the last text
// logged is kept per plugin, so a window redrawn with the same icon logs once.
bool first_refusal(const std::string& plugin, const std::string& text) {
    static std::mutex lock;
    static std::map<std::string, std::string, std::less<>> logged;
    const std::lock_guard guard(lock);
    auto [it, added] = logged.try_emplace(plugin, text);
    if (added) {
        return true;
    }
    if (it->second == text) {
        return false;
    }
    it->second = text;
    return true;
}

}  // namespace

PluginIcon::PluginIcon(QQuickItem* parent) : PathShape(parent) {
    set_view_box(16);
    setImplicitSize(16, 16);
}

void PluginIcon::set_plugin(const QString& plugin) {
    if (plugin == m_plugin) {
        return;
    }
    m_plugin = plugin;
    apply();
    Q_EMIT icon_changed();
}

void PluginIcon::set_path(const QString& path) {
    if (path == m_path) {
        return;
    }
    m_path = path;
    apply();
    Q_EMIT icon_changed();
}

void PluginIcon::apply() {
    const std::string text = m_path.toStdString();
    const bool fits = text.size() <= max_plugin_icon_bytes;
    if (fits && parse_path_commands(text)) {
        set_commands(m_path);
        return;
    }
    set_commands(QString());
    if (first_refusal(m_plugin.toStdString(), text)) {
        swarmkeep::log::warn(k_target, "the icon of plugin {} is not drawn: {}", m_plugin.toStdString(),
                             fits ? "its path does not parse" : "its path is longer than 2048 bytes");
    }
}

}  // namespace ui
