// The stream operations behind the UtpStream templates.
#include "swarmkeep/utp/stream.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>

#include "detail/socket_core.hpp"

namespace swarmkeep_utp::detail {

namespace {

// An empty stream completes at once with bad_descriptor.
void fail_empty(IoHandler handler) {
    std::move(handler).complete(asio::any_io_executor(asio::system_executor()),
                                asio::error::make_error_code(asio::error::bad_descriptor), std::size_t{0});
}

}  // namespace

void start_read(const std::shared_ptr<StreamHandle>& stream, MutableBuffers buffers, IoHandler handler) {
    if (!stream) {
        fail_empty(std::move(handler));
        return;
    }
    stream->core->read(stream, buffers, std::move(handler));
}

void start_write(const std::shared_ptr<StreamHandle>& stream, ConstBuffers buffers, IoHandler handler) {
    if (!stream) {
        fail_empty(std::move(handler));
        return;
    }
    stream->core->write(stream, buffers, std::move(handler));
}

void shutdown_write(const std::shared_ptr<StreamHandle>& stream) {
    if (stream) {
        stream->core->shutdown_write(stream->id);
    }
}

void close_read(const std::shared_ptr<StreamHandle>& stream) {
    if (stream) {
        stream->core->close_read(stream->id);
    }
}

asio::any_io_executor stream_executor(const std::shared_ptr<StreamHandle>& stream) {
    return stream ? stream->executor : asio::any_io_executor(asio::system_executor());
}

SocketAddr stream_remote(const std::shared_ptr<StreamHandle>& stream) { return stream ? stream->remote : SocketAddr{}; }

}  // namespace swarmkeep_utp::detail
