// The bitfield factory that keeps nothing.
#include "bitv_factory.hpp"

namespace swarmkeep::bitv {

boost::asio::awaitable<base::Result<std::unique_ptr<PieceBitfield>>> InMemoryBitfieldFactory::open_bitfield(
    TorrentIdOrHash) {
    co_return std::unique_ptr<PieceBitfield>();
}

boost::asio::awaitable<base::Status> InMemoryBitfieldFactory::remove_bitfield(TorrentIdOrHash) {
    co_return base::Status();
}

boost::asio::awaitable<base::Result<std::unique_ptr<PieceBitfield>>> InMemoryBitfieldFactory::create_bitfield(
    TorrentIdOrHash, Bitfield bits) {
    co_return std::make_unique<InMemoryBitfield>(std::move(bits));
}

}  // namespace swarmkeep::bitv
