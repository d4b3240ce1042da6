// A plugin's icon (what its script gave ui_icon): path commands on the plugins'
// 16 by 16 grid, drawn like the program's own icons. The text comes from a
// script, so it is taken only while it is at most max_plugin_icon_bytes long
// and parses as M/L/Z commands with finite numbers; anything else draws
// nothing and is logged once, until the plugin gives another text.
#pragma once

#include <cstddef>

#include <QtQml/qqmlregistration.h>
#include <QString>

#include "ui/runtime/path_shape.hpp"

namespace ui {

// The longest icon text drawn, in bytes: what the plugin UI registry keeps.
inline constexpr std::size_t max_plugin_icon_bytes = 2048;

class PluginIcon : public PathShape {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString plugin READ plugin WRITE set_plugin NOTIFY icon_changed)
    Q_PROPERTY(QString path READ path WRITE set_path NOTIFY icon_changed)

public:
    explicit PluginIcon(QQuickItem* parent = nullptr);

    // The plugin the icon is of, named in the log line.
    [[nodiscard]] QString plugin() const { return m_plugin; }
    void set_plugin(const QString& plugin);
    // The plugin's text; the commands drawn are it, or none when it is refused.
    [[nodiscard]] QString path() const { return m_path; }
    void set_path(const QString& path);

Q_SIGNALS:
    void icon_changed();

private:
    void apply();

    QString m_plugin;
    QString m_path;
};

}  // namespace ui
