// KRPC decoding and encoding.
#include "swarmkeep/dht/detail/krpc.hpp"

#include <string_view>

#include "swarmkeep/bencode/decode.hpp"
#include "swarmkeep/bencode/value.hpp"
#include "swarmkeep/bencode/writer.hpp"
#include "swarmkeep/dht/detail/compact.hpp"

namespace swarmkeep_dht::detail {

namespace bc = swarmkeep_bencode;

namespace {

using Failure = std::unexpected<DecodeFailure>;

Failure drop(std::string message) {
    return Failure(DecodeFailure{std::nullopt, ErrorCode::protocol, std::move(message)});
}

Failure refuse(const std::string& tid, ErrorCode code, std::string message) {
    return Failure(DecodeFailure{tid, code, std::move(message)});
}

// A byte string value of a key, or nullopt when absent or of another type.
std::optional<ByteView> bytes_of(const bc::Dict& dict, std::string_view key) {
    const bc::Value* v = dict.find(key);
    return v == nullptr ? std::nullopt : v->if_bytes();
}

std::optional<NodeId> id_of(const bc::Dict& dict, std::string_view key) {
    auto b = bytes_of(dict, key);
    return b ? NodeId::from_bytes(*b) : std::nullopt;
}

std::expected<Message, DecodeFailure> decode_query(const bc::Dict& top, const std::string& tid) {
    auto q = bytes_of(top, "q");
    if (!q) {
        return refuse(tid, ErrorCode::protocol, "missing method name");
    }
    const bc::Value* a_value = top.find("a");
    const bc::Dict* a = a_value == nullptr ? nullptr : a_value->if_dict();
    if (a == nullptr) {
        return refuse(tid, ErrorCode::protocol, "missing arguments");
    }
    Query query;
    query.tid = tid;
    const std::string_view name = bc::as_text(*q);
    if (name == "ping") {
        query.method = Method::ping;
    } else if (name == "find_node") {
        query.method = Method::find_node;
    } else if (name == "get_peers") {
        query.method = Method::get_peers;
    } else if (name == "announce_peer") {
        query.method = Method::announce_peer;
    } else {
        return refuse(tid, ErrorCode::method_unknown, "Method Unknown");
    }
    auto id = id_of(*a, "id");
    if (!id) {
        return refuse(tid, ErrorCode::protocol, "invalid id");
    }
    query.id = *id;
    if (const bc::Value* ro = top.find("ro"); ro != nullptr) {
        query.read_only = ro->if_integer() == 1;
    }
    if (const bc::Value* want = a->find("want"); want != nullptr) {
        const bc::List* list = want->if_list();
        if (list == nullptr) {
            return refuse(tid, ErrorCode::protocol, "invalid want");
        }
        for (const bc::Value& item : *list) {
            auto text = item.if_string();
            if (!text) {
                return refuse(tid, ErrorCode::protocol, "invalid want");
            }
            query.want_v4 = query.want_v4 || *text == "n4";
            query.want_v6 = query.want_v6 || *text == "n6";
        }
    }
    switch (query.method) {
    case Method::ping:
        break;
    case Method::find_node: {
        auto target = id_of(*a, "target");
        if (!target) {
            return refuse(tid, ErrorCode::protocol, "invalid target");
        }
        query.target = *target;
        break;
    }
    case Method::get_peers:
    case Method::announce_peer: {
        auto info_hash = id_of(*a, "info_hash");
        if (!info_hash) {
            return refuse(tid, ErrorCode::protocol, "invalid info_hash");
        }
        query.target = *info_hash;
        if (query.method == Method::get_peers) {
            break;
        }
        if (const bc::Value* implied = a->find("implied_port"); implied != nullptr) {
            auto v = implied->if_integer();
            if (!v || (*v != 0 && *v != 1)) {
                return refuse(tid, ErrorCode::protocol, "invalid implied_port");
            }
            query.implied_port = *v == 1;
        }
        if (const bc::Value* port = a->find("port"); port != nullptr) {
            auto v = port->if_integer();
            if (!v || *v < 0 || *v > 65535) {
                return refuse(tid, ErrorCode::protocol, "invalid port");
            }
            query.port = static_cast<std::uint16_t>(*v);
        } else if (!query.implied_port) {
            return refuse(tid, ErrorCode::protocol, "missing port");
        }
        auto token = bytes_of(*a, "token");
        if (!token || token->size() > max_token_size) {
            return refuse(tid, ErrorCode::protocol, "invalid token");
        }
        query.token = bc::to_string(*token);
        break;
    }
    }
    return query;
}

std::expected<Message, DecodeFailure> decode_response(const bc::Dict& top, const std::string& tid) {
    const bc::Value* r_value = top.find("r");
    const bc::Dict* r = r_value == nullptr ? nullptr : r_value->if_dict();
    if (r == nullptr) {
        return drop("missing response dictionary");
    }
    Response response;
    response.tid = tid;
    auto id = id_of(*r, "id");
    if (!id) {
        return drop("invalid id");
    }
    response.id = *id;
    if (const bc::Value* nodes = r->find("nodes"); nodes != nullptr) {
        auto b = nodes->if_bytes();
        auto parsed = b ? parse_compact_nodes(*b, Family::v4) : std::nullopt;
        if (!parsed) {
            return drop("invalid nodes");
        }
        response.nodes = std::move(*parsed);
    }
    if (const bc::Value* nodes6 = r->find("nodes6"); nodes6 != nullptr) {
        auto b = nodes6->if_bytes();
        auto parsed = b ? parse_compact_nodes(*b, Family::v6) : std::nullopt;
        if (!parsed) {
            return drop("invalid nodes6");
        }
        response.nodes6 = std::move(*parsed);
    }
    if (const bc::Value* token = r->find("token"); token != nullptr) {
        auto b = token->if_bytes();
        if (!b || b->size() > max_token_size) {
            return drop("invalid token");
        }
        response.token = bc::to_string(*b);
    }
    if (const bc::Value* values = r->find("values"); values != nullptr) {
        const bc::List* list = values->if_list();
        if (list == nullptr) {
            return drop("invalid values");
        }
        for (const bc::Value& item : *list) {
            auto b = item.if_bytes();
            if (!b) {
                return drop("invalid values");
            }
            // Entries of an unknown size are skipped: some nodes mix in other forms.
            if (auto peer = parse_compact_peer(*b); peer && is_usable_address(*peer)) {
                response.values.push_back(*peer);
            }
        }
    }
    return response;
}

std::expected<Message, DecodeFailure> decode_error(const bc::Dict& top, const std::string& tid) {
    const bc::Value* e_value = top.find("e");
    const bc::List* e = e_value == nullptr ? nullptr : e_value->if_list();
    if (e == nullptr || e->size() < 2) {
        return drop("invalid error list");
    }
    auto code = (*e)[0].if_integer();
    auto message = (*e)[1].if_bytes();
    if (!code || !message) {
        return drop("invalid error list");
    }
    return ErrorReply{tid, *code, bc::to_string(*message)};
}

void write_nodes(bc::Writer& w, std::string_view key, const std::vector<NodeInfo>& nodes) {
    ByteBuffer packed;
    for (const NodeInfo& n : nodes) {
        append_compact_node(packed, n);
    }
    w.key(key).bytes(packed);
}

ByteBuffer finish(bc::Writer& w, ByteBuffer& out) {
    // Only our own fixed shapes are written; a failure here is a programming error.
    if (!w.finish()) {
        out.clear();
    }
    return std::move(out);
}

}  // namespace

std::string_view method_name(Method method) noexcept {
    switch (method) {
    case Method::ping:
        return "ping";
    case Method::find_node:
        return "find_node";
    case Method::get_peers:
        return "get_peers";
    case Method::announce_peer:
        return "announce_peer";
    }
    return "ping";
}

std::expected<Message, DecodeFailure> decode_message(ByteView datagram) {
    if (datagram.size() > max_datagram_size) {
        return drop("datagram too large");
    }
    auto value = bc::decode(datagram);
    if (!value) {
        return drop("not bencoded: " + value.error().chain());
    }
    const bc::Dict* top = value->if_dict();
    if (top == nullptr) {
        return drop("not a dictionary");
    }
    auto t = bytes_of(*top, "t");
    if (!t || t->empty() || t->size() > max_transaction_id_size) {
        return drop("invalid transaction id");
    }
    const std::string tid = bc::to_string(*t);
    auto y = bytes_of(*top, "y");
    if (!y || y->size() != 1) {
        return drop("invalid message type");
    }
    switch (static_cast<char>((*y)[0])) {
    case 'q':
        return decode_query(*top, tid);
    case 'r':
        return decode_response(*top, tid);
    case 'e':
        return decode_error(*top, tid);
    default:
        return drop("invalid message type");
    }
}

ByteBuffer encode(const Query& query) {
    ByteBuffer out;
    bc::Writer w(out);
    w.begin_dict().key("a").begin_dict();
    w.key("id").bytes(query.id.bytes());
    if (query.method == Method::announce_peer && query.implied_port) {
        w.key("implied_port").integer(1);
    }
    if (query.method == Method::get_peers || query.method == Method::announce_peer) {
        w.key("info_hash").bytes(query.target.bytes());
    }
    if (query.method == Method::announce_peer) {
        w.key("port").integer(query.port);
    }
    if (query.method == Method::find_node) {
        w.key("target").bytes(query.target.bytes());
    }
    if (query.method == Method::announce_peer) {
        w.key("token").string(query.token);
    }
    if (query.want_v4 || query.want_v6) {
        w.key("want").begin_list();
        if (query.want_v4) {
            w.string("n4");
        }
        if (query.want_v6) {
            w.string("n6");
        }
        w.end();
    }
    w.end();
    w.key("q").string(method_name(query.method));
    if (query.read_only) {
        w.key("ro").integer(1);
    }
    w.key("t").string(query.tid).key("y").string("q").end();
    return finish(w, out);
}

ByteBuffer encode(const Response& response) {
    ByteBuffer out;
    bc::Writer w(out);
    w.begin_dict().key("r").begin_dict();
    w.key("id").bytes(response.id.bytes());
    if (!response.nodes.empty()) {
        write_nodes(w, "nodes", response.nodes);
    }
    if (!response.nodes6.empty()) {
        write_nodes(w, "nodes6", response.nodes6);
    }
    if (response.token) {
        w.key("token").string(*response.token);
    }
    if (!response.values.empty()) {
        w.key("values").begin_list();
        for (const SocketAddr& peer : response.values) {
            ByteBuffer one;
            append_compact_peer(one, peer);
            w.bytes(one);
        }
        w.end();
    }
    w.end();
    w.key("t").string(response.tid).key("y").string("r").end();
    return finish(w, out);
}

ByteBuffer encode(const ErrorReply& error) {
    ByteBuffer out;
    bc::Writer w(out);
    w.begin_dict().key("e").begin_list().integer(error.code).string(error.message).end();
    w.key("t").string(error.tid).key("y").string("e").end();
    return finish(w, out);
}

}  // namespace swarmkeep_dht::detail
