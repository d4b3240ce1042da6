// Settings export and import as one JSON document.
#include "core/dbexport.hpp"

#include <chrono>
#include <ctime>
#include <optional>

#include <fmt/core.h>

#include "core/detail/dbexport_json.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"
#include "core/version.hpp"
#include "swarmkeep/base/log.hpp"

namespace core::dbexport {

namespace log = swarmkeep::log;
using core::detail::JsonValue;

namespace {

using Kind = JsonValue::Kind;

std::string type_error(const JsonValue& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", core::detail::describe_json(v), expected);
}

// The members of one object, each name at most once among `known`.
class Members {
public:
    static std::expected<Members, std::string> of(const JsonValue& v, std::string_view what,
                                                  std::initializer_list<std::string_view> known) {
        if (v.kind != Kind::object) {
            return std::unexpected(type_error(v, what));
        }
        Members m;
        for (std::size_t i = 0; i < v.keys.size(); ++i) {
            for (const auto name : known) {
                if (v.keys[i] == name) {
                    if (m.m_found.contains(v.keys[i])) {
                        return std::unexpected(fmt::format("duplicate field `{}`", name));
                    }
                    m.m_found.emplace(v.keys[i], &v.items[i]);
                }
            }
        }
        return m;
    }

    [[nodiscard]] const JsonValue* get(std::string_view name) const {
        const auto it = m_found.find(std::string(name));
        return it == m_found.end() ? nullptr : it->second;
    }

    std::expected<std::string, std::string> required_string(std::string_view name) const {
        const JsonValue* v = get(name);
        if (v == nullptr) {
            return std::unexpected(fmt::format("missing field `{}`", name));
        }
        if (v->kind != Kind::string) {
            return std::unexpected(type_error(*v, "a string"));
        }
        return v->string;
    }

    std::expected<std::string, std::string> optional_string(std::string_view name) const {
        if (get(name) == nullptr) {
            return std::string();
        }
        return required_string(name);
    }

    std::expected<bool, std::string> optional_bool(std::string_view name) const {
        const JsonValue* v = get(name);
        if (v == nullptr) {
            return false;
        }
        if (v->kind != Kind::boolean) {
            return std::unexpected(type_error(*v, "a boolean"));
        }
        return v->boolean;
    }

private:
    std::map<std::string, const JsonValue*> m_found;
};

std::expected<Label, std::string> read_label(const JsonValue& v) {
    auto m = Members::of(
        v, "struct Label",
        {"name", "color", "color_enabled", "save_path", "save_path_enabled", "apply_filter", "apply_filter_enabled"});
    if (!m)
        return std::unexpected(m.error());
    Label label;
    auto name = m->required_string("name");
    if (!name)
        return std::unexpected(name.error());
    auto color = m->optional_string("color");
    if (!color)
        return std::unexpected(color.error());
    auto color_enabled = m->optional_bool("color_enabled");
    if (!color_enabled)
        return std::unexpected(color_enabled.error());
    auto save_path = m->optional_string("save_path");
    if (!save_path)
        return std::unexpected(save_path.error());
    auto save_path_enabled = m->optional_bool("save_path_enabled");
    if (!save_path_enabled)
        return std::unexpected(save_path_enabled.error());
    auto apply_filter = m->optional_string("apply_filter");
    if (!apply_filter)
        return std::unexpected(apply_filter.error());
    auto apply_filter_enabled = m->optional_bool("apply_filter_enabled");
    if (!apply_filter_enabled)
        return std::unexpected(apply_filter_enabled.error());
    return Label{-1,
                 std::move(*name),
                 std::move(*color),
                 *color_enabled,
                 std::move(*save_path),
                 *save_path_enabled,
                 std::move(*apply_filter),
                 *apply_filter_enabled};
}

std::expected<Filter, std::string> read_filter(const JsonValue& v) {
    auto m = Members::of(v, "struct Filter", {"name", "filter"});
    if (!m)
        return std::unexpected(m.error());
    auto name = m->required_string("name");
    if (!name)
        return std::unexpected(name.error());
    auto filter = m->required_string("filter");
    if (!filter)
        return std::unexpected(filter.error());
    return Filter{-1, std::move(*name), std::move(*filter)};
}

template <class T, class F>
std::expected<std::vector<T>, std::string> read_list(const JsonValue* v, F&& read) {
    std::vector<T> out;
    if (v == nullptr) {
        return out;
    }
    if (v->kind != Kind::array) {
        return std::unexpected(type_error(*v, "a sequence"));
    }
    for (const auto& item : v->items) {
        auto one = read(item);
        if (!one) {
            return std::unexpected(one.error());
        }
        out.push_back(std::move(*one));
    }
    return out;
}

std::expected<ExportDocument, std::string> read_document(std::string_view text) {
    auto root = core::detail::parse_json(text);
    if (!root) {
        return std::unexpected(root.error());
    }
    auto m = Members::of(*root, "struct Export", {"ferrowisp", "exported", "settings", "labels", "filters"});
    if (!m)
        return std::unexpected(m.error());
    ExportDocument doc;
    auto version = m->required_string("ferrowisp");
    if (!version)
        return std::unexpected(version.error());
    doc.ferrowisp = std::move(*version);
    auto exported = m->required_string("exported");
    if (!exported)
        return std::unexpected(exported.error());
    doc.exported = std::move(*exported);
    if (const JsonValue* settings = m->get("settings")) {
        if (settings->kind != Kind::object) {
            return std::unexpected(type_error(*settings, "a map"));
        }
        for (std::size_t i = 0; i < settings->keys.size(); ++i) {
            doc.settings.insert_or_assign(settings->keys[i], core::detail::write_json(settings->items[i], false));
        }
    }
    auto labels = read_list<Label>(m->get("labels"), read_label);
    if (!labels)
        return std::unexpected(labels.error());
    doc.labels = std::move(*labels);
    auto filters = read_list<Filter>(m->get("filters"), read_filter);
    if (!filters)
        return std::unexpected(filters.error());
    doc.filters = std::move(*filters);
    return doc;
}

// The current UTC time in RFC 3339 with "+00:00" and as many fraction digits
// (none, 3, 6 or 9) as the time needs.
std::string rfc3339_now() {
    const auto now = std::chrono::system_clock::now();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count();
    const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    std::string fraction;
    if (nanos != 0) {
        if (nanos % 1000000 == 0) {
            fraction = fmt::format(".{:03}", nanos / 1000000);
        } else if (nanos % 1000 == 0) {
            fraction = fmt::format(".{:06}", nanos / 1000);
        } else {
            fraction = fmt::format(".{:09}", nanos);
        }
    }
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

JsonValue label_json(const Label& l) {
    JsonValue v = JsonValue::make_object();
    v.add("name", JsonValue::make_string(l.name));
    v.add("color", JsonValue::make_string(l.color));
    v.add("color_enabled", JsonValue::make_bool(l.color_enabled));
    v.add("save_path", JsonValue::make_string(l.save_path));
    v.add("save_path_enabled", JsonValue::make_bool(l.save_path_enabled));
    v.add("apply_filter", JsonValue::make_string(l.apply_filter));
    v.add("apply_filter_enabled", JsonValue::make_bool(l.apply_filter_enabled));
    return v;
}

JsonValue filter_json(const Filter& f) {
    JsonValue v = JsonValue::make_object();
    v.add("name", JsonValue::make_string(f.name));
    v.add("filter", JsonValue::make_string(f.filter));
    return v;
}

}  // namespace

bool is_protected_setting(std::string_view key) {
    const auto* entry = settings::find(key);
    return entry != nullptr && !entry->exported();
}

Result<ExportDocument> parse_document(std::string_view text) {
    auto doc = read_document(text);
    if (!doc) {
        return fail(doc.error());
    }
    return std::move(*doc);
}

Result<std::string> export_settings(const Configuration& config) {
    const DatabaseHandle& db = config.database();
    auto pairs = database::non_default_settings(db);
    if (!pairs) {
        return fail(AppError("could not read the settings", std::move(pairs.error())));
    }
    std::map<std::string, JsonValue> settings;
    for (auto& [key, text] : *pairs) {
        if (is_protected_setting(key)) {
            continue;
        }
        auto value = core::detail::parse_json(text);
        if (!value) {
            log::warn(log_target, "setting {} is not valid JSON, leaving it out: {}", key, value.error());
            continue;
        }
        settings.insert_or_assign(key, std::move(*value));
    }
    JsonValue doc = JsonValue::make_object();
    doc.add("ferrowisp", JsonValue::make_string(std::string(core::version)));
    doc.add("exported", JsonValue::make_string(rfc3339_now()));
    JsonValue settings_json = JsonValue::make_object();
    for (auto& [key, value] : settings) {
        settings_json.add(key, std::move(value));
    }
    doc.add("settings", std::move(settings_json));
    JsonValue labels = JsonValue::make_array();
    if (auto list = database::list_labels(db)) {
        for (const auto& label : *list) {
            labels.items.push_back(label_json(label));
        }
    }
    doc.add("labels", std::move(labels));
    JsonValue filters = JsonValue::make_array();
    if (auto list = database::list_filters(db)) {
        for (const auto& filter : *list) {
            filters.items.push_back(filter_json(filter));
        }
    }
    doc.add("filters", std::move(filters));
    return core::detail::write_json(doc, true);
}

Result<ImportReport> import_settings(const Configuration& config, std::string_view text) {
    return import_settings(config, text, [](std::string_view, std::string_view) { return true; });
}

Result<ImportReport> import_settings(const Configuration& config, std::string_view text, const SettingCheck& check) {
    auto doc = read_document(text);
    if (!doc) {
        return fail(AppError("this is not a Ferrowisp settings file", AppError(doc.error())));
    }
    const DatabaseHandle& db = config.database();
    ImportReport report;
    for (auto& [key, value] : doc->settings) {
        if (is_protected_setting(key) || !check(key, value)) {
            report.not_applied.push_back(key);
            continue;
        }
        auto changed = database::set_setting_owned(db, key, value);
        if (!changed) {
            return fail(AppError(fmt::format("could not write {}", key), std::move(changed.error())));
        }
        if (*changed == 0) {
            report.not_applied.push_back(key);
        } else {
            ++report.settings;
        }
    }
    // Existing records are read once, so two new records of one name are both added.
    auto labels = database::list_labels(db);
    const std::vector<Label> existing_labels = labels ? std::move(*labels) : std::vector<Label>();
    for (Label label : doc->labels) {
        for (const auto& existing : existing_labels) {
            if (existing.name == label.name) {
                label.id = existing.id;
                break;
            }
        }
        // A record that could not be written is reported, not counted as imported.
        if (auto written = database::upsert_label(db, label); !written) {
            log_write_failure("label", label.name, written.error());
            report.not_applied.push_back("label " + label.name);
            continue;
        }
        ++report.labels;
    }
    auto filters = database::list_filters(db);
    const std::vector<Filter> existing_filters = filters ? std::move(*filters) : std::vector<Filter>();
    for (const Filter& filter : doc->filters) {
        std::int32_t id = -1;
        for (const auto& existing : existing_filters) {
            if (existing.name == filter.name) {
                id = existing.id;
                break;
            }
        }
        if (auto written = database::upsert_filter(db, id, filter.name, filter.filter); !written) {
            log_write_failure("filter", filter.name, written.error());
            report.not_applied.push_back("filter " + filter.name);
            continue;
        }
        ++report.filters;
    }
    return report;
}

std::string import_report_text(const ImportReport& report, const i18n::Translations& translations) {
    std::string text = i18n::translate_with(
        translations, i18n::count_key(report.labels, "import_report_one_label", "import_report"),
        {std::to_string(report.settings), std::to_string(report.labels), std::to_string(report.filters)});
    if (!report.not_applied.empty()) {
        std::string keys;
        for (const auto& key : report.not_applied) {
            if (!keys.empty()) {
                keys += ", ";
            }
            keys += key;
        }
        text += '\n';
        text +=
            i18n::translate_with(translations, "import_not_applied", {std::to_string(report.not_applied.size()), keys});
    }
    return text;
}

}  // namespace core::dbexport
