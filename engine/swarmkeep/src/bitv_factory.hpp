// Where a torrent's have-pieces bitfield is kept between starts: the persistence
// store (a file per torrent) with fast resume, else nowhere (the in-memory factory).
// The initial check opens, removes and creates bitfields through this interface.
#pragma once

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
