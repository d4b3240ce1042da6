// The file tree's list model.
#include "ui/models/file_tree_model.hpp"

namespace ui {

QVariant FileTreeModel::value(const FileEntryRow& r, int role) const {
    switch (role) {
    case Role::name:
        return r.name;
    case Role::path:
        return r.path;
    case Role::priority_text:
        return r.priority_text;
    case Role::size_text:
        return r.size_text;
    case Role::depth:
        return r.depth;
    case Role::guides:
        return r.guides;
    case Role::file_index:
        return r.file_index;
    case Role::kind:
        return r.kind;
    case Role::priority:
        return r.priority;
    case Role::progress:
        return double(r.progress);
    case Role::expanded:
        return r.expanded;
    case Role::included:
        return r.included;
    case Role::is_last:
        return r.is_last;
    case Role::partial:
        return r.partial;
    default:
        return {};
    }
}

QVariantMap FileTreeModel::entry(int row) const {
    QVariantMap out;
    if (row < 0 || std::size_t(row) >= row_count()) {
        return out;
    }
    const auto names = roleNames();
    for (auto it = names.begin(); it != names.end(); ++it) {
        out.insert(QString::fromLatin1(it.value()), value(this->row(std::size_t(row)), it.key()));
    }
    return out;
}

QHash<int, QByteArray> FileTreeModel::roleNames() const {
    return {{Role::name, "name"},
            {Role::path, "path"},
            {Role::priority_text, "priority_text"},
            {Role::size_text, "size_text"},
            {Role::depth, "depth"},
            {Role::guides, "guides"},
            {Role::file_index, "file_index"},
            {Role::kind, "kind"},
            {Role::priority, "priority"},
            {Role::progress, "progress"},
            {Role::expanded, "expanded"},
            {Role::included, "included"},
            {Role::is_last, "is_last"},
            {Role::partial, "partial"}};
}

}  // namespace ui
