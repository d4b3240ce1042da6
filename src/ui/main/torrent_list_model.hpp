// The torrent list's model: one `Row` per listed torrent, with the row's
// fields as roles, and the selection mark of each. Updated row by row: an
// unchanged row raises nothing, a changed one one dataChanged, a change of the
// row count resets the model. UI thread only.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractListModel>

#include "ui/main/row.hpp"

namespace ui {

class TorrentListModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        added_on = Qt::UserRole + 1,
        availability,
        completed_on,
        down_speed,
        eta,
        label,
        name,
        peers,
        queue_position,
        ratio,
        remaining,
        seeds,
        size,
        status,
        up_speed,
        progress,
        selected,
    };

    explicit TorrentListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    using SharedRow = std::shared_ptr<const Row>;

    // Whether the caller's selection is still the one the marks were last set
    // from (by update or mark_selection): then a row held at the same address
    // keeps its mark without a selection test.
    enum class Marks : bool { recheck, current };

    // Brings the model in step with the new rows (see above); a row's mark is
    // `is_selected(info_hash)`. A row held at the same address as before is
    // unchanged without a look at its texts, so an unchanged refresh costs one
    // pointer comparison per row, and one selection test unless the marks are
    // current.
    template <class Selected>
    void update(std::vector<SharedRow> rows, const Selected& is_selected, Marks marks = Marks::recheck) {
        if (rows.size() != m_rows.size()) {
            beginResetModel();
            m_rows = std::move(rows);
            m_selected.resize(m_rows.size());
            for (std::size_t i = 0; i < m_rows.size(); ++i) {
                m_selected[i] = is_selected(m_rows[i]->info_hash);
            }
            endResetModel();
            return;
        }
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const bool mark =
                rows[i] == m_rows[i] && marks == Marks::current ? m_selected[i] != 0 : is_selected(rows[i]->info_hash);
            bool same_row = true;
            if (rows[i] != m_rows[i]) {
                // A row rebuilt with the same texts is taken without a signal, so
                // that the next round finds it at its new address. Another torrent
                // at this place (a re-sort) is told by its hash alone.
                same_row = rows[i]->info_hash == m_rows[i]->info_hash && *rows[i] == *m_rows[i];
                m_rows[i] = std::move(rows[i]);
            }
            if (!same_row || mark != bool(m_selected[i])) {
                m_selected[i] = mark;
                const QModelIndex at = index(int(i));
                Q_EMIT dataChanged(at, at);
            }
        }
    }
    // Brings the model in step with a list of the same count given by the
    // places whose row is another (ascending, each within the list): the other
    // rows stay as they are, so a refresh that changed a few rows costs a few
    // steps. A changed row's mark is `is_selected(info_hash)`; with
    // `Marks::recheck` every other row's mark is tested too.
    template <class Selected>
    void update(std::vector<PlacedRow> changes, const Selected& is_selected, Marks marks = Marks::recheck) {
        for (PlacedRow& change : changes) {
            if (change.place >= m_rows.size()) {
                continue;  // not a place of this list
            }
            const std::size_t i = change.place;
            const bool mark = is_selected(change.row->info_hash);
            const bool same_row =
                change.row == m_rows[i] || (change.row->info_hash == m_rows[i]->info_hash && *change.row == *m_rows[i]);
            m_rows[i] = std::move(change.row);
            if (!same_row || mark != bool(m_selected[i])) {
                m_selected[i] = mark;
                const QModelIndex at = index(int(i));
                Q_EMIT dataChanged(at, at);
            }
        }
        if (marks == Marks::recheck) {
            mark_selection(is_selected);
        }
    }
    // The same from rows of values, each marked by its own `selected`.
    void update(std::vector<Row> rows);

    // Sets the selection mark of the rows whose torrent is (not) selected.
    template <class Selected>
    void mark_selection(const Selected& is_selected) {
        for (std::size_t i = 0; i < m_rows.size(); ++i) {
            const bool mark = is_selected(m_rows[i]->info_hash);
            if (bool(m_selected[i]) != mark) {
                m_selected[i] = mark;
                const QModelIndex at = index(int(i));
                Q_EMIT dataChanged(at, at, {Role::selected});
            }
        }
    }

    [[nodiscard]] std::size_t row_count() const { return m_rows.size(); }
    [[nodiscard]] const Row& row(std::size_t i) const { return *m_rows[i]; }
    [[nodiscard]] bool is_selected(std::size_t i) const { return m_selected[i] != 0; }
    [[nodiscard]] std::size_t selected_count() const { return std::size_t(std::ranges::count(m_selected, char{1})); }
    [[nodiscard]] const std::string& info_hash(std::size_t i) const { return m_rows[i]->info_hash; }

private:
    std::vector<SharedRow> m_rows;
    std::vector<char> m_selected;  // one mark per row; the rows' own field is not read
};

}  // namespace ui
