// The torrent list's model: one `Row` per listed torrent, with the row's
// fields as roles. Updated row by row: an unchanged row raises nothing, a
// changed one one dataChanged, a change of the row count resets the model.
// UI thread only.
#pragma once

#include <vector>

#include <QAbstractListModel>

#include "ui/row.hpp"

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

    // Brings the model in step with the new rows (see above).
    void update(std::vector<Row> rows);
    // Sets the selection mark of the rows whose torrent is (not) selected.
    template <class Selected>
    void mark_selection(const Selected& is_selected) {
        for (std::size_t i = 0; i < m_rows.size(); ++i) {
            const bool mark = is_selected(m_rows[i].info_hash);
            if (m_rows[i].selected != mark) {
                m_rows[i].selected = mark;
                const QModelIndex at = index(int(i));
                Q_EMIT dataChanged(at, at, {Role::selected});
            }
        }
    }

    [[nodiscard]] const std::vector<Row>& rows() const { return m_rows; }

private:
    std::vector<Row> m_rows;
};

}  // namespace ui
