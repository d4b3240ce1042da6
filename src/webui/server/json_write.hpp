// Writing the web API's JSON documents: compact UTF-8, members in the order the
// caller writes them (or sorted by name, for the event stream's generic form),
// texts as swarmkeep::base::json_quoted writes them, reals in the shortest form
// that reads back to the same value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace webui::json {

// The shortest decimal text that reads back to the same double (or float),
// always with a fraction or an exponent: 0.0, 0.1, 100.0, 1e16, 1.5e-7; "null"
// for a value that is not finite.
[[nodiscard]] std::string real(double value);
[[nodiscard]] std::string real(float value);

// One JSON object built member by member. Each value is handed over as ready
// JSON text; `text()` joins them in the order written, `sorted_text()` in
// ascending byte order of the names (the order of a generic JSON object).
class Object {
public:
    Object& raw(std::string_view name, std::string json);
    Object& string(std::string_view name, std::string_view value);
    Object& optional_string(std::string_view name, const std::optional<std::string>& value);
    Object& boolean(std::string_view name, bool value);
    Object& integer(std::string_view name, std::int64_t value);
    Object& unsigned_integer(std::string_view name, std::uint64_t value);
    template <class T>
    Object& optional_integer(std::string_view name, const std::optional<T>& value) {
        return value ? raw(name, std::to_string(*value)) : raw(name, "null");
    }
    Object& real(std::string_view name, double value);
    Object& real(std::string_view name, float value);

    [[nodiscard]] std::string text() const;
    [[nodiscard]] std::string sorted_text() const;

private:
    std::vector<std::pair<std::string, std::string>> m_members;
};

// "[" + the elements (each ready JSON text) joined by "," + "]".
[[nodiscard]] std::string array(const std::vector<std::string>& elements);
[[nodiscard]] std::string string_array(const std::vector<std::string>& texts);

}  // namespace webui::json
