// The owned value tree and its encoding; dictionaries are sorted here, once,
// just before their entries go to the writer.
#include "swarmkeep/bencode/bencode_value.hpp"

#include <algorithm>

#include "swarmkeep/bencode/writer.hpp"

namespace swarmkeep_bencode {

const BencodeValue* BencodeValue::find(std::string_view key) const noexcept {
    const Dict* dict = if_dict();
    if (dict == nullptr) {
        return nullptr;
    }
    for (const auto& [k, v] : *dict) {
        if (k == key) {
            return &v;
        }
    }
    return nullptr;
}

void BencodeValue::write(Writer& writer) const {
    if (const Int* i = if_int()) {
        writer.integer(*i);
    } else if (const Bytes* b = if_bytes()) {
        writer.string(*b);
    } else if (const List* list = if_list()) {
        writer.begin_list();
        for (const BencodeValue& item : *list) {
            if (!writer.ok()) {
                return;
            }
            item.write(writer);
        }
        writer.end();
    } else if (const Dict* dict = if_dict()) {
        std::vector<const Dict::value_type*> order;
        order.reserve(dict->size());
        for (const auto& entry : *dict) {
            order.push_back(&entry);
        }
        std::stable_sort(order.begin(), order.end(), [](const auto* lhs, const auto* rhs) {
            return compare_bytes(as_bytes(lhs->first), as_bytes(rhs->first)) < 0;
        });
        writer.begin_dict();
        for (const auto* entry : order) {
            if (!writer.ok()) {
                return;
            }
            // The writer refuses a repeated key, which the stable sort put side by side.
            writer.key(entry->first);
            entry->second.write(writer);
        }
        writer.end();
    }
}

swarmkeep::base::Status BencodeValue::encode(ByteBuffer& out) const {
    Writer writer(out);
    write(writer);
    if (auto done = writer.finish(); !done) {
        return std::unexpected(std::move(done.error()));
    }
    return {};
}

swarmkeep::base::Result<ByteBuffer> BencodeValue::encode() const {
    ByteBuffer out;
    if (auto done = encode(out); !done) {
        return std::unexpected(std::move(done.error()));
    }
    return out;
}

}  // namespace swarmkeep_bencode
