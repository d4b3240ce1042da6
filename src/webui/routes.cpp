// The web remote's route table. The remote's own handlers join it here, in the
// table's order; the server itself serves only the event stream.
#include "webui/event_stream.hpp"

namespace webui {

void remote_routes(Router& router) {
    auto api = router.scope("/api");
    api.add("GET", "/events", &get_events);
}

}  // namespace webui
