// The peer wire codec in one include: link the CMake target
// swarmkeep_peer_protocol; namespace swarmkeep_peer_protocol.
#pragma once

#include "swarmkeep/peer_protocol/errors.hpp"
#include "swarmkeep/peer_protocol/extended.hpp"
#include "swarmkeep/peer_protocol/handshake.hpp"
#include "swarmkeep/peer_protocol/message.hpp"
#include "swarmkeep/peer_protocol/msg_id.hpp"
#include "swarmkeep/peer_protocol/net_addr.hpp"
#include "swarmkeep/peer_protocol/split_bytes.hpp"
#include "swarmkeep/peer_protocol/ut_metadata.hpp"
#include "swarmkeep/peer_protocol/ut_pex.hpp"
