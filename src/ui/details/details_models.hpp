// The list models of the details panel's Peers and Trackers tabs: one row
// record per shown row, its fields as roles (the Files tab's is
// file_tree_model.hpp's). UI thread only.
#pragma once

#include <QHash>

#include "ui/details/details_rows.hpp"
#include "ui/models/shared_rows_model.hpp"

namespace ui {

class PeerListModel : public SharedRowsModel<PeerEntryRow> {
public:
    enum Role { address = Qt::UserRole + 1, country, downloaded, flag, pieces, status };

    explicit PeerListModel(QObject* parent = nullptr) : SharedRowsModel(parent) {}
    QHash<int, QByteArray> roleNames() const override;

protected:
    QVariant value(const PeerEntryRow& row, int role) const override;
};

class TrackerListModel : public SharedRowsModel<TrackerEntryRow> {
public:
    enum Role { fails = Qt::UserRole + 1, leeches, next_announce, seeds, status, url, is_tracker };

    explicit TrackerListModel(QObject* parent = nullptr) : SharedRowsModel(parent) {}
    QHash<int, QByteArray> roleNames() const override;

protected:
    QVariant value(const TrackerEntryRow& row, int role) const override;
};

}  // namespace ui
