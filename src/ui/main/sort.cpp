// The torrent list's comparator.
#include "ui/main/sort.hpp"

#include <algorithm>
#include <bit>
#include <compare>

#include "core/ui_text.hpp"

namespace ui {

namespace bs = bittorrent::session;

namespace {

// Where each state's name stands when the names are compared ignoring case.
int state_rank(bs::TorrentStatus state) {
    switch (state) {
    case bs::TorrentStatus::CheckingFiles:
        return 0;
    case bs::TorrentStatus::Downloading:
        return 1;
    case bs::TorrentStatus::DownloadingMetadata:
        return 2;
    case bs::TorrentStatus::DownloadingPaused:
        return 3;
    case bs::TorrentStatus::DownloadingQueued:
        return 4;
    case bs::TorrentStatus::Error:
        return 5;
    case bs::TorrentStatus::Unknown:
        return 6;
    case bs::TorrentStatus::Uploading:
        return 7;
    case bs::TorrentStatus::UploadingPaused:
        return 8;
    case bs::TorrentStatus::UploadingQueued:
        return 9;
    }
    return 6;
}

std::weak_ordering bytes(const std::string& a, const std::string& b) {
    const int c = a.compare(b);
    return c < 0 ? std::weak_ordering::less : (c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent);
}

template <class T>
std::weak_ordering plain(const T& a, const T& b) {
    return a < b ? std::weak_ordering::less : (b < a ? std::weak_ordering::greater : std::weak_ordering::equivalent);
}

// The outcome before the direction, ties still open.
std::weak_ordering primary(std::size_t column, const bs::TorrentSummary& a, const bs::TorrentSummary& b,
                           const CaseKeys& ka, const CaseKeys& kb) {
    switch (column) {
    case 0:
        return bytes(ka.name, kb.name);
    case 1:
        return plain(a.queue_position, b.queue_position);
    case 2:
        return plain(a.size, b.size);
    case 3:
        return plain(a.remaining, b.remaining);
    case 4:
        return plain(state_rank(a.state), state_rank(b.state));
    case 5:
        return plain(float_order_key(a.progress), float_order_key(b.progress));
    case 6:
        if (!a.eta || !b.eta) {
            return a.eta ? std::weak_ordering::less
                         : (b.eta ? std::weak_ordering::greater : std::weak_ordering::equivalent);
        }
        return plain(*a.eta, *b.eta);
    case 7:
        return plain(a.download_rate, b.download_rate);
    case 8:
        return plain(a.upload_rate, b.upload_rate);
    case 9:
        return plain(float_order_key(a.availability), float_order_key(b.availability));
    case 10:
        return plain(float_order_key(a.ratio), float_order_key(b.ratio));
    case 11:
        return plain(a.seeds, b.seeds);
    case 12:
        return plain(a.peers, b.peers);
    case 13:
        return plain(a.added_on.instant, b.added_on.instant);
    case 14:
        if (!a.completed_on || !b.completed_on) {
            return a.completed_on ? std::weak_ordering::greater
                                  : (b.completed_on ? std::weak_ordering::less : std::weak_ordering::equivalent);
        }
        return plain(a.completed_on->instant, b.completed_on->instant);
    case 15:
        return bytes(ka.label, kb.label);
    default:
        return std::weak_ordering::equivalent;
    }
}

}  // namespace

std::int32_t float_order_key(float value) {
    const auto bits = std::bit_cast<std::int32_t>(value);
    return bits < 0 ? bits ^ 0x7fffffff : bits;
}

CaseKeys case_keys_of(const bs::TorrentSummary& summary) { return {case_key(summary.name), case_key(summary.label)}; }

std::weak_ordering sort_outcome(const SortState& sort, const bs::TorrentSummary& a, const CaseKeys& ka,
                                const bs::TorrentSummary& b, const CaseKeys& kb) {
    auto outcome = primary(sort.column, a, b, ka, kb);
    if (outcome == 0) {
        outcome = bytes(ka.name, kb.name);
    }
    return sort.ascending ? outcome : 0 <=> outcome;
}

bool goes_before(const SortState& sort, const bs::TorrentSummary& a, const CaseKeys& ka, const bs::TorrentSummary& b,
                 const CaseKeys& kb) {
    return sort_outcome(sort, a, ka, b, kb) < 0;
}

bool compare_torrent_rows(std::size_t column, bool ascending, const bs::TorrentSummary& a,
                          const bs::TorrentSummary& b) {
    return goes_before(SortState{column, ascending}, a, case_keys_of(a), b, case_keys_of(b));
}

void sort_torrents(std::vector<bs::TorrentSummary>& list, const SortState& sort) {
    if (list.size() < 2) {
        return;
    }
    struct Item {
        bs::TorrentSummary* summary;
        CaseKeys keys;
    };
    std::vector<Item> items;
    items.reserve(list.size());
    for (auto& s : list) {
        items.push_back(Item{&s, case_keys_of(s)});
    }
    std::stable_sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
        return goes_before(sort, *a.summary, a.keys, *b.summary, b.keys);
    });
    std::vector<bs::TorrentSummary> sorted;
    sorted.reserve(list.size());
    for (auto& item : items) {
        sorted.push_back(std::move(*item.summary));
    }
    list = std::move(sorted);
}

SortState next_sort(const std::optional<SortState>& current, int clicked) {
    const std::size_t column = clicked < 0 ? 0 : std::size_t(clicked);
    if (current && current->column == column) {
        return SortState{column, !current->ascending};
    }
    return SortState{column, true};
}

}  // namespace ui
