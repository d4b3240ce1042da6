// The translation lookup every window shares with its parts: a revision that
// every text binding reads and the lookup itself, answered by the handler the
// window controller installs. Without a handler every text is empty.
#pragma once

#include <functional>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

namespace ui {

class Translator : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("a window's globals make it")
    Q_PROPERTY(int revision READ revision WRITE set_revision NOTIFY revision_changed)
    // Whether the language is written right to left: the windows mirror their layout.
    Q_PROPERTY(bool right_to_left READ right_to_left NOTIFY right_to_left_changed)

public:
    using Handler = std::function<QString(const QString& key)>;

    explicit Translator(QObject* parent = nullptr) : QObject(parent) {}

    [[nodiscard]] int revision() const { return m_revision; }
    void set_revision(int revision);
    // Raised by the language switch: every text binding asks again.
    void bump_revision() { set_revision(m_revision + 1); }

    // Installs the lookup and marks every text for a new lookup (the revision
    // keeps its value). UI thread only.
    void set_handler(Handler handler);

    [[nodiscard]] bool right_to_left() const { return m_right_to_left; }
    void set_right_to_left(bool right_to_left);

    // The text of a key; bindings pass the revision so that they depend on it.
    Q_INVOKABLE QString translate(int revision, const QString& key) const;

Q_SIGNALS:
    void revision_changed();
    void right_to_left_changed();

private:
    int m_revision = 0;
    bool m_right_to_left = false;
    Handler m_handler;
};

}  // namespace ui
