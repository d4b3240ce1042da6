// The per-window globals.
#include "ui/runtime/shared_globals.hpp"

namespace ui {

bool TextActions::activate(const QString& text) { return m_activate ? m_activate(text) : false; }

void TextActions::copy_text(const QString& text) {
    if (m_copy) {
        m_copy(text);
    }
}

SharedGlobals::SharedGlobals(QObject* parent)
    : QObject(parent),
      m_text_actions(new TextActions(this)),
      m_torrent_columns(new ColumnSet(16, this)),
      m_file_columns(new ColumnSet(0, this)),
      m_peer_columns(new ColumnSet(0, this)),
      m_tracker_columns(new ColumnSet(0, this)),
      m_translator(new Translator(this)),
      m_screen_limit(new ScreenLimit(this)),
      m_palette(new WindowPalette(this)) {}

}  // namespace ui
