// The plugin window's list models.
#include "ui/plugins/plugin_models.hpp"

#include <algorithm>

namespace ui {

namespace {

QString text(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

template <class T>
void PluginListModel::follow(std::vector<T>& current, std::vector<T> next) {
    const std::size_t before = current.size();
    const std::size_t common = std::min(before, next.size());
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t i = 0; i < common;) {
        if (current[i] == next[i]) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < common && !(current[end] == next[end])) {
            ++end;
        }
        runs.emplace_back(i, end - 1);
        i = end;
    }
    if (next.size() < before) {
        beginRemoveRows({}, int(next.size()), int(before - 1));
        current = std::move(next);
        endRemoveRows();
    } else if (next.size() > before) {
        beginInsertRows({}, int(before), int(next.size() - 1));
        current = std::move(next);
        endInsertRows();
    } else {
        current = std::move(next);
    }
    for (const auto& [first, last] : runs) {
        Q_EMIT dataChanged(index(int(first)), index(int(last)));
    }
    if (current.size() != before) {
        Q_EMIT count_changed();
    }
}

void PluginItemModel::update(const std::vector<plugins::PluginUiItem>& items) { follow(m_items, items); }

QString PluginItemModel::id_at(int row) const {
    return row >= 0 && std::size_t(row) < m_items.size() ? text(m_items[std::size_t(row)].id) : QString();
}

int PluginItemModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_items.size());
}

QVariant PluginItemModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || std::size_t(index.row()) >= m_items.size()) {
        return {};
    }
    const auto& item = m_items[std::size_t(index.row())];
    switch (role) {
    case IdRole:
        return text(item.id);
    case LabelRole:
    case Qt::DisplayRole:
        return text(item.label);
    default:
        return {};
    }
}

QHash<int, QByteArray> PluginItemModel::roleNames() const { return {{IdRole, "id"}, {LabelRole, "label"}}; }

void PluginRowModel::update(std::vector<plugins::PluginUiRow> rows) { follow(m_rows, std::move(rows)); }

int PluginRowModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant PluginRowModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || std::size_t(index.row()) >= m_rows.size()) {
        return {};
    }
    const auto& row = m_rows[std::size_t(index.row())];
    switch (role) {
    case IdRole:
        return text(row.id);
    case TitleRole:
    case Qt::DisplayRole:
        return text(row.title);
    case SubtitleRole:
        return text(row.subtitle);
    case SelectedRole:
        return row.selected;
    default:
        return {};
    }
}

QHash<int, QByteArray> PluginRowModel::roleNames() const {
    return {{IdRole, "id"}, {TitleRole, "title"}, {SubtitleRole, "subtitle"}, {SelectedRole, "selected"}};
}

void PluginFieldModel::replace(const std::vector<plugins::PluginUiField>& fields) {
    const std::size_t before = m_fields.size();
    beginResetModel();
    m_fields.clear();
    for (const auto& f : fields) {
        m_fields.push_back({f.id, f.label, f.kind, f.value, f.options, f.hint});
    }
    endResetModel();
    if (m_fields.size() != before) {
        Q_EMIT count_changed();
    }
}

bool PluginFieldModel::same_ids(const std::vector<plugins::PluginUiField>& fields) const {
    return std::equal(
        m_fields.begin(), m_fields.end(), fields.begin(), fields.end(),
        [](const PluginField& shown, const plugins::PluginUiField& given) { return shown.id == given.id; });
}

std::vector<std::pair<std::string, std::string>> PluginFieldModel::values() const {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(m_fields.size());
    for (const auto& f : m_fields) {
        out.emplace_back(f.id, f.value);
    }
    return out;
}

bool PluginFieldModel::set_first_value(const std::string& id, const std::string& value) {
    const auto it = std::find_if(m_fields.begin(), m_fields.end(), [&](const PluginField& f) { return f.id == id; });
    if (it == m_fields.end()) {
        return false;
    }
    set_value(static_cast<int>(it - m_fields.begin()), text(value));
    return true;
}

void PluginFieldModel::set_value(int row, const QString& value) {
    if (row < 0 || std::size_t(row) >= m_fields.size()) {
        return;
    }
    std::string next = value.toStdString();
    auto& field = m_fields[std::size_t(row)];
    if (field.value == next) {
        return;
    }
    field.value = std::move(next);
    Q_EMIT dataChanged(index(row), index(row), {ValueRole});
}

int PluginFieldModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_fields.size());
}

QVariant PluginFieldModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || std::size_t(index.row()) >= m_fields.size()) {
        return {};
    }
    const auto& f = m_fields[std::size_t(index.row())];
    switch (role) {
    case IdRole:
        return text(f.id);
    case LabelRole:
    case Qt::DisplayRole:
        return text(f.label);
    case KindRole:
        return text(f.kind);
    case ValueRole:
        return text(f.value);
    case OptionsRole: {
        QStringList options;
        for (const auto& o : f.options) {
            options.push_back(text(o));
        }
        return options;
    }
    case HintRole:
        return text(f.hint);
    default:
        return {};
    }
}

QHash<int, QByteArray> PluginFieldModel::roleNames() const {
    return {{IdRole, "id"},       {LabelRole, "label"},     {KindRole, "kind"},
            {ValueRole, "value"}, {OptionsRole, "options"}, {HintRole, "hint"}};
}

}  // namespace ui
