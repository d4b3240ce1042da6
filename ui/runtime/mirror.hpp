// Mirroring of what the markup places by x, for languages written right to
// left. Qt Quick mirrors anchors, positioners and text alignment
// (LayoutMirroring), but never an item's x. An item that places its children by
// x sets `Mirror.children: LayoutMirroring.enabled`: while it is true, each of
// its children is drawn, and takes its presses, at the mirror image of its place
// within the item (x becomes the item's width - x - the child's width). The
// children's x stay as written, so bindings between them hold, and a window
// written left to right is untouched. A Flickable that sets it mirrors the
// children of its content within the content's width (the view's, when the
// content is narrower), and keeps its view's distance from the content's right
// edge (so that it opens at the start of a right-to-left line) instead of from
// the left one.
//
// Children placed by anchors or by a positioner are mirrored by LayoutMirroring
// already: an item that mirrors its children places them by x (anchors.fill is
// the same either way).
#pragma once

#include <vector>

#include <QtQml/qqmlregistration.h>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QSizeF>

namespace ui {

class MirrorShift;

class MirrorAttached : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(bool children READ children WRITE set_children NOTIFY children_changed)

public:
    explicit MirrorAttached(QObject* parent);
    ~MirrorAttached() override;
    MirrorAttached(const MirrorAttached&) = delete;
    MirrorAttached& operator=(const MirrorAttached&) = delete;

    [[nodiscard]] bool children() const { return m_children; }
    void set_children(bool mirrored);

    // Where a child of the container is drawn: its x as written, or its mirror image.
    [[nodiscard]] qreal shown_x(const QQuickItem& child) const;

Q_SIGNALS:
    void children_changed();

private Q_SLOTS:
    // A Flickable's changes, taken by their names.
    void keep_from_right();
    void note_scroll();

private:
    void watch();
    void adopt_children();
    void adopt(QQuickItem* child);
    void update_shifts();
    [[nodiscard]] qreal container_width() const;
    [[nodiscard]] qreal real_property(const char* name) const;

    QPointer<QQuickItem> m_item;  // the item the property is set on
    // Whose children mirror: the item, or a Flickable's content.
    QPointer<QQuickItem> m_container;
    bool m_flickable = false;
    bool m_children = false;
    bool m_watching = false;
    std::vector<QPointer<MirrorShift>> m_shifts;
    // A mirrored Flickable's view, from the content's right edge.
    qreal m_from_right = 0;
    // The content's and the view's width it was last placed for.
    QSizeF m_placed_for;
    bool m_placing = false;
};

class Mirror : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Mirror is an attached property")
    QML_ATTACHED(MirrorAttached)

public:
    static MirrorAttached* qmlAttachedProperties(QObject* object) { return new MirrorAttached(object); }
};

}  // namespace ui
