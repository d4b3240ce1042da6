// The torrent list model.
#include "ui/main/torrent_list_model.hpp"

#include <unordered_set>

namespace ui {

int TorrentListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(m_rows.size()); }

QVariant TorrentListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || std::size_t(index.row()) >= m_rows.size()) {
        return {};
    }
    const Row& r = *m_rows[std::size_t(index.row())];
    switch (role) {
    case Role::added_on:
        return r.added_on;
    case Role::availability:
        return r.availability;
    case Role::completed_on:
        return r.completed_on;
    case Role::down_speed:
        return r.down_speed;
    case Role::eta:
        return r.eta;
    case Role::label:
        return r.label;
    case Role::name:
        return r.name;
    case Role::peers:
        return r.peers;
    case Role::queue_position:
        return r.queue_position;
    case Role::ratio:
        return r.ratio;
    case Role::remaining:
        return r.remaining;
    case Role::seeds:
        return r.seeds;
    case Role::size:
        return r.size;
    case Role::status:
        return r.status;
    case Role::up_speed:
        return r.up_speed;
    case Role::progress:
        return double(r.progress);
    case Role::selected:
        return m_selected[std::size_t(index.row())] != 0;
    default:
        return {};
    }
}

QHash<int, QByteArray> TorrentListModel::roleNames() const {
    return {{Role::added_on, "added_on"},
            {Role::availability, "availability"},
            {Role::completed_on, "completed_on"},
            {Role::down_speed, "down_speed"},
            {Role::eta, "eta"},
            {Role::label, "label"},
            {Role::name, "name"},
            {Role::peers, "peers"},
            {Role::queue_position, "queue_position"},
            {Role::ratio, "ratio"},
            {Role::remaining, "remaining"},
            {Role::seeds, "seeds"},
            {Role::size, "size"},
            {Role::status, "status"},
            {Role::up_speed, "up_speed"},
            {Role::progress, "progress"},
            {Role::selected, "selected"}};
}

void TorrentListModel::update(std::vector<Row> rows) {
    std::vector<SharedRow> shared;
    std::unordered_set<std::string> marked;
    shared.reserve(rows.size());
    for (auto& r : rows) {
        if (r.selected) {
            marked.insert(r.info_hash);
        }
        shared.push_back(std::make_shared<const Row>(std::move(r)));
    }
    update(std::move(shared), [&](const std::string& hash) { return marked.contains(hash); });
}

}  // namespace ui
