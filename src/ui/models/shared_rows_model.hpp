// A list model of shared row records, brought in step with new rows without a
// reset: rows equal to the ones shown (by address, else by value) raise
// nothing, changed rows raise dataChanged in place, and a longer or shorter
// list inserts or removes one run of rows where the two lists part, so that a
// folder opened in a long file list neither resets the view nor moves it.
// UI thread only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include <QAbstractListModel>

namespace ui {

template <class Record>
class SharedRowsModel : public QAbstractListModel {
public:
    using SharedRow = std::shared_ptr<const Record>;

    explicit SharedRowsModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : int(m_rows.size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() < 0 || std::size_t(index.row()) >= m_rows.size()) {
            return {};
        }
        return value(*m_rows[std::size_t(index.row())], role);
    }

    void update(std::vector<SharedRow> rows) {
        const auto same = [](const SharedRow& a, const SharedRow& b) { return a == b || *a == *b; };
        const std::size_t old_count = m_rows.size();
        const std::size_t new_count = rows.size();
        std::size_t prefix = 0;
        while (prefix < old_count && prefix < new_count && same(m_rows[prefix], rows[prefix])) {
            ++prefix;
        }
        std::size_t suffix = 0;
        while (suffix < old_count - prefix && suffix < new_count - prefix &&
               same(m_rows[old_count - 1 - suffix], rows[new_count - 1 - suffix])) {
            ++suffix;
        }
        const std::size_t old_middle = old_count - prefix - suffix;
        const std::size_t new_middle = new_count - prefix - suffix;
        const std::size_t replaced = std::min(old_middle, new_middle);
        // The rows that stay are taken at their new addresses, so that the next
        // round finds them equal by address.
        for (std::size_t i = 0; i < prefix; ++i) {
            m_rows[i] = std::move(rows[i]);
        }
        for (std::size_t i = 0; i < suffix; ++i) {
            m_rows[old_count - 1 - i] = std::move(rows[new_count - 1 - i]);
        }
        if (replaced > 0) {
            for (std::size_t i = prefix; i < prefix + replaced; ++i) {
                m_rows[i] = std::move(rows[i]);
            }
            Q_EMIT dataChanged(index(int(prefix)), index(int(prefix + replaced - 1)));
        }
        const std::size_t at = prefix + replaced;
        if (old_middle > new_middle) {
            beginRemoveRows({}, int(at), int(at + old_middle - new_middle - 1));
            m_rows.erase(m_rows.begin() + std::ptrdiff_t(at),
                         m_rows.begin() + std::ptrdiff_t(at + old_middle - new_middle));
            endRemoveRows();
        } else if (new_middle > old_middle) {
            beginInsertRows({}, int(at), int(at + new_middle - old_middle - 1));
            m_rows.insert(m_rows.begin() + std::ptrdiff_t(at),
                          std::make_move_iterator(rows.begin() + std::ptrdiff_t(at)),
                          std::make_move_iterator(rows.begin() + std::ptrdiff_t(at + new_middle - old_middle)));
            endInsertRows();
        }
    }
    // The same from rows of values.
    void update(std::vector<Record> rows) {
        std::vector<SharedRow> shared;
        shared.reserve(rows.size());
        for (auto& r : rows) {
            shared.push_back(std::make_shared<const Record>(std::move(r)));
        }
        update(std::move(shared));
    }
    void clear() { update(std::vector<SharedRow>{}); }

    [[nodiscard]] std::size_t row_count() const { return m_rows.size(); }
    [[nodiscard]] const Record& row(std::size_t i) const { return *m_rows[i]; }
    [[nodiscard]] const std::vector<SharedRow>& rows() const { return m_rows; }

protected:
    [[nodiscard]] virtual QVariant value(const Record& row, int role) const = 0;

private:
    std::vector<SharedRow> m_rows;
};

}  // namespace ui
