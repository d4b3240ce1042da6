// The list models of a plugin window: its buttons (PluginUiItem: id, label),
// its groups and rows (PluginUiRow: id, title, subtitle, selected) and its form
// fields (PluginField: id, label, kind, value, options, hint). Every text is
// the plugin's and is shown as plain text. The button and row models follow
// the plugin's lists in place: a refresh that changes some entries reports
// only those, so a long list keeps its scroll position and redraws what
// changed. The field model is the only copy of the values being edited: the
// editors write into it (set_value) and Save reads it back. UI thread only.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <QAbstractListModel>
#include <QString>
#include <QStringList>

#include "plugins/ui_registry.hpp"

namespace ui {

// What the button and row models share: following a list in place, and its count.
class PluginListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY count_changed)

public:
    using QAbstractListModel::QAbstractListModel;
    [[nodiscard]] int count() const { return rowCount(); }

Q_SIGNALS:
    void count_changed();

protected:
    // Replaces `current` by `next`: the runs of changed entries among the ones
    // both have are reported in place, entries are added or removed at the end.
    template <class T>
    void follow(std::vector<T>& current, std::vector<T> next);
};

class PluginItemModel : public PluginListModel {
    Q_OBJECT

public:
    enum Role { IdRole = Qt::UserRole + 1, LabelRole };

    explicit PluginItemModel(QObject* parent = nullptr) : PluginListModel(parent) {}

    // Takes the plugin's list; reports only the entries that changed.
    void update(const std::vector<plugins::PluginUiItem>& items);
    [[nodiscard]] const std::vector<plugins::PluginUiItem>& items() const { return m_items; }

    // The id of the entry at `row`; empty outside the list.
    Q_INVOKABLE QString id_at(int row) const;

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

private:
    std::vector<plugins::PluginUiItem> m_items;
};

class PluginRowModel : public PluginListModel {
    Q_OBJECT

public:
    enum Role { IdRole = Qt::UserRole + 1, TitleRole, SubtitleRole, SelectedRole };

    explicit PluginRowModel(QObject* parent = nullptr) : PluginListModel(parent) {}

    // Takes the plugin's list; reports only the entries that changed, and adds
    // or removes entries at the end, so that the view keeps its place.
    void update(std::vector<plugins::PluginUiRow> rows);
    [[nodiscard]] const std::vector<plugins::PluginUiRow>& rows() const { return m_rows; }

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

private:
    std::vector<plugins::PluginUiRow> m_rows;
};

// One form field as the window edits it.
struct PluginField {
    std::string id;
    std::string label;
    std::string kind;
    std::string value;
    std::vector<std::string> options;
    std::string hint;
    friend bool operator==(const PluginField&, const PluginField&) = default;
};

class PluginFieldModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY count_changed)

public:
    enum Role { IdRole = Qt::UserRole + 1, LabelRole, KindRole, ValueRole, OptionsRole, HintRole };

    explicit PluginFieldModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    // A new form: every field as the plugin gave it, edits discarded.
    void replace(const std::vector<plugins::PluginUiField>& fields);
    [[nodiscard]] const std::vector<PluginField>& fields() const { return m_fields; }
    // Whether the plugin's fields are the ones shown: as many, with the same ids
    // at the same places (labels, values and the rest do not count).
    [[nodiscard]] bool same_ids(const std::vector<plugins::PluginUiField>& fields) const;
    // (id, value) of every field, in order: what Save sends.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> values() const;
    // Puts the path into the first field with this id; false when none has it.
    bool set_first_value(const std::string& id, const std::string& value);

    [[nodiscard]] int count() const { return static_cast<int>(m_fields.size()); }
    // An editor's write-back: the value of the field at `row`; nothing outside the list.
    Q_INVOKABLE void set_value(int row, const QString& value);

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void count_changed();

private:
    std::vector<PluginField> m_fields;
};

}  // namespace ui
