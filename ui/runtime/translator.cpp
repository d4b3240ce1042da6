// The translation global.
#include "ui/runtime/translator.hpp"

namespace ui {

void Translator::set_revision(int revision) {
    if (revision == m_revision) {
        return;
    }
    m_revision = revision;
    Q_EMIT revision_changed();
}

void Translator::set_right_to_left(bool right_to_left) {
    if (right_to_left == m_right_to_left) {
        return;
    }
    m_right_to_left = right_to_left;
    Q_EMIT right_to_left_changed();
}

void Translator::set_handler(Handler handler) {
    m_handler = std::move(handler);
    Q_EMIT revision_changed();
}

QString Translator::translate(int, const QString& key) const { return m_handler ? m_handler(key) : QString(); }

}  // namespace ui
