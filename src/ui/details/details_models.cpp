// The Peers and Trackers list models.
#include "ui/details/details_models.hpp"

namespace ui {

QVariant PeerListModel::value(const PeerEntryRow& r, int role) const {
    switch (role) {
    case Role::address:
        return r.address;
    case Role::country:
        return r.country;
    case Role::downloaded:
        return r.downloaded;
    case Role::flag:
        return r.flag;
    case Role::pieces:
        return r.pieces;
    case Role::status:
        return r.status;
    default:
        return {};
    }
}

QHash<int, QByteArray> PeerListModel::roleNames() const {
    return {{Role::address, "address"}, {Role::country, "country"}, {Role::downloaded, "downloaded"},
            {Role::flag, "flag"},       {Role::pieces, "pieces"},   {Role::status, "status"}};
}

QVariant TrackerListModel::value(const TrackerEntryRow& r, int role) const {
    switch (role) {
    case Role::fails:
        return r.fails;
    case Role::leeches:
        return r.leeches;
    case Role::next_announce:
        return r.next_announce;
    case Role::seeds:
        return r.seeds;
    case Role::status:
        return r.status;
    case Role::url:
        return r.url;
    case Role::is_tracker:
        return r.is_tracker;
    default:
        return {};
    }
}

QHash<int, QByteArray> TrackerListModel::roleNames() const {
    return {{Role::fails, "fails"},          {Role::leeches, "leeches"}, {Role::next_announce, "next_announce"},
            {Role::seeds, "seeds"},          {Role::status, "status"},   {Role::url, "url"},
            {Role::is_tracker, "is_tracker"}};
}

}  // namespace ui
