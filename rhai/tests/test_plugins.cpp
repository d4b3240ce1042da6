// The three built-in plugin scripts (example, rss, player) compile under the
// plugin host's limits and their event functions behave as their descriptions
// say, against a recording fake host.
#include <fstream>
#include <optional>
#include <sstream>

#include "script_case.hpp"
#include "support/fake_host.hpp"

namespace {

using rhai::Value;
using rhai_test::element;

// One of the program's built-in plugin scripts, as it ships.
std::string read_fixture(const std::string& name) {
    // Binary mode keeps the script's bytes as they are, line endings included. A file that cannot
    // be opened gives an empty string here rather than an error.
    std::ifstream in(std::string(FW_BUILTIN_PLUGINS_DIR) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The limits the plugin host sets on every plugin engine.
rhai::Limits plugin_limits() {
    rhai::Limits l;
    l.max_call_levels = 64;
    l.max_expr_depth = 64;
    // Expressions inside functions get half the depth allowed at the top level, 32 against 64, so
    // moving code into a function can push it over the limit.
    l.max_function_expr_depth = 32;
    // The sweep tests run under this budget as well, so a change to a script has to leave room for
    // cases such as the 500-entry episode history.
    l.max_operations = 500000;
    // 8 MiB, that is 8 * 1024 * 1024.
    l.max_string_size = 8388608;
    l.max_array_size = 50000;
    l.max_map_size = 50000;
    return l;
}

// Holds one engine, one fake host and one scope per test. A derived fixture calls load() first,
// then the test sets up the host's data, fires events and reads back the recorded calls, the
// stored data or the scope.
class Plugin : public testing::Test {
protected:
    // Builds the engine, compiles the script and runs its top level once.
    void load(const std::string& file, const std::set<std::string>& granted) {
        // Limits and host functions go in before compile, so that both the compilation and the
        // top-level run happen under them.
        engine.set_limits(plugin_limits());
        host.install(engine, granted);
        auto compiled = engine.compile(read_fixture(file));
        // ASSERT_ returns from this helper alone. When load() is called from SetUp(), the fatal
        // failure is what makes the test framework skip the test body.
        ASSERT_TRUE(compiled.has_value()) << compiled.error().to_string();
        script.emplace(std::move(*compiled));
        // The top-level run leaves the script's variables in scope. The event calls use that same
        // scope, which is how a counter or list keeps its value from one event to the next.
        const auto r = engine.run(*script, scope);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }
    // Fires an event as the host does; the test fails when the handler does.
    void fire(const char* name, std::vector<Value> args = {}) {
        // Checked apart from the call, so that a handler missing from the script fails with its
        // own name instead of a call error.
        ASSERT_TRUE(script->defines_function(name)) << name;
        const auto r = engine.call_fn(*script, scope, name, std::move(args));
        ASSERT_TRUE(r.has_value()) << name << ": " << r.error().to_string();
    }
    // Gives the most recent recorded call of that host function, written out as script source with
    // its arguments. It is an empty string when there was no such call, so a comparison fails
    // cleanly instead of reading the back of an empty list.
    [[nodiscard]] std::string last(const std::string& name) const {
        const auto all = host.named(name);
        return all.empty() ? std::string() : all.back();
    }

    rhai::Engine engine;
    rhai_test::FakeHost host;
    rhai::Scope scope;
    // Empty until load() has compiled the script; fire() dereferences it, so load() has to come
    // first.
    std::optional<rhai::Script> script;
};

// Builds the map a script sees for a torrent. Progress is a fraction, and 1.0 is what the example
// plugin counts as complete.
rhai::Value torrent(const std::string& name, double progress, std::int64_t size) {
    return Value(rhai::Map{{"name", Value(name)}, {"progress", Value(progress)}, {"size", Value(size)}});
}

// --- example ---------------------------------------------------------------------

class ExamplePlugin : public Plugin {
protected:
    void SetUp() override { load("example.rhai", {"read", "notify"}); }
};

TEST_F(ExamplePlugin, LoadSetsItsVariables) {
    // 8589934592 is 8 * 1024^3, too large for a 32-bit int, hence the explicit 64-bit type.
    EXPECT_EQ(scope.get("large_torrent"), Value(std::int64_t{8589934592}));
    EXPECT_EQ(scope.get("completed_this_run"), Value(0));
    EXPECT_TRUE(script->defines_function("on_torrent_completed"));
    EXPECT_FALSE(script->defines_function("on_tick"));
}

TEST_F(ExamplePlugin, SessionStartReportsTorrentsAndRates) {
    // Two of the three have progress 1.0, which gives the "2 already complete" below; the one at
    // 0.5 is watched but not counted.
    host.torrent_list = {torrent("a", 1.0, 1), torrent("b", 0.5, 1), torrent("c", 1.0, 1)};
    host.rates = rhai::Map{{"download", Value(1572864)}, {"upload", Value(0)}};
    fire("on_session_start");
    EXPECT_EQ(host.named("log"), (std::vector<std::string>{
                                     R"(log("example plugin loaded"))",
                                     R"(log("watching 3 torrent(s), 2 already complete"))",
                                     R"(log("current rates: down 1572864 B/s, up 0 B/s"))",
                                 }));
}

TEST_F(ExamplePlugin, SessionStartWithNoTorrents) {
    // The handler reads both rates even when there are no torrents, so the map needs its two keys
    // here too.
    host.rates = rhai::Map{{"download", Value(0)}, {"upload", Value(0)}};
    fire("on_session_start");
    EXPECT_TRUE(host.called(R"(log("watching 0 torrent(s), 0 already complete"))"));
}

TEST_F(ExamplePlugin, TorrentGoneBeforeTheHandler) {
    // No torrent is registered under "ab12", so the handler's lookup finds nothing and it reports
    // the name that came with the event.
    fire("on_torrent_added", {Value("ab12"), Value("Debian")});
    EXPECT_TRUE(host.called(R"(log("added, but already gone: Debian"))"));
}

TEST_F(ExamplePlugin, LargeTorrentsAreLogged) {
    // 9,000,000,000 bytes lies above the script's limit of 8,589,934,592 and 1000 lies below it.
    // Comparing the whole log afterwards also proves that the small torrent logs nothing.
    host.torrent_by_hash["big"] = torrent("Big", 0.0, 9'000'000'000);
    host.torrent_by_hash["small"] = torrent("Small", 0.0, 1000);
    fire("on_torrent_added", {Value("big"), Value("Big")});
    fire("on_torrent_added", {Value("small"), Value("Small")});
    EXPECT_EQ(host.named("log"), std::vector<std::string>{R"~(log("large torrent added: Big (9000000000 bytes)"))~"});
}

TEST_F(ExamplePlugin, CompletionsCountAndNotify) {
    fire("on_torrent_completed", {Value("h1"), Value("A")});
    fire("on_torrent_completed", {Value("h2"), Value("B")});
    // The count is 1 and then 2 because both calls share the scope that holds completed_this_run.
    EXPECT_TRUE(host.called(R"~(log("finished: A (1 this run)"))~"));
    EXPECT_TRUE(host.called(R"~(log("finished: B (2 this run)"))~"));
    // The fake host shows translated text as its key, so the expected title is "complete_title"
    // and not a sentence.
    EXPECT_EQ(host.named("notify"),
              (std::vector<std::string>{R"(notify("complete_title", "A"))", R"(notify("complete_title", "B"))"}));
    EXPECT_EQ(scope.get("completed_this_run"), Value(2));
}

TEST_F(ExamplePlugin, RemovalsAndErrorsAreLogged) {
    fire("on_torrent_removed", {Value("h"), Value("Old")});
    fire("on_error", {Value("disk full")});
    EXPECT_TRUE(host.called(R"(log("removed: Old"))"));
    EXPECT_TRUE(host.called(R"(log("session error: disk full"))"));
}

TEST_F(ExamplePlugin, UngrantedFunctionsDoNotExist) {
    // The fixture grants "read" and "notify", and pause belongs to neither. The script engine
    // therefore reports an unknown function, naming the argument types, rather than a refused
    // permission.
    const auto r = engine.eval(R"(pause("h"))");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, rhai::ErrorKind::FunctionNotFound);
    EXPECT_EQ(r.error().message, "Function not found: pause (string)");
}

// --- rss ---------------------------------------------------------------------------

constexpr const char* k_feed = "https://example.org/feed.xml";
const char* const k_rules_id = "\x01rules";

// Has the shape of an http_get result. An empty error together with ok = false stands for a server
// that answered with a failing status.
Value reply(bool ok, std::int64_t status, const std::string& body, const std::string& error = "") {
    return Value(
        rhai::Map{{"ok", Value(ok)}, {"status", Value(status)}, {"body", Value(body)}, {"error", Value(error)}});
}

// The title goes in first and the extra children follow in the order given. With no extras the
// item has no link at all, a case the link test relies on.
Value rss_item(const std::string& title, rhai::Array extra) {
    rhai::Array kids{element("title", {}, title, {})};
    for (auto& e : extra) {
        kids.push_back(e);
    }
    return element("item", {}, "", std::move(kids));
}

Value link(const std::string& url) { return element("link", {}, url, {}); }

class RssPlugin : public Plugin {
protected:
    void SetUp() override { load("rss.rhai", {"network", "data", "ui", "add", "notify"}); }
    // A feed whose items have these titles, each linking to .../<n>.torrent.
    void serve(const std::string& url, const std::vector<std::string>& titles) {
        rhai::Array items;
        for (std::size_t i = 0; i < titles.size(); ++i) {
            items.push_back(rss_item(titles[i], {link("https://example.org/" + std::to_string(i) + ".torrent")}));
        }
        // The body is just a key that ties the HTTP reply to the parsed document registered below.
        // The counter makes it differ on each call, for example "body of <url> 1" and then "body
        // of <url> 2", so serving an address again does not overwrite the earlier document.
        const std::string body = "body of " + url + " " + std::to_string(++m_version);
        host.http_replies[url] = reply(true, 200, body);
        host.xml_documents[body] = element("rss", {}, "", {element("channel", {}, "", std::move(items))});
    }
    // The button event carries the button id and then the text of the input field.
    void add_feed(const std::string& url) { fire("on_ui_button", {Value("add"), Value(url)}); }
    void save_rule(rhai::Map values) { fire("on_ui_form", {Value("rule"), Value(std::move(values))}); }

private:
    int m_version = 0;
};

TEST_F(RssPlugin, SessionStartDrawsTheWindowAndFetchesNothing) {
    fire("on_session_start");
    EXPECT_TRUE(host.called(R"(ui_window("window_title"))"));
    EXPECT_TRUE(host.called(R"(ui_configurable(true))"));
    EXPECT_TRUE(host.called(
        R"(ui_icon("M 2 11 L 4 11 L 4 14 L 2 14 Z M 6 8 L 8 8 L 8 14 L 6 14 Z M 10 4 L 12 4 L 12 14 L 10 14 Z"))"));
    EXPECT_EQ(
        last("ui_menu"),
        R"(ui_menu("menu_title", [#{"id": "open", "label": "menu_feeds"}, #{"id": "refresh", "label": "menu_check_this"}, #{"id": "runrules", "label": "menu_check_all"}, #{"id": "settings", "label": "menu_settings"}]))");
    // The rules group is present even with no feeds, so rules can be reached before a feed is
    // added.
    EXPECT_EQ(
        last("ui_groups"),
        R"~(ui_groups([#{"id": "\u{1}rules", "selected": false, "subtitle": "0 auto-download rule(s)", "title": "rules"}]))~");
    EXPECT_EQ(last("ui_input"), R"(ui_input("feed_url"))");
    EXPECT_EQ(last("ui_status"), R"(ui_status("no_feeds_yet"))");
    EXPECT_EQ(host.count("http_get"), 0u);
}

TEST_F(RssPlugin, AddingAFeedStoresAndReadsIt) {
    serve(k_feed, {"Debian 12 AMD64 netinst", "Fedora 40"});
    // The blanks around the address are trimmed before it is stored, as the next two checks show.
    add_feed("  https://example.org/feed.xml ");
    EXPECT_EQ(host.data["feeds"], k_feed);
    EXPECT_EQ(host.data["selected"], k_feed);
    // The row id is the article's link itself, which is what a click later hands back to the
    // plugin.
    EXPECT_EQ(
        last("ui_rows"),
        R"(ui_rows([#{"id": "https://example.org/0.torrent", "subtitle": "", "title": "Debian 12 AMD64 netinst"}, #{"id": "https://example.org/1.torrent", "subtitle": "", "title": "Fedora 40"}]))");
    // Translated text with arguments shows as the key and its arguments joined by colons: here 2
    // items from host example.org.
    EXPECT_EQ(last("ui_status"), R"(ui_status("items_from:2:example.org"))");
    EXPECT_TRUE(last("ui_groups").find(R"("id": "https://example.org/feed.xml", "selected": true)") !=
                std::string::npos);
}

TEST_F(RssPlugin, AddingTwiceOrNothing) {
    serve(k_feed, {"x"});
    add_feed(k_feed);
    add_feed(k_feed);
    EXPECT_EQ(last("ui_status"), R"(ui_status("feed_exists"))");
    EXPECT_EQ(host.data["feeds"], k_feed);
    // Blanks alone trim down to nothing, which is reported separately from a duplicate.
    add_feed("   ");
    EXPECT_EQ(last("ui_status"), R"(ui_status("type_a_url"))");
}

TEST_F(RssPlugin, RemovingTheOnlyFeedEmptiesTheSelection) {
    serve(k_feed, {"x"});
    add_feed(k_feed);
    // The event names no feed. The plugin forgets the selected one, and adding a feed has just
    // selected it.
    fire("on_ui_button", {Value("forget"), Value("")});
    EXPECT_EQ(host.data["feeds"], "");
    EXPECT_EQ(host.data["selected"], "");
    EXPECT_EQ(last("ui_rows"), "ui_rows([])");
    EXPECT_EQ(last("ui_status"), R"(ui_status("add_a_feed_first"))");
}

TEST_F(RssPlugin, HttpErrorWithoutTextReportsTheStatus) {
    // The error text is left empty, so the plugin has to build its message from the status, giving
    // "HTTP 404".
    host.http_replies[k_feed] = reply(false, 404, "not here");
    add_feed(k_feed);
    EXPECT_EQ(last("ui_status"), R"(ui_status("cannot_read:example.org:HTTP 404"))");
    EXPECT_TRUE(host.called(R"(log("rss: https://example.org/feed.xml failed: HTTP 404"))"));
}

TEST_F(RssPlugin, BodyThatIsNotXml) {
    // No document is registered for this body, which is how the fake host stands for text that
    // does not parse.
    host.http_replies[k_feed] = reply(true, 200, "<html");
    add_feed(k_feed);
    EXPECT_EQ(last("ui_status"), R"(ui_status("not_xml:example.org"))");
}

TEST_F(RssPlugin, LinksComeFromEnclosuresThenLinksAndAtomHref) {
    // Three cases in one feed: an item with both an enclosure and a link uses the enclosure, an
    // item without either is left out of the rows, and an Atom entry takes its link from the href
    // attribute and its subtitle from "updated".
    rhai::Array entries{
        rss_item("both",
                 {element("enclosure", {{"url", Value("magnet:?xt=urn:btih:aa")}}, "", {}), link("https://x/page")}),
        rss_item("none", {}),
        element("entry", {}, "",
                {element("title", {}, "atom", {}), element("link", {{"href", Value("https://x/atom")}}, "", {}),
                 element("updated", {}, "2024-01-01", {})}),
    };
    host.http_replies[k_feed] = reply(true, 200, "mixed");
    // The entries sit directly under the root, as in Atom, whereas serve() puts them inside a
    // channel element as RSS does.
    host.xml_documents["mixed"] = element("feed", {}, "", std::move(entries));
    add_feed(k_feed);
    EXPECT_EQ(
        last("ui_rows"),
        R"(ui_rows([#{"id": "magnet:?xt=urn:btih:aa", "subtitle": "", "title": "both"}, #{"id": "https://x/atom", "subtitle": "2024-01-01", "title": "atom"}]))");
}

TEST_F(RssPlugin, ArticleLimitKeepsTheNewest) {
    // Settings are stored as text. A limit of 1 keeps the first item, since the feed lists its
    // newest article first.
    host.data["set.articles"] = "1";
    serve(k_feed, {"newest", "older"});
    add_feed(k_feed);
    EXPECT_EQ(last("ui_status"), R"(ui_status("items_from:1:example.org"))");
}

TEST_F(RssPlugin, ClickingAnArticleAddsIt) {
    serve(k_feed, {"x"});
    add_feed(k_feed);
    fire("on_ui_row", {Value("https://example.org/0.torrent")});
    EXPECT_TRUE(host.called(R"(add_torrent_url("https://example.org/0.torrent"))"));
    EXPECT_EQ(last("ui_status"), R"(ui_status("added:https://example.org/0.torrent"))");
}

TEST_F(RssPlugin, SettingsAreStoredAsGivenAndReadBackWithDefaults) {
    fire(
        "on_ui_form",
        {Value("settings"),
         Value(rhai::Map{
             {"interval", Value("letters")}, {"articles", Value("0")}, {"auto", Value("")}, {"repacks", Value("1")}})});
    // The form's text is stored unchecked; the fallback happens on reading. "letters" is no
    // number, so the status below reports the default interval of 15.
    EXPECT_EQ(host.data["set.interval"], "letters");
    EXPECT_EQ(host.data["set.auto"], "");
    EXPECT_EQ(last("ui_status"), R"(ui_status("settings_saved:15"))");
    EXPECT_TRUE(host.called("ui_form_close()"));
}

TEST_F(RssPlugin, FullStoreChangesNothing) {
    host.data_full = true;
    add_feed(k_feed);
    EXPECT_EQ(last("ui_status"), R"(ui_status("store_full"))");
    // The list in the script's memory must stay empty too, or the window would show a feed that
    // was not stored.
    EXPECT_EQ(scope.get("feeds")->to_debug(), "[]");
}

TEST_F(RssPlugin, SavedRuleIsStoredAndTheSweepAddsWhatItMatches) {
    serve(k_feed, {"Debian 12 AMD64 netinst", "Debian 12 arm64"});
    add_feed(k_feed);
    save_rule({{"name", Value(" deb ")}, {"enabled", Value("1")}, {"must", Value("ubuntu|debian|fedora amd64")}});
    // A rule is one line of tab-separated fields: enabled, name, must, must-not, then the regex
    // flag as the sixth, episodes, smart flag and ignore days, with the time of the last match as
    // the thirteenth. The name has been trimmed from " deb " to "deb".
    EXPECT_EQ(host.data["rules"], "1\tdeb\tubuntu|debian|fedora amd64\t\t\t0\t\t0\t0\t\t0\t\t0");
    EXPECT_EQ(host.data["selected"], k_rules_id);
    EXPECT_EQ(last("ui_status"), R"(ui_status("rule_saved:deb"))");
    // Drops the calls recorded so far, so the list of added torrents below comes from the sweep
    // alone.
    host.clear();
    fire("on_ui_button", {Value("runrules"), Value("")});
    // Both titles satisfy "ubuntu|debian|fedora", but "arm64" does not contain "amd64", so the
    // first article alone is added. The map passes on the rule's label, paused and save path, all
    // left empty by the form.
    EXPECT_EQ(
        host.named("add_torrent_url"),
        std::vector<std::string>{
            R"(add_torrent_url("https://example.org/0.torrent", #{"label": "", "paused": "", "save_path": ""}))"});
    EXPECT_EQ(host.data["seen"], "https://example.org/0.torrent");
    // The last-match field goes from 0 to the fake host's clock, 1700000000.
    EXPECT_TRUE(host.data["rules"].ends_with("\t1700000000"));
    EXPECT_TRUE(host.called(R"(log("rss: deb matched Debian 12 AMD64 netinst"))"));
    EXPECT_EQ(last("ui_status"), R"(ui_status("auto_added:1"))");
    // A link met once is not offered again.
    fire("on_ui_button", {Value("runrules"), Value("")});
    EXPECT_EQ(last("ui_status"), R"(ui_status("auto_added:0"))");
}

TEST_F(RssPlugin, RuleFormNeedsANameAndSomethingToMatch) {
    save_rule({{"name", Value("  ")}, {"must", Value("x")}});
    EXPECT_EQ(last("ui_status"), R"(ui_status("rule_needs_name"))");
    // Either a match text or an episode filter would be enough; with both empty the rule is
    // refused.
    save_rule({{"name", Value("r")}, {"must", Value("")}, {"episodes", Value("")}});
    EXPECT_EQ(last("ui_status"), R"(ui_status("rule_needs_match"))");
    EXPECT_FALSE(host.data.contains("rules"));
}

TEST_F(RssPlugin, RenamingARuleKeepsItsHistoryAndLastMatch) {
    // Rule A has history and a last match of 123, and B is an existing rule with the name A is
    // about to take. The store is filled after the script's top level ran, so the handlers have to
    // read it when an event arrives.
    host.data["rules"] = "1\tA\tx\t\t\t0\t1x\t1\t0\t\t0\t\t123\n1\tB\ty";
    host.data["ep.A"] = "1x1\n1x2";
    // The form event does not carry the old name. Opening the rules group and clicking row A is
    // what tells the plugin which rule the save replaces.
    fire("on_ui_group", {Value(k_rules_id)});
    fire("on_ui_row", {Value("A")});
    EXPECT_TRUE(last("ui_form").starts_with(R"(ui_form("rule", "Rule: A")"));
    save_rule({{"name", Value("B")}, {"enabled", Value("1")}, {"must", Value("z")}});
    // One line is left: the renamed rule took the place of the old B. Fields absent from the form
    // went back to their defaults, so the "1x" filter and the smart flag are gone, while 123 was
    // carried over from A.
    EXPECT_EQ(host.data["rules"], "1\tB\tz\t\t\t0\t\t0\t0\t\t0\t\t123");
    EXPECT_EQ(host.data["ep.B"], "1x1\n1x2");
    EXPECT_FALSE(host.data.contains("ep.A"));
}

TEST_F(RssPlugin, SmartRuleTakesEachEpisodeOnceAndRepacksOnlyWhenAllowed) {
    // The eighth field, 1, makes the rule smart: it remembers the episodes taken under "ep.show".
    // "S01E02" is stored there as "1x2", without leading zeros.
    host.data["rules"] = "1\tshow\tshow\t\t\t0\t1x\t1";
    host.data["feeds"] = k_feed;
    serve(k_feed, {"Show S01E02 720p"});
    fire("on_ui_button", {Value("runrules"), Value("")});
    EXPECT_EQ(host.data["ep.show"], "1x2");
    serve(k_feed, {"Show S01E02 REPACK"});
    fire("on_ui_button", {Value("runrules"), Value("")});
    EXPECT_EQ(last("ui_status"), R"(ui_status("auto_added:0"))");
    host.data["set.repacks"] = "1";
    // The repack is served under the same link as the first release, 0.torrent. Without emptying
    // this list the sweep would skip it as already seen, whatever the repack setting says.
    host.data["seen"] = "";
    fire("on_ui_button", {Value("runrules"), Value("")});
    EXPECT_EQ(last("ui_status"), R"(ui_status("auto_added:1"))");
    EXPECT_EQ(host.data["ep.show"], "1x2");
}

TEST_F(RssPlugin, EpisodesTakenInOneSweepJoinTheHistoryAtOnce) {
    // A full history of season 1; season 2 is new, and its first episode is
    // offered twice in the same sweep.
    std::string history;
    // Builds "1x1" to "1x500" joined by line breaks, with no break before the first.
    for (int e = 1; e <= 500; ++e) {
        history += (e > 1 ? "\n1x" : "1x") + std::to_string(e);
    }
    host.data["rules"] = "1\tshow\tshow\t\t\t0\t\t1";
    host.data["ep.show"] = history;
    host.data["feeds"] = k_feed;
    // S02E01 and S02E02 are new, S01E07 is in the history, and the last item repeats an episode
    // taken moments earlier in this sweep. That leaves links 0 and 2.
    serve(k_feed, {"Show S02E01", "Show S01E07", "Show S02E02", "Show S02E01 again"});
    fire("on_ui_button", {Value("runrules"), Value("")});
    EXPECT_EQ(
        host.named("add_torrent_url"),
        (std::vector<std::string>{
            R"(add_torrent_url("https://example.org/0.torrent", #{"label": "", "paused": "", "save_path": ""}))",
            R"(add_torrent_url("https://example.org/2.torrent", #{"label": "", "paused": "", "save_path": ""}))"}));
    // The history stays at 500 entries: two came in, so the two oldest, 1x1 and 1x2, dropped out.
    // The first "1x3" in the text is episode 3 itself, ahead of 1x30 and the like.
    EXPECT_EQ(host.data["ep.show"], history.substr(history.find("1x3")) + "\n2x1\n2x2");
    // Articles that were passed over are not marked as seen; the list holds just the links that
    // were added.
    EXPECT_EQ(host.data["seen"], "https://example.org/0.torrent\nhttps://example.org/2.torrent");
    EXPECT_EQ(last("ui_status"), R"(ui_status("auto_added:2"))");
}

TEST_F(RssPlugin, IgnoreDaysLetsTheNextRuleTakeTheArticle) {
    // `first` matched an hour ago and rests for a day; `second` gets the article.
    host.data["rules"] = "1\tfirst\tdebian\t\t\t0\t\t0\t1\t\t0\t\t1699996400\n1\tsecond\tdebian";
    host.data["feeds"] = k_feed;
    serve(k_feed, {"Debian"});
    fire("on_ui_button", {Value("runrules"), Value("")});
    EXPECT_TRUE(host.called(R"(log("rss: second matched Debian"))"));
}

TEST_F(RssPlugin, TickSweepsOnlyAtTheInterval) {
    // With an interval of 2 the first tick just counts, and the second sweeps and sets the counter
    // back to 0.
    host.data["set.interval"] = "2";
    host.data["rules"] = "1\tr\tdebian";
    host.data["feeds"] = k_feed;
    serve(k_feed, {"Debian"});
    fire("on_tick");
    EXPECT_EQ(host.count("http_get"), 0u);
    fire("on_tick");
    EXPECT_EQ(host.count("add_torrent_url"), 1u);
    EXPECT_EQ(scope.get("ticks"), Value(0));
}

// Rule matching, from a stored rule line and a title (the rules' description).
struct RuleCase {
    const char* name;
    // The match field is split at blanks into terms that must all be found, and a term into
    // alternatives at bars or commas. Plain words ignore case, patterns do not. In the must-not
    // field a single matching term is enough to reject the title.
    const char* line;
    const char* title;
    bool matches;
};
// Lets the test framework print a failing case by its name instead of dumping the bytes of the
// struct.
std::ostream& operator<<(std::ostream& os, const RuleCase& c) { return os << c.name; }

// Derives from Plugin and not from RssPlugin, so no SetUp() loads the script and the test body
// does it.
class RssRules : public Plugin, public testing::WithParamInterface<RuleCase> {};

TEST_P(RssRules, MatchAsDescribed) {
    load("rss.rhai", {"network", "data", "ui", "add", "notify"});
    // Calls the script's own helper functions directly, feeding the parsed rule from one into the
    // other, so a failure here points at parsing or matching and not at the sweep.
    const auto rule = engine.call_fn(*script, scope, "parse_rule", {Value(GetParam().line)});
    ASSERT_TRUE(rule.has_value()) << rule.error().to_string();
    const auto r = engine.call_fn(*script, scope, "rule_matches", {*rule, Value(GetParam().title)});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->as_bool(), GetParam().matches);
    // A sweep, which tries its rules in a form made ready once, takes the same titles.
    host.data["rules"] = GetParam().line;
    host.data["feeds"] = k_feed;
    host.http_replies[k_feed] = reply(true, 200, "one item");
    host.xml_documents["one item"] =
        element("rss", {}, "",
                {element("channel", {}, "", {rss_item(GetParam().title, {link("https://example.org/0.torrent")})})});
    fire("on_ui_button", {Value("runrules"), Value("")});
    // The feed holds one article, so a matching rule adds exactly one torrent and any other adds
    // none.
    EXPECT_EQ(host.count("add_torrent_url"), GetParam().matches ? 1u : 0u);
}

// Episode filters are clauses split by semicolons. "1x25-" takes season 1 from episode 25 and all
// later seasons, so S02E01 passes and S01E24 does not. "1x1-10" stays inside season 1, and "2x"
// takes the whole season. "1x10000-" therefore rejects S01E9999 but accepts S02E01, and the
// backwards range "1x5-3" rejects S01E04. A filter with no readable clause, such as "abc", accepts
// S05E05. Case names become part of the test names, so they must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rules, RssRules,
    testing::Values(RuleCase{"words_and_alternatives", "1\tr\tubuntu|debian|fedora amd64", "Debian 12 AMD64 netinst",
                             true},
                    RuleCase{"every_term_is_needed", "1\tr\tubuntu|debian|fedora amd64", "Debian 12 arm64", false},
                    RuleCase{"commas_as_bars", "1\tr\tubuntu,debian,fedora amd64", "Debian 12 AMD64 netinst", true},
                    RuleCase{"disabled_rule", "0\tr\tdebian", "Debian", false},
                    RuleCase{"must_not", "1\tr\tdebian\tarm64", "Debian arm64", false},
                    RuleCase{"re_prefix_is_a_pattern", "1\tr\tre:^Deb", "Debian", true},
                    RuleCase{"pattern_is_case_sensitive", "1\tr\tre:^deb", "Debian", false},
                    RuleCase{"bare_re_never_matches", "1\tr\tre:", "anything", false},
                    RuleCase{"regex_flag", "1\tr\t(?i)^deb\t\t\t1", "Debian", true},
                    RuleCase{"nothing_to_match", "1\tr\t", "anything", false},
                    RuleCase{"episode_onward", "1\tr\t\t\t\t0\t1x25-", "Show S01E25", true},
                    RuleCase{"episode_onward_later", "1\tr\t\t\t\t0\t1x25-", "Show S01E30", true},
                    RuleCase{"episode_onward_next_season", "1\tr\t\t\t\t0\t1x25-", "Show S02E01", true},
                    RuleCase{"episode_before_start", "1\tr\t\t\t\t0\t1x25-", "Show S01E24", false},
                    RuleCase{"episode_range", "1\tr\t\t\t\t0\t1x1-10;2x", "Show S01E10", true},
                    RuleCase{"whole_season", "1\tr\t\t\t\t0\t1x1-10;2x", "Show 2x07", true},
                    RuleCase{"past_the_range", "1\tr\t\t\t\t0\t1x1-10;2x", "Show S01E11", false},
                    RuleCase{"letters_accept_every_episode", "1\tr\t\t\t\t0\tabc", "Show S05E05", true},
                    RuleCase{"no_episode_in_title", "1\tr\t\t\t\t0\t1x", "Show special", false},
                    RuleCase{"onward_past_any_episode", "1\tr\t\t\t\t0\t1x10000-", "Show S01E9999", false},
                    RuleCase{"onward_past_any_episode_next_season", "1\tr\t\t\t\t0\t1x10000-", "Show S02E01", true},
                    RuleCase{"range_past_any_episode", "1\tr\t\t\t\t0\t1x9990-20000", "Show S01E9999", true},
                    RuleCase{"range_past_any_episode_next_season", "1\tr\t\t\t\t0\t1x9990-20000", "Show S02E01", false},
                    RuleCase{"season_no_title_names", "1\tr\t\t\t\t0\t1000x", "Show S05E05", false},
                    RuleCase{"range_backwards", "1\tr\t\t\t\t0\t1x5-3", "Show S01E04", false},
                    RuleCase{"second_clause", "1\tr\t\t\t\t0\t1x1;3x2-4;5x", "Show S03E04", true},
                    RuleCase{"between_clauses", "1\tr\t\t\t\t0\t1x1;3x2-4;5x", "Show S04E01", false},
                    RuleCase{"alternatives_only_in_first_term", "1\tr\tdebian|ubuntu 12", "Ubuntu 12", true},
                    RuleCase{"term_of_bars_only", "1\tr\tdebian |", "Debian", false},
                    RuleCase{"must_not_pattern_flagged", "1\tr\tdebian\tre:arm\\d", "Debian arm64", false},
                    RuleCase{"must_not_words_any_term", "1\tr\tdebian\tcam ts|arm64", "Debian arm64", false}),
    [](const testing::TestParamInfo<RuleCase>& p) { return std::string(p.param.name); });

// --- player ---------------------------------------------------------------------------

constexpr const char* k_wmp = "C:\\Program Files\\Windows Media Player\\wmplayer.exe";

class PlayerPlugin : public Plugin {
protected:
    void SetUp() override { load("player.rhai", {"read", "ui", "data", "execute", "notify"}); }
    // The arguments are the menu entry's id, the torrent's hash, the file's index and its name.
    // The index 0 and the hash reappear in the stream_url call.
    void play(const char* name) { fire("on_file_menu", {Value("play"), Value("hash"), Value(0), Value(name)}); }
};

TEST_F(PlayerPlugin, SessionStartOffersPlayAndNamesThePlayer) {
    fire("on_session_start");
    EXPECT_TRUE(host.called(R"(ui_file_menu([#{"id": "play", "label": "play"}]))"));
    EXPECT_TRUE(host.called(R"(ui_menu("menu_title", [#{"id": "settings", "label": "menu_settings"}]))"));
    EXPECT_TRUE(host.called(R"(ui_icon("M 4 2 L 14 8 L 4 14 Z"))"));
    EXPECT_TRUE(host.called(R"(log("player plugin ready, using wmp"))"));
}

TEST_F(PlayerPlugin, PlaysWithTheDefaultPlayer) {
    // run() succeeds in the fake host just for the programs listed here. The upper-case extension
    // below shows that the file type check ignores case.
    host.startable = {k_wmp};
    play("Movie.MKV");
    EXPECT_TRUE(host.called(R"(stream_url("hash", 0))"));
    // The recorded call is script source, so each backslash of the path shows up doubled.
    EXPECT_EQ(host.named("run"),
              std::vector<std::string>{std::string(R"(run(")") +
                                       R"(C:\\Program Files\\Windows Media Player\\wmplayer.exe", [")" + host.stream +
                                       R"("]))"});
    EXPECT_EQ(host.count("notify"), 0u);
}

TEST_F(PlayerPlugin, OtherFilesAreNotPlayable) {
    play("subtitles.srt");
    EXPECT_EQ(host.named("notify"), std::vector<std::string>{R"(notify("title", "not_playable:subtitles.srt"))"});
    // The file type is checked first, so no stream address is requested for a file that cannot be
    // played.
    EXPECT_EQ(host.count("stream_url"), 0u);
}

TEST_F(PlayerPlugin, WebInterfaceOff) {
    // An empty stream address is how the plugin learns that the web interface is off, and it then
    // starts no player.
    host.stream = "";
    play("a.mp4");
    EXPECT_EQ(host.named("notify"), std::vector<std::string>{R"(notify("title", "web_off"))"});
    EXPECT_EQ(host.count("run"), 0u);
}

TEST_F(PlayerPlugin, StoredChoices) {
    host.data["set.player"] = "VLC";
    fire("on_session_start");
    EXPECT_TRUE(host.called(R"(log("player plugin ready, using vlc"))"));
    // A player that is not among this system's choices falls back to wmp, while "VLC" above is
    // accepted in any case. The setting is read again on each event, so no reload is needed.
    host.data["set.player"] = "celluloid";
    fire("on_session_start");
    EXPECT_TRUE(host.called(R"(log("player plugin ready, using wmp"))"));
}

TEST_F(PlayerPlugin, CustomArgumentsFromTheTemplate) {
    host.data["set.player"] = "custom";
    host.data["set.custom_program"] = "/bin/player";
    // The template is split into separate arguments and {url} is replaced by the stream address. A
    // blank template, tried further down, passes the address as the sole argument.
    host.data["set.custom_args"] = "-f {url}";
    host.startable = {"/bin/player"};
    play("a.mp4");
    EXPECT_EQ(last("run"), R"(run("/bin/player", ["-f", ")" + host.stream + R"("]))");
    host.data["set.custom_args"] = "  ";
    play("a.mp4");
    EXPECT_EQ(last("run"), R"(run("/bin/player", [")" + host.stream + R"("]))");
}

TEST_F(PlayerPlugin, NoCustomProgram) {
    host.data["set.player"] = "custom";
    play("a.mp4");
    // With no program set there is nothing to start, so the plugin notifies and then brings up its
    // settings form.
    EXPECT_TRUE(host.called(R"(notify("title", "no_custom"))"));
    EXPECT_EQ(host.count("ui_form"), 1u);
    EXPECT_EQ(host.count("ui_show"), 1u);
}

TEST_F(PlayerPlugin, NoCandidateStartsShowsThePathField) {
    host.data["set.player"] = "vlc";
    play("a.mp4");
    // Nothing is startable, so the plugin works through its five places to look for VLC before it
    // gives up and asks for the path.
    EXPECT_EQ(host.count("run"), 5u);
    EXPECT_TRUE(host.called(R"(notify("title", "not_found:player_vlc"))"));
    EXPECT_TRUE(last("ui_form").find(R"("id": "player_path", "kind": "file", "label": "path_to:player_vlc")") !=
                std::string::npos);
    EXPECT_EQ(host.count("ui_show"), 1u);
}

TEST_F(PlayerPlugin, FormStoresTheChoiceAndThePathForIt) {
    host.data["set.player"] = "vlc";
    // The form returns the label of the chosen option, "player_mpv", which the plugin maps back to
    // the id "mpv". The path belongs to the player chosen in this form, not to the vlc stored
    // before it, so it lands under "set.path.mpv".
    fire("on_ui_form", {Value("settings"), Value(rhai::Map{{"player", Value("player_mpv")},
                                                           {"player_path", Value("D:\\mpv\\mpv.exe")},
                                                           {"custom_program", Value("")},
                                                           {"custom_args", Value("")}})});
    EXPECT_EQ(host.data["set.player"], "mpv");
    EXPECT_EQ(host.data["set.path.mpv"], "D:\\mpv\\mpv.exe");
    EXPECT_TRUE(host.called(R"(ui_status("now_playing_with:player_mpv"))"));
    EXPECT_TRUE(host.called("ui_form_close()"));
}

TEST_F(PlayerPlugin, FormListsThePlayersOfThisSystem) {
    fire("on_ui_open");
    const std::string form = last("ui_form");
    // The options are one string with a line break between labels; in the debug text each break
    // appears as a backslash and an n, which the raw string matches literally.
    EXPECT_TRUE(
        form.find(
            R"("options": "player_system\nplayer_wmp\nplayer_vlc\nplayer_mpv\nplayer_mpchc\nplayer_potplayer\nplayer_smplayer\nplayer_custom")") !=
        std::string::npos)
        << form;
    // Here the window is already being opened, so the handler fills in the form without asking for
    // the window to be shown.
    EXPECT_EQ(host.count("ui_show"), 0u);
}

}  // namespace
