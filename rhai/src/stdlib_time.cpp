// Standard library: timestamps on the monotonic clock, in seconds.
#include <chrono>

#include "stdlib.hpp"

namespace rhai::detail {

using namespace lib;

namespace {

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Value timestamp(Interp&, Value**) { return Value::timestamp(now_ns()); }

Value elapsed(Interp&, Value** a) { return Value(static_cast<double>(now_ns() - a[0]->raw_int()) / 1e9); }

Value sleep_int(Interp& in, Value** a) {
    in.sleep(static_cast<double>(int_arg(a, 0)));
    return {};
}
Value sleep_float(Interp& in, Value** a) {
    in.sleep(float_arg(a, 0));
    return {};
}

}  // namespace

void register_time(NativeTable& t) {
    def(t, "timestamp", {}, timestamp);
    def(t, "elapsed", {TS}, elapsed);
    def(t, "get$elapsed", {TS}, elapsed);
    def(t, "sleep", {INT}, sleep_int);
    def(t, "sleep", {FLT}, sleep_float);
}

}  // namespace rhai::detail
