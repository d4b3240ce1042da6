// Names of message ids in error texts and logs.
#include "swarmkeep/peer_protocol/msg_id.hpp"

#include <fmt/core.h>

namespace swarmkeep_peer_protocol {

std::string MsgId::to_string() const {
    switch (value) {
    case msg_ids::choke:
        return "choke";
    case msg_ids::unchoke:
        return "unchoke";
    case msg_ids::interested:
        return "interested";
    case msg_ids::not_interested:
        return "not_interested";
    case msg_ids::have:
        return "have";
    case msg_ids::bitfield:
        return "bitfield";
    case msg_ids::request:
        return "request";
    case msg_ids::piece:
        return "piece";
    case msg_ids::cancel:
        return "cancel";
    case msg_ids::suggest_piece:
        return "suggest_piece";
    case msg_ids::have_all:
        return "have_all";
    case msg_ids::have_none:
        return "have_none";
    case msg_ids::reject_request:
        return "reject_request";
    case msg_ids::allowed_fast:
        return "allowed_fast";
    case msg_ids::extended:
        return "extended";
    case msg_ids::hash_request:
        return "hash_request";
    case msg_ids::hashes:
        return "hashes";
    case msg_ids::hash_reject:
        return "hash_reject";
    default:
        return fmt::format("<unknown msg_id {}>", value);
    }
}

}  // namespace swarmkeep_peer_protocol
