// The globals one window shares with every part and popup inside it: the
// translation lookup, the palette, the screen limit, the column geometry of its
// lists and the text hooks. Each window has its own; the window controller
// makes it, hands it to the window's root as `globals` and configures it, and
// every component declares `required property SharedGlobals globals` that its
// host binds. UI thread only.
#pragma once

#include <functional>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include "ui/runtime/column_set.hpp"
#include "ui/runtime/screen_limit.hpp"
#include "ui/runtime/translator.hpp"
#include "ui/runtime/window_palette.hpp"

namespace ui {

// What a click on a shown value and the copy entries ask of the controller.
class TextActions : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("a window's globals make it")

public:
    explicit TextActions(QObject* parent = nullptr) : QObject(parent) {}

    // A click on a value; no handler is installed, so the answer is false.
    Q_INVOKABLE bool activate(const QString& text);
    // Puts a text on the clipboard through the controller's handler.
    Q_INVOKABLE void copy_text(const QString& text);

    void set_activate_handler(std::function<bool(const QString&)> handler) { m_activate = std::move(handler); }
    void set_copy_handler(std::function<void(const QString&)> handler) { m_copy = std::move(handler); }

private:
    std::function<bool(const QString&)> m_activate;
    std::function<void(const QString&)> m_copy;
};

class SharedGlobals : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(ui::TextActions* text_actions READ text_actions CONSTANT)
    Q_PROPERTY(ui::ColumnSet* torrent_columns READ torrent_columns CONSTANT)
    Q_PROPERTY(ui::ColumnSet* file_columns READ file_columns CONSTANT)
    Q_PROPERTY(ui::ColumnSet* peer_columns READ peer_columns CONSTANT)
    Q_PROPERTY(ui::ColumnSet* tracker_columns READ tracker_columns CONSTANT)
    Q_PROPERTY(ui::Translator* translator READ translator CONSTANT)
    Q_PROPERTY(ui::ScreenLimit* screen_limit READ screen_limit CONSTANT)
    Q_PROPERTY(ui::WindowPalette* palette READ palette CONSTANT)

public:
    explicit SharedGlobals(QObject* parent = nullptr);

    [[nodiscard]] TextActions* text_actions() const { return m_text_actions; }
    // The torrent list's columns keep 16 px of room after the last one.
    [[nodiscard]] ColumnSet* torrent_columns() const { return m_torrent_columns; }
    [[nodiscard]] ColumnSet* file_columns() const { return m_file_columns; }
    [[nodiscard]] ColumnSet* peer_columns() const { return m_peer_columns; }
    [[nodiscard]] ColumnSet* tracker_columns() const { return m_tracker_columns; }
    [[nodiscard]] Translator* translator() const { return m_translator; }
    [[nodiscard]] ScreenLimit* screen_limit() const { return m_screen_limit; }
    [[nodiscard]] WindowPalette* palette() const { return m_palette; }

private:
    TextActions* m_text_actions;
    ColumnSet* m_torrent_columns;
    ColumnSet* m_file_columns;
    ColumnSet* m_peer_columns;
    ColumnSet* m_tracker_columns;
    Translator* m_translator;
    ScreenLimit* m_screen_limit;
    WindowPalette* m_palette;
};

}  // namespace ui
