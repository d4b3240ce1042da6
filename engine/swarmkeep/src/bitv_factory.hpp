// Where a torrent's have-pieces bitfield is kept between starts: the persistence
// store (a file per torrent) with fast resume, else nowhere (the in-memory factory).
// The initial check opens, removes and creates bitfields through this interface.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "bitfield.hpp"
#include "bitv.hpp"
#include "swarmkeep/base/error.hpp"
#include "swarmkeep/torrent_id.hpp"

namespace swarmkeep::bitv {

class BitfieldFactory {
public:
    virtual ~BitfieldFactory() = default;

    // The stored bitfield of the torrent, or null when none is stored.
    virtual boost::asio::awaitable<base::Result<std::unique_ptr<PieceBitfield>>> open_bitfield(TorrentIdOrHash id) = 0;
    virtual boost::asio::awaitable<base::Status> remove_bitfield(TorrentIdOrHash id) = 0;
    // Stores the bits (the result of a full check) and returns the object that keeps
    // them from now on.
    virtual boost::asio::awaitable<base::Result<std::unique_ptr<PieceBitfield>>> create_bitfield(TorrentIdOrHash id,
                                                                                                 Bitfield bits) = 0;
    // Waits until every flush asked of the bitfields opened here is written, at most
    // for the bound; true when all are. A store that marks a run as not ended
    // cleanly clears the mark then: its bitfields hold every verified piece.
    virtual boost::asio::awaitable<bool> settle(std::chrono::milliseconds bound) {
        (void)bound;
        co_return true;
    }
    // Whether the torrent's stored bits may lag behind its data on disk (the last
    // run did not end cleanly), so that its pieces not marked are checked before
    // they are fetched. True at most once per torrent and run.
    virtual bool recheck_unmarked(const TorrentIdOrHash& id) {
        (void)id;
        return false;
    }
};

// Stores nothing: open finds nothing (so every initial check starts from scratch),
// remove does nothing and create keeps the bits in memory.
class InMemoryBitfieldFactory final : public BitfieldFactory {
public:
    boost::asio::awaitable<base::Result<std::unique_ptr<PieceBitfield>>> open_bitfield(TorrentIdOrHash id) override;
    boost::asio::awaitable<base::Status> remove_bitfield(TorrentIdOrHash id) override;
    boost::asio::awaitable<base::Result<std::unique_ptr<PieceBitfield>>> create_bitfield(TorrentIdOrHash id,
                                                                                         Bitfield bits) override;
};

}  // namespace swarmkeep::bitv
