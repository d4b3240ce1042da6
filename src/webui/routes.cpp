// The web remote's route table. The remote's own handlers join it here, in the
// table's order; the server itself serves only the event stream.
#include "webui/event_stream.hpp"
#include "webui/index_routes.hpp"

namespace webui {

void remote_routes(Router& router) {
    router.add("GET", "/", &get_index);
    router.add("GET", "/favicon.ico", &get_favicon);
    auto api = router.scope("/api");
    api.add("GET", "/events", &get_events);
}

}  // namespace webui
