// Mirroring of what the markup places by x.
#include "ui/runtime/mirror.hpp"

#include <algorithm>

#include <QMatrix4x4>
#include <QVariant>

namespace ui {

// Draws one child at its mirror image: a shift along x, after its own place.
class MirrorShift : public QQuickTransform {
public:
    MirrorShift(MirrorAttached* owner, QQuickItem* container, QQuickItem* child)
        : QQuickTransform(owner), m_owner(owner), m_container(container), m_child(child) {}

    void applyTo(QMatrix4x4* matrix) const override {
        // A child taken elsewhere keeps this shift, which then does nothing.
        if (m_owner && m_child && m_container && m_child->parentItem() == m_container && m_owner->children()) {
            matrix->translate(float(m_owner->shown_x(*m_child) - m_child->x()), 0);
        }
    }
    void changed() { update(); }
    [[nodiscard]] QQuickItem* child() const { return m_child; }

private:
    QPointer<MirrorAttached> m_owner;
    QPointer<QQuickItem> m_container;
    QPointer<QQuickItem> m_child;
};

MirrorAttached::MirrorAttached(QObject* parent) : QObject(parent), m_item(qobject_cast<QQuickItem*>(parent)) {}

MirrorAttached::~MirrorAttached() = default;

void MirrorAttached::watch() {
    // Left to right nothing is watched: rows make one of these per cell.
    if (m_watching || !m_item) {
        return;
    }
    m_watching = true;
    m_flickable = m_item->inherits("QQuickFlickable");
    m_container = m_flickable ? m_item->property("contentItem").value<QQuickItem*>() : m_item.data();
    if (!m_container) {
        return;
    }
    connect(m_container, &QQuickItem::widthChanged, this, &MirrorAttached::update_shifts);
    connect(m_container, &QQuickItem::childrenChanged, this, &MirrorAttached::adopt_children);
    if (m_flickable) {
        // Qt's Flickable is not public API: its changes are taken by their names.
        connect(m_item, SIGNAL(contentWidthChanged()), this, SLOT(keep_from_right()));
        connect(m_item, &QQuickItem::widthChanged, this, &MirrorAttached::keep_from_right);
        connect(m_item, &QQuickItem::widthChanged, this, &MirrorAttached::update_shifts);
        connect(m_item, SIGNAL(contentXChanged()), this, SLOT(note_scroll()));
    }
}

void MirrorAttached::set_children(bool mirrored) {
    if (mirrored == m_children) {
        return;
    }
    m_children = mirrored;
    if (m_children) {
        watch();
        adopt_children();
    }
    update_shifts();
    if (m_flickable && m_item) {
        // A window switched to a language of the other direction starts at its start.
        m_from_right = 0;
        if (m_children) {
            keep_from_right();
        } else {
            m_item->setProperty("contentX", 0.0);
        }
    }
    Q_EMIT children_changed();
}

qreal MirrorAttached::container_width() const {
    if (!m_container) {
        return 0;
    }
    // Content narrower than its view starts at the view's right edge.
    return m_flickable && m_item ? std::max(m_container->width(), m_item->width()) : m_container->width();
}

qreal MirrorAttached::shown_x(const QQuickItem& child) const {
    return m_children ? container_width() - child.x() - child.width() : child.x();
}

void MirrorAttached::adopt_children() {
    if (!m_children || !m_container) {
        return;
    }
    for (QQuickItem* child : m_container->childItems()) {
        adopt(child);
    }
}

void MirrorAttached::adopt(QQuickItem* child) {
    std::erase_if(m_shifts, [](const QPointer<MirrorShift>& shift) { return !shift || !shift->child(); });
    if (std::ranges::any_of(m_shifts, [child](const auto& shift) { return shift->child() == child; })) {
        return;
    }
    auto* shift = new MirrorShift(this, m_container, child);
    // Last in the child's list: the shift is applied right after its own x.
    shift->appendToItem(child);
    connect(child, &QQuickItem::xChanged, shift, &MirrorShift::changed);
    connect(child, &QQuickItem::widthChanged, shift, &MirrorShift::changed);
    m_shifts.emplace_back(shift);
}

void MirrorAttached::update_shifts() {
    for (const QPointer<MirrorShift>& shift : m_shifts) {
        if (shift) {
            shift->changed();
        }
    }
}

qreal MirrorAttached::real_property(const char* name) const { return m_item->property(name).toReal(); }

void MirrorAttached::keep_from_right() {
    if (!m_children || !m_item) {
        return;
    }
    m_placed_for = {real_property("contentWidth"), m_item->width()};
    const qreal furthest = std::max<qreal>(0, m_placed_for.width() - m_placed_for.height());
    m_placing = true;
    m_item->setProperty("contentX", std::clamp(furthest - m_from_right, qreal(0), furthest));
    m_placing = false;
}

void MirrorAttached::note_scroll() {
    if (!m_children || m_placing || !m_item) {
        return;
    }
    // The Flickable moves its view itself while its content changes size; the
    // place that keeps the distance follows that change.
    if (QSizeF(real_property("contentWidth"), m_item->width()) != m_placed_for) {
        return;
    }
    const qreal furthest = std::max<qreal>(0, real_property("contentWidth") - m_item->width());
    m_from_right = std::max<qreal>(0, furthest - real_property("contentX"));
}

}  // namespace ui
