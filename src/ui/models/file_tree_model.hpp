// The list model of a file tree: one FileEntryRow per shown row, its fields as
// roles. The details panel's Files tab and the Add torrent dialog both show
// one; fill it with rows built by file_tree.hpp's functions. UI thread only.
#pragma once

#include <QHash>
#include <QVariantMap>

#include "ui/models/file_tree.hpp"
#include "ui/models/shared_rows_model.hpp"

namespace ui {

class FileTreeModel : public SharedRowsModel<FileEntryRow> {
    Q_OBJECT

public:
    enum Role {
        name = Qt::UserRole + 1,
        path,
        priority_text,
        size_text,
        depth,
        guides,
        file_index,
        kind,
        priority,
        progress,
        expanded,
        included,
        is_last,
        partial,
    };

    explicit FileTreeModel(QObject* parent = nullptr) : SharedRowsModel(parent) {}

    QHash<int, QByteArray> roleNames() const override;
    // One row's fields by their role names, for the list's keys; empty past the last row.
    Q_INVOKABLE QVariantMap entry(int row) const;

protected:
    QVariant value(const FileEntryRow& row, int role) const override;
};

}  // namespace ui
