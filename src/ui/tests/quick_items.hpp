// Finding and pointing at the items of a Qt Quick scene, for the window tests
// that click and type as a user does.
#pragma once

#include <functional>

#include <QPoint>
#include <QQuickItem>
#include <QString>

namespace ui::testing {

// The item's centre in window coordinates.
inline QPoint centre_of(QQuickItem* item) {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

// The item under `root` (itself included) that `match` picks, depth first.
inline QQuickItem* find_item(QQuickItem* root, const std::function<bool(QQuickItem*)>& match) {
    if (!root) {
        return nullptr;
    }
    if (match(root)) {
        return root;
    }
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = find_item(child, match)) {
            return found;
        }
    }
    return nullptr;
}

// The visible item under `root` with that object name.
inline QQuickItem* named(QQuickItem* root, const QString& name) {
    return find_item(root, [&](QQuickItem* item) { return item->objectName() == name && item->isVisible(); });
}

}  // namespace ui::testing
