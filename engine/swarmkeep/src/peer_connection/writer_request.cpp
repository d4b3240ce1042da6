// Debug forms of writer requests.
#include "peer_connection/writer_request.hpp"

#include <fmt/core.h>

#include "swarmkeep/base/overloaded.hpp"

namespace swarmkeep::peer_connection {

std::string WriterRequest::to_string() const {
    return std::visit(swarmkeep::Overloaded{
                          [](const Message& m) { return "Message(" + m.message.to_string() + ")"; },
                          [](const Hashes& h) {
                              return fmt::format("Hashes {{ index: {}, length: {}, hashes: {} }}", h.request.index,
                                                 h.request.length, h.hashes.size());
                          },
                          [](const UtMetadata& m) { return "UtMetadata(" + m.message.to_string() + ")"; },
                          [](const UtPex& m) { return "UtPex(" + m.message.to_string() + ")"; },
                          [](const ReadChunkRequest& r) {
                              return fmt::format(
                                  "ReadChunkRequest(ChunkInfo {{ piece_index: {}, chunk_index: {}, "
                                  "absolute_index: {}, size: {}, offset: {} }})",
                                  r.chunk.piece_index, r.chunk.chunk_index, r.chunk.absolute_index, r.chunk.size,
                                  r.chunk.offset);
                          },
                          [](const Disconnect& d) -> std::string {
                              return d.reason ? "Disconnect(Some(" + d.reason->chain() + "))" : "Disconnect(None)";
                          },
                      },
                      m_value);
}

}  // namespace swarmkeep::peer_connection
