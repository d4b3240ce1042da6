// The inside of a TLS server configuration, for the server's listener only.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include "webui/server/tls.hpp"

namespace webui::tls {

class ServerConfig {
public:
    ServerConfig() : context(boost::asio::ssl::context::tls_server) {}
    boost::asio::ssl::context context;
};

}  // namespace webui::tls
