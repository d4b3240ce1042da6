// Ferrowisp RSS reader and auto-downloader
//
// Open the window from the RSS menu in the menu bar. The upper list holds your
// feeds and, last, the Rules entry; the lower list shows the articles of the
// selected feed. Paste a feed URL into the box and press Add feed; pick a feed to
// read it; click an article to download it. Remove feed drops the selected feed
// (or the one whose URL is in the box); Refresh reads it again.
//
// Rules download by themselves. Pick Rules in the upper list, press New rule,
// and fill in the form. Every check (set in Settings) reads every feed and offers
// each new article to the rules in their order; the first rule that takes an
// article adds it, so put the narrow rules first.
//   Name             unique; also names the rule's episode history
//   Enabled          a rule that is off never matches
//   Must contain     words that must all appear in the title; alternatives with |
//                    (ubuntu|debian amd64); commas work like | as well
//   Must not contain any of these words rejects the title
//   Use regular      both fields above are patterns; (?i) at the front ignores
//   expressions      case; a field beginning with re: is a pattern anyway
//   Episode filter   1x25- is episode 25 onward (and later seasons), 1x1-10 a
//                    range, 2x a whole season; join clauses with ;
//   Smart filter     takes each episode once, however often it is re-uploaded
//   Ignore for days  after a hit the rule rests this many days; 0 is off
//   Label            an existing label for what the rule adds
//   Save to          the folder for what the rule adds; empty is the default
//   Add paused       adds without starting
//   Apply to feeds   comma-separated feed URLs; empty means every feed
//
// There are no feed folders (the window has one list of feeds and one of
// articles), and no rule import or export: the rules live in this plugin's store,
// which travels with the settings database and its export.
//
// Permissions: network reads the feeds and downloads the torrents they link to,
// add adds those torrents, data keeps the feeds, rules and settings, ui draws the
// window and the menu, and notify tells you what a rule added.

//! permissions: network, data, ui, add, notify

const RULES = "\x01rules";
const SEEN_MAX = 500;

let ticks = 0;
let feeds = [];
let selected = "";
let items = [];
let rules = [];
let editing = "";

// --- storage and settings -------------------------------------------------------

fn lines_of(key) {
    let text = data_get(key);
    let out = [];
    if type_of(text) != "string" {
        return out;
    }
    for line in text.split("\n") {
        let l = line;
        l.trim();
        if l != "" {
            out.push(l);
        }
    }
    out
}

fn store(key, list) {
    store_text(key, joined(list))
}

fn store_text(key, text) {
    if data_set(key, text) {
        return true;
    }
    ui_status(t("store_full"));
    false
}

// The plugin's number checker: optional "-", then decimal digits only; a lone
// "-" or a number beyond 64 bits gives the fallback too.
fn number_or(text, fallback) {
    if type_of(text) != "string" {
        return fallback;
    }
    let s = text;
    s.trim();
    let digits = if s.starts_with("-") { s.sub_string(1) } else { s };
    if digits == "" {
        return fallback;
    }
    for c in digits {
        if c < '0' || c > '9' {
            return fallback;
        }
    }
    try {
        parse_int(s)
    } catch {
        fallback
    }
}

fn setting_number(name, fallback) {
    number_or(data_get("set." + name), fallback)
}

fn setting_flag(name, fallback) {
    let v = data_get("set." + name);
    if type_of(v) != "string" {
        return fallback;
    }
    v != ""
}

fn flag_text(on) {
    if on { "1" } else { "" }
}

fn text_of(values, key) {
    let v = values[key];
    if type_of(v) == "string" { v } else { "" }
}

// --- drawing ---------------------------------------------------------------------

fn feed_name(url) {
    let s = url;
    s.replace("https://", "");
    s.replace("http://", "");
    let slash = s.index_of("/");
    if slash > 0 {
        s.truncate(slash);
    }
    if s == "" { url } else { s }
}

fn draw_groups(feeds, selected, rules) {
    let rows = [];
    for url in feeds {
        rows.push(#{ id: url, title: feed_name(url), subtitle: url, selected: url == selected });
    }
    let count = rules.len();
    rows.push(#{ id: global::RULES, title: t("rules"), subtitle: `${count} auto-download rule(s)`,
                 selected: selected == global::RULES });
    ui_groups(rows);
}

fn draw_buttons(selected) {
    if selected == global::RULES {
        ui_input("");
        ui_buttons([#{ id: "newrule", label: t("new_rule") },
                    #{ id: "runrules", label: t("run_rules_now") },
                    #{ id: "settings", label: t("settings") }]);
    } else {
        ui_input(t("feed_url"));
        ui_buttons([#{ id: "add", label: t("add_feed") },
                    #{ id: "refresh", label: t("refresh") },
                    #{ id: "forget", label: t("remove_feed") },
                    #{ id: "settings", label: t("settings") }]);
    }
}

fn draw_items(items) {
    ui_rows(items.map(|it| #{ id: it.link, title: it.title, subtitle: it.when }));
}

fn draw_rules(rules) {
    ui_rows(rules.map(|r| #{ id: r.name, title: r.name, subtitle: rule_summary(r) }));
}

fn open_settings_form() {
    let interval = setting_number("interval", 15);
    let articles = setting_number("articles", 50);
    ui_form("settings", t("settings_title"), [
        #{ id: "interval", kind: "number", label: t("f_interval"), value: `${interval}`, hint: t("h_interval") },
        #{ id: "articles", kind: "number", label: t("f_articles"), value: `${articles}`, hint: t("h_articles") },
        #{ id: "auto", kind: "check", label: t("f_auto"), value: flag_text(setting_flag("auto", true)),
           hint: t("h_auto") },
        #{ id: "repacks", kind: "check", label: t("f_repacks"), value: flag_text(setting_flag("repacks", false)),
           hint: t("h_repacks") },
    ]);
}

// --- reading feeds ----------------------------------------------------------------

// The articles of every item and entry element, in document order (an element
// before its descendants), the first `limit` of them when limit is above 0.
//
// Every step counts against the run's operations, so that a feed of thousands
// of items must cost few per item: the items are read in one tight loop over the
// children of the element that holds them, and each item's fields in one pass,
// backwards, so that the first title, date, link and enclosure in document order
// are the last ones written. Only an element with children below its own
// children can hold an article further down (an item needs a link child), so
// only those are opened; an item is opened when one of its fields is an item or
// has children below its own children.
//
// The tree is walked with a stack of its own, so that a deep document cannot
// exhaust the call depth. The engine measures every value a variable holds,
// nested values included, so no list holds an element together with one of its
// ancestors (a feed's whole tree would count twice): the stack keeps only child
// positions, and the children of an element the walk climbs back to are found
// again from the root.
fn collect_articles(root, limit) {
    let found = [];
    // Counts down to 0 at the limit; below 0 it never gets there.
    let left = if limit > 0 { limit } else { -1 };
    let next = [];
    // The root in a list of its own, so that it is read like any other child.
    let kids = [root];
    let at = 0;
    // Set at most once per item and reset where they are used.
    let enclosure = ();
    let deep = false;
    loop {
        let open = -1;
        for i in at..kids.len() {
            switch kids[i].tag {
                "item" | "entry" => {
                    let fields = kids[i].children;
                    fields.reverse();
                    let title = "";
                    let link = "";
                    let when = "";
                    let updated = "";
                    for f in fields {
                        switch f.tag {
                            "title" => title = f.text,
                            // An enclosure wins over every link: links met after one are not read.
                            "link" if enclosure == () => {
                                let href = f.attrs.href ?? "";
                                if href != "" {
                                    link = href;
                                } else if f.text != "" {
                                    link = f.text;
                                }
                            },
                            "enclosure" => enclosure = f.attrs.url ?? enclosure,
                            "pubDate" => when = f.text,
                            "updated" => updated = f.text,
                            "item" | "entry" => deep = true,
                        }
                        // A field with children below its own (an author's name
                        // is none) makes the item one to open.
                        for g in f.children {
                            for below in g.children {
                                deep = true;
                                break;
                            }
                        }
                    }
                    if enclosure != () {
                        link = enclosure;
                        enclosure = ();
                    }
                    if link != "" {
                        if title == "" {
                            title = link;
                        }
                        if when == "" {
                            when = updated;
                        }
                        found.push(#{ title: title, link: link, when: when });
                        left -= 1;
                        if left == 0 {
                            return found;
                        }
                    }
                    if deep {
                        deep = false;
                        open = i;
                        break;
                    }
                },
                _ => {
                    for f in kids[i].children {
                        if f.children != [] {
                            open = i;
                            break;
                        }
                    }
                    if open >= 0 {
                        break;
                    }
                }
            }
        }
        if open >= 0 {
            next.push(open + 1);
            kids = kids[open].children;
            at = 0;
        } else if next.is_empty() {
            break;
        } else {
            at = next.pop();
            kids = [root];
            for p in next {
                kids = kids[p - 1].children;
            }
        }
    }
    found
}

fn read_feed(url, quiet, limit) {
    let reply = http_get(url);
    if !reply.ok {
        let reason = if reply.error != "" { reply.error } else { "HTTP " + reply.status };
        log("rss: " + url + " failed: " + reason);
        if !quiet {
            ui_status(t("cannot_read", feed_name(url), reason));
        }
        return [];
    }
    let doc = parse_xml(reply.body);
    if type_of(doc) != "map" {
        log("rss: " + url + " did not parse as XML");
        if !quiet {
            ui_status(t("not_xml", feed_name(url)));
        }
        return [];
    }
    collect_articles(doc, limit)
}

// Callers empty the held articles and the lower list first: a load that stops
// short (the operation limit) must not leave another feed's articles showing.
fn load_one(url, limit) {
    if url == "" {
        ui_status(t("add_a_feed_first"));
        return [];
    }
    ui_status(t("checking_feed", feed_name(url)));
    let found = read_feed(url, false, limit);
    if found.len() > 0 {
        let count = found.len();
        ui_status(t("items_from", `${count}`, feed_name(url)));
    }
    found
}

// --- rules --------------------------------------------------------------------------

fn blank_rule() {
    #{ enabled: true, name: "", must: "", must_not: "", save_path: "", regex: false, episodes: "",
       smart: false, ignore_days: 0, label: "", paused: false, feeds: "", last_match: 0 }
}

fn field(f, i) {
    if i < f.len() { f[i] } else { "" }
}

fn parse_rule(line) {
    let f = line.split("\t");
    if f.len() < 3 {
        return ();
    }
    let rule = blank_rule();
    rule.enabled = f[0] == "1";
    rule.name = f[1];
    rule.must = f[2];
    rule.must_not = field(f, 3);
    rule.save_path = field(f, 4);
    rule.regex = field(f, 5) == "1";
    rule.episodes = field(f, 6);
    rule.smart = field(f, 7) == "1";
    rule.ignore_days = number_or(field(f, 8), 0);
    rule.label = field(f, 9);
    rule.paused = field(f, 10) == "1";
    rule.feeds = field(f, 11);
    rule.last_match = number_or(field(f, 12), 0);
    rule
}

fn load_rules() {
    let out = [];
    for line in lines_of("rules") {
        let rule = parse_rule(line);
        if type_of(rule) == "map" {
            out.push(rule);
        }
    }
    out
}

fn clean(text) {
    let s = text;
    s.replace("\t", " ");
    s.replace("\n", " ");
    s.replace("\r", " ");
    s.trim();
    s
}

fn bit(on) {
    if on { "1" } else { "0" }
}

fn rule_line(r) {
    let parts = [bit(r.enabled), clean(r.name), clean(r.must), clean(r.must_not), clean(r.save_path),
                 bit(r.regex), clean(r.episodes), bit(r.smart), `${r.ignore_days}`, clean(r.label),
                 bit(r.paused), clean(r.feeds), `${r.last_match}`];
    let line = "";
    for (p, i) in parts {
        if i > 0 {
            line += "\t";
        }
        line += p;
    }
    line
}

fn store_rules(rules) {
    store("rules", rules.map(|r| rule_line(r)))
}

fn rule_summary(r) {
    let s = if r.enabled { "on" } else { "off" };
    if r.regex { s += " - regex"; }
    if r.must != "" { s += " - must: " + r.must; }
    if r.must_not != "" { s += " / not: " + r.must_not; }
    if r.episodes != "" { s += " - episodes: " + r.episodes; }
    if r.smart { s += " - smart"; }
    if r.ignore_days > 0 { s += " - ignore " + r.ignore_days + "d"; }
    if r.label != "" { s += " - label: " + r.label; }
    if r.save_path != "" { s += " -> " + r.save_path; }
    if r.paused { s += " (paused)"; }
    s
}

fn open_rule_form(rule) {
    let title = if rule.name == "" { "New rule" } else { "Rule: " + rule.name };
    let days = rule.ignore_days;
    ui_form("rule", title, [
        #{ id: "name", kind: "text", label: t("f_name"), value: rule.name },
        #{ id: "enabled", kind: "check", label: t("f_enabled"), value: flag_text(rule.enabled) },
        #{ id: "must", kind: "text", label: t("f_must"), value: rule.must, hint: t("h_must") },
        #{ id: "must_not", kind: "text", label: t("f_mustnot"), value: rule.must_not },
        #{ id: "regex", kind: "check", label: t("f_regex"), value: flag_text(rule.regex), hint: t("h_regex") },
        #{ id: "episodes", kind: "text", label: t("f_episodes"), value: rule.episodes, hint: t("h_episodes") },
        #{ id: "smart", kind: "check", label: t("f_smart"), value: flag_text(rule.smart), hint: t("h_smart") },
        #{ id: "ignore_days", kind: "number", label: t("f_ignore_days"), value: `${days}`, hint: t("h_ignore_days") },
        #{ id: "label", kind: "text", label: t("f_label"), value: rule.label, hint: t("h_label") },
        #{ id: "save_path", kind: "text", label: t("f_save_path"), value: rule.save_path },
        #{ id: "paused", kind: "check", label: t("f_paused"), value: flag_text(rule.paused) },
        #{ id: "feeds", kind: "text", label: t("f_feeds"), value: rule.feeds, hint: t("h_feeds") },
    ]);
}

// A rule built from the form's values (every value is text).
fn rule_from_values(values) {
    let rule = blank_rule();
    let name = text_of(values, "name");
    name.trim();
    rule.name = name;
    rule.enabled = text_of(values, "enabled") != "";
    rule.must = text_of(values, "must");
    rule.must_not = text_of(values, "must_not");
    rule.save_path = text_of(values, "save_path");
    rule.regex = text_of(values, "regex") != "";
    rule.episodes = text_of(values, "episodes");
    rule.smart = text_of(values, "smart") != "";
    rule.ignore_days = number_or(text_of(values, "ignore_days"), 0);
    rule.label = text_of(values, "label");
    rule.paused = text_of(values, "paused") != "";
    rule.feeds = text_of(values, "feeds");
    rule
}

// A must or must-not field in the form it is tested in, worked out once rather
// than for every title: the pattern (without "re:", trimmed) when it is one, else
// each term's alternatives, trimmed, lower-cased and without empty ones.
fn ready_expression(field, regex) {
    if regex || field.starts_with("re:") {
        let pattern = field;
        if pattern.starts_with("re:") {
            pattern = pattern.sub_string(3);
        }
        pattern.trim();
        return pattern;
    }
    let terms = [];
    for raw in field.split(" ") {
        let term = raw;
        term.trim();
        if term == "" {
            continue;
        }
        term.replace(",", "|");
        let alternatives = [];
        for alternative in term.split("|") {
            let a = alternative;
            a.trim();
            a = a.to_lower();
            if a != "" {
                alternatives.push(a);
            }
        }
        terms.push(alternatives);
    }
    terms
}

// An episode filter as ranges of episode numbers (season * 10000 + episode, as
// episode_of gives them), flattened to [first, last, first, last, ...]. A clause
// that no title's episode can meet gives no range; a filter in which no clause
// parsed takes every episode.
fn ready_filter(filter) {
    let ranges = [];
    let parsed = 0;
    for raw in filter.split(";") {
        let clause = raw;
        clause.trim();
        let x = clause.index_of("x");
        if x <= 0 {
            continue;
        }
        let s = number_or(clause.sub_string(0, x), -1);
        let rest = clause.sub_string(x + 1);
        rest.trim();
        if s < 0 {
            continue;
        }
        let base = s * 10000;
        if rest == "" {
            parsed += 1;
            if s <= 999 {
                ranges += [base, base + 9999];
            }
            continue;
        }
        let dash = rest.index_of("-");
        if dash < 0 {
            let e = number_or(rest, -1);
            if e < 0 {
                continue;
            }
            parsed += 1;
            if s <= 999 && e <= 9999 {
                ranges += [base + e, base + e];
            }
            continue;
        }
        let a = number_or(rest.sub_string(0, dash), -1);
        let upper = rest.sub_string(dash + 1);
        upper.trim();
        if a < 0 {
            continue;
        }
        if upper == "" {
            // From episode a on, and every later season.
            parsed += 1;
            if s <= 999 {
                ranges += [base + min(a, 10000), 9999999];
            }
            continue;
        }
        let b = number_or(upper, -1);
        if b < 0 {
            continue;
        }
        parsed += 1;
        if s <= 999 && a <= b && a <= 9999 {
            ranges += [base + a, base + min(b, 9999)];
        }
    }
    if parsed == 0 { [0, 9999999] } else { ranges }
}

fn in_ranges(ranges, n) {
    let i = 0;
    while i < ranges.len() {
        if n >= ranges[i] && n <= ranges[i + 1] {
            return true;
        }
        i += 2;
    }
    false
}

// A rule in the form a sweep tries titles with, or () when it can take no title
// at all: disabled, with nothing to match, an empty pattern or a term without
// alternatives to contain. A title must hold `word` (the empty text is in every
// title); `rest` says whether text_taken has more to try. The episode filter's
// first range is `first` to `last` (an empty one when it has none), its others
// are `more` (`several` when there are any). `feeds` is () for every feed, else the URLs the rule names.
fn ready_rule(rule) {
    if !rule.enabled || (rule.must == "" && rule.episodes == "") {
        return ();
    }
    let must_re = "";
    let must = [];
    let word = "";
    if rule.must != "" {
        let e = ready_expression(rule.must, rule.regex);
        if type_of(e) == "string" {
            if e == "" {
                return ();
            }
            must_re = e;
        } else {
            for term in e {
                if term.is_empty() {
                    return ();
                }
                // The first term without alternatives turns titles down before
                // anything else is tried.
                if term.len() == 1 && word == "" {
                    word = term[0];
                }
            }
            must = e;
        }
    }
    // Must-not turns a title down when any alternative of any term is in it.
    let not_re = "";
    let not = [];
    if rule.must_not != "" {
        let e = ready_expression(rule.must_not, rule.regex);
        if type_of(e) == "string" {
            not_re = e;
        } else {
            for term in e {
                not += term;
            }
        }
    }
    let rest = !(must.is_empty() || (must.len() == 1 && word != "")) || must_re != "" || !not.is_empty() ||
               not_re != "";
    let ranges = if rule.episodes != "" { ready_filter(rule.episodes) } else { [] };
    let scope = rule.feeds;
    scope.trim();
    let feeds = ();
    if scope != "" {
        feeds = [];
        for part in scope.split(",") {
            let p = part;
            p.trim();
            if p != "" {
                feeds.push(p);
            }
        }
    }
    #{ name: rule.name, word: word, rest: rest, must_re: must_re, must: must, not_re: not_re, not: not,
       eps: rule.episodes != "", first: if ranges.len() > 0 { ranges[0] } else { 1 },
       last: if ranges.len() > 0 { ranges[1] } else { 0 }, more: if ranges.len() > 2 { ranges.extract(2) } else { [] },
       several: ranges.len() > 2,
       smart: rule.smart, feeds: feeds, at: 0 }
}

// The words and patterns of a ready rule against a title and its lower-cased form.
fn text_taken(r, title, lower) {
    for term in r.must {
        let hit = false;
        for a in term {
            if a in lower {
                hit = true;
                break;
            }
        }
        if !hit {
            return false;
        }
    }
    if r.must_re != "" && !regex_match(r.must_re, title) {
        return false;
    }
    for a in r.not {
        if a in lower {
            return false;
        }
    }
    r.not_re == "" || !regex_match(r.not_re, title)
}

// The episode a title names as season * 10000 + episode (a title names at most
// season 999 and episode 9999), or -1 when it names none.
fn episode_of(title) {
    let caps = regex_captures("(?i)s(\\d{1,3})[ ._-]?e(\\d{1,4})", title);
    if caps.len() < 3 {
        caps = regex_captures("(?i)(?:^|[^\\d])(\\d{1,3})x(\\d{1,4})", title);
        if caps.len() < 3 {
            return -1;
        }
    }
    // Both groups are ASCII digits only (\d is no wider in the engine), so they
    // read as numbers without the checker.
    parse_int(caps[1]) * 10000 + parse_int(caps[2])
}

// Whether the episode filter of a ready rule takes the episode (-1: none).
fn episode_taken(r, n) {
    (n >= r.first && n <= r.last) || (r.several && in_ranges(r.more, n))
}

// The title tests of a rule, as the sweep makes them.
fn rule_matches(rule, title) {
    let r = ready_rule(rule);
    if r == () {
        return false;
    }
    let lower = title.to_lower();
    if !(r.word in lower) || (r.rest && !text_taken(r, title, lower)) {
        return false;
    }
    !r.eps || episode_taken(r, episode_of(title))
}

// Whether a rule sits out its ignore window at that time.
fn resting(rule, time) {
    rule.ignore_days > 0 && rule.last_match > 0 && (time - rule.last_match) / 86400 < rule.ignore_days
}

// Lines joined as the store keeps them.
fn joined(lines) {
    let text = "";
    for (line, i) in lines {
        if i > 0 {
            text += "\n";
        }
        text += line;
    }
    text
}

// Offers every new article of every feed to the rules; returns how many torrents
// it added. What it has done is stored as it goes (the seen link and the rule's
// last match at once after each add), so that a sweep cut short by the
// operation limit neither adds nor notifies the same article again.
//
// A sweep may go through thousands of articles within one run's operations, so
// what does not change from one article to the next is worked out once: the
// rules in their ready form, the rules that cover each feed, the seen links as
// map keys, each smart rule's history and the stored texts, which grow by a line
// an add. Rules that can take nothing (disabled, resting) are left out.
fn run_rules(feeds, rules, limit, repacks) {
    if rules.len() == 0 {
        return 0;
    }
    let seen = lines_of("seen");
    let seen_keys = #{};
    for link in seen {
        seen_keys[link] = true;
    }
    let now_time = now();
    let ready = [];
    for i in 0..rules.len() {
        let r = ready_rule(rules[i]);
        if r != () && !resting(rules[i], now_time) {
            r.at = i;
            ready.push(r);
        }
    }
    // Made when the first add stores them.
    let stored_seen = ();
    let rule_lines = ();
    let stored_rules = "";
    // Smart rules' episode keys by rule name, as stored, and their stored text.
    let history = #{};
    let history_text = #{};
    let added = 0;
    for url in feeds {
        let articles = read_feed(url, true, limit);
        let active = ready.filter(|r| r.feeds == () || url in r.feeds);
        if active.is_empty() {
            continue;
        }
        for item in articles {
            if item.link in seen_keys {
                continue;
            }
            let lower = item.title.to_lower();
            // The episode, looked for when a rule first needs it: -2 until then.
            let n = -2;
            for r in active {
                if !(r.word in lower) || (r.rest && !text_taken(r, item.title, lower)) {
                    continue;
                }
                if r.eps {
                    if n == -2 {
                        n = episode_of(item.title);
                    }
                    // episode_taken, written out: this runs for most articles of a followed show.
                    if !(n >= r.first && n <= r.last) && !(r.several && in_ranges(r.more, n)) {
                        continue;
                    }
                } else if r.smart && n == -2 {
                    n = episode_of(item.title);
                }
                let link = item.link;
                let title = item.title;
                let name = r.name;
                let key = if r.smart && n >= 0 { `${n / 10000}x${n % 10000}` } else { "" };
                let fresh = false;
                if key != "" {
                    if !(name in history) {
                        history[name] = lines_of("ep." + name);
                    }
                    if key in history[name] {
                        if !(repacks && ("repack" in lower || "proper" in lower)) {
                            continue;
                        }
                    } else {
                        fresh = true;
                    }
                }
                // The first rule not skipped decides.
                let rule = rules[r.at];
                let options = #{ save_path: rule.save_path, label: rule.label, paused: flag_text(rule.paused) };
                if add_torrent_url(link, options) {
                    seen.push(link);
                    seen_keys[link] = true;
                    if stored_seen == () {
                        stored_seen = joined(seen);
                    } else {
                        stored_seen += "\n" + link;
                    }
                    store_text("seen", stored_seen);
                    added += 1;
                    if rule_lines == () || rule.last_match != now_time {
                        rules[r.at].last_match = now_time;
                        if rule_lines == () {
                            rule_lines = rules.map(|x| rule_line(x));
                        } else {
                            rule_lines[r.at] = rule_line(rules[r.at]);
                        }
                        stored_rules = joined(rule_lines);
                    }
                    store_text("rules", stored_rules);
                    if resting(rules[r.at], now_time) {
                        let at = r.at;
                        ready = ready.filter(|x| x.at != at);
                        active = active.filter(|x| x.at != at);
                    }
                    if fresh {
                        history[name].push(key);
                        if !(name in history_text) {
                            history_text[name] = joined(history[name]);
                        } else {
                            history_text[name] += "\n" + key;
                        }
                        while history[name].len() > global::SEEN_MAX {
                            let first = history[name].shift();
                            history_text[name] = history_text[name].sub_string(first.len() + 1);
                        }
                        store_text("ep." + name, history_text[name]);
                    }
                    log("rss: " + name + " matched " + title);
                    notify(t("matched", name), title);
                } else {
                    log("rss: could not add " + link);
                }
                break;
            }
        }
    }
    if seen.len() > global::SEEN_MAX {
        while seen.len() > global::SEEN_MAX {
            seen.shift();
        }
        store("seen", seen);
    }
    added
}

// --- events -------------------------------------------------------------------------

fn on_session_start() {
    ui_window(t("window_title"));
    ui_menu(t("menu_title"), [#{ id: "open", label: t("menu_feeds") },
                              #{ id: "refresh", label: t("menu_check_this") },
                              #{ id: "runrules", label: t("menu_check_all") },
                              #{ id: "settings", label: t("menu_settings") }]);
    ui_configurable(true);
    ui_icon("M 2 11 L 4 11 L 4 14 L 2 14 Z M 6 8 L 8 8 L 8 14 L 6 14 Z " + "M 10 4 L 12 4 L 12 14 L 10 14 Z");
    feeds = lines_of("feeds");
    rules = load_rules();
    selected = data_get("selected") ?? "";
    if selected == "" && feeds.len() > 0 {
        selected = feeds[0];
    }
    draw_groups(feeds, selected, rules);
    draw_buttons(selected);
    if feeds.len() == 0 {
        ui_status(t("no_feeds_yet"));
    } else {
        ui_status(t("open_from_menu"));
    }
}

fn on_ui_open() {
    feeds = lines_of("feeds");
    rules = load_rules();
    if selected == "" && feeds.len() > 0 {
        selected = feeds[0];
    }
    draw_groups(feeds, selected, rules);
    draw_buttons(selected);
    if selected == RULES {
        draw_rules(rules);
        return;
    }
    draw_items(items);
    if items.len() == 0 && selected != "" {
        items = load_one(selected, setting_number("articles", 50));
        draw_items(items);
    }
}

fn on_ui_group(id) {
    selected = id;
    data_set("selected", id);
    editing = "";
    ui_form_close();
    draw_groups(feeds, selected, rules);
    draw_buttons(selected);
    if selected == RULES {
        rules = load_rules();
        draw_rules(rules);
        ui_status(t("rule_count", `${rules.len()}`));
    } else {
        items = [];
        draw_items(items);
        items = load_one(selected, setting_number("articles", 50));
        draw_items(items);
    }
}

fn on_ui_button(id, input) {
    let text = input;
    text.trim();
    if id == "settings" {
        open_settings_form();
        return;
    }
    if id == "newrule" {
        editing = "";
        open_rule_form(blank_rule());
        return;
    }
    if id == "runrules" {
        feeds = lines_of("feeds");
        rules = load_rules();
        ui_status(t("checking_rules", `${feeds.len()}`, `${rules.len()}`));
        let added = run_rules(feeds, rules, setting_number("articles", 50), setting_flag("repacks", false));
        rules = load_rules();
        draw_rules(rules);
        ui_status(t("auto_added", `${added}`));
        return;
    }
    if id == "add" {
        if text == "" {
            ui_status(t("type_a_url"));
            return;
        }
        let stored = lines_of("feeds");
        if text in stored {
            ui_status(t("feed_exists"));
            return;
        }
        stored.push(text);
        if !store("feeds", stored) {
            return;
        }
        feeds = stored;
        selected = text;
        data_set("selected", text);
        items = [];
    } else if id == "forget" {
        let target = if text == "" { selected } else { text };
        let kept = lines_of("feeds").filter(|u| u != target);
        if !store("feeds", kept) {
            return;
        }
        feeds = kept;
        if target == selected {
            selected = if kept.len() > 0 { kept[0] } else { "" };
            data_set("selected", selected);
            items = [];
        }
    } else if id != "refresh" {
        return;
    }
    draw_groups(feeds, selected, rules);
    draw_buttons(selected);
    if selected == RULES {
        draw_rules(rules);
    } else {
        items = [];
        draw_items(items);
        items = load_one(selected, setting_number("articles", 50));
        draw_items(items);
    }
}

fn on_ui_row(id) {
    if selected == RULES {
        rules = load_rules();
        let found = rules.filter(|r| r.name == id);
        if found.len() == 0 {
            ui_status(t("rule_gone"));
            draw_rules(rules);
            return;
        }
        editing = id;
        open_rule_form(found[0]);
        return;
    }
    if add_torrent_url(id) {
        ui_status(t("added", id));
    } else {
        ui_status(t("could_not_add", id));
    }
}

fn on_ui_form(form_id, values) {
    if form_id == "settings" {
        for key in ["interval", "articles", "auto", "repacks"] {
            data_set("set." + key, text_of(values, key));
        }
        ui_form_close();
        draw_buttons(selected);
        ui_status(t("settings_saved", `${setting_number("interval", 15)}`));
        return;
    }
    if form_id != "rule" {
        return;
    }
    let rule = rule_from_values(values);
    if rule.name == "" {
        ui_status(t("rule_needs_name"));
        return;
    }
    if rule.must == "" && rule.episodes == "" {
        ui_status(t("rule_needs_match"));
        return;
    }
    let stored = load_rules();
    let old = stored.filter(|r| r.name == editing);
    if editing != "" && old.len() > 0 {
        rule.last_match = old[0].last_match;
    }
    let name = rule.name;
    let next = stored.filter(|r| r.name != editing && r.name != name);
    next.push(rule);
    if !store_rules(next) {
        return;
    }
    if editing != "" && old.len() > 0 && editing != name {
        // The episode history follows the rule to its new name.
        let history = data_get("ep." + editing);
        if type_of(history) == "string" {
            data_set("ep." + name, history);
        }
        data_remove("ep." + editing);
    }
    editing = "";
    ui_form_close();
    selected = RULES;
    data_set("selected", RULES);
    rules = next;
    draw_groups(feeds, selected, rules);
    draw_buttons(selected);
    draw_rules(rules);
    ui_status(t("rule_saved", name));
}

fn on_ui_form_cancel(form_id) {
    editing = "";
    ui_form_close();
    draw_groups(feeds, selected, rules);
    draw_buttons(selected);
    if selected == RULES {
        rules = load_rules();
        draw_rules(rules);
        ui_status(t("rule_count", `${rules.len()}`));
    } else {
        draw_items(items);
    }
}

fn on_ui_menu(id) {
    ui_show();
    if id == "settings" {
        open_settings_form();
    } else if id == "refresh" {
        if selected == RULES {
            draw_rules(rules);
        } else {
            items = [];
            draw_items(items);
            items = load_one(selected, setting_number("articles", 50));
            draw_items(items);
        }
    } else if id == "runrules" {
        feeds = lines_of("feeds");
        rules = load_rules();
        ui_status(t("checking_rules", `${feeds.len()}`, `${rules.len()}`));
        let added = run_rules(feeds, rules, setting_number("articles", 50), setting_flag("repacks", false));
        rules = load_rules();
        ui_status(t("auto_added", `${added}`));
    }
}

fn on_ui_configure() {
    ui_show();
    open_settings_form();
}

fn on_tick() {
    ticks += 1;
    if ticks < setting_number("interval", 15) {
        return;
    }
    ticks = 0;
    feeds = lines_of("feeds");
    rules = load_rules();
    if setting_flag("auto", true) && rules.len() > 0 {
        run_rules(feeds, rules, setting_number("articles", 50), setting_flag("repacks", false));
        rules = load_rules();
    }
    if editing == "" && selected != "" && selected != RULES {
        items = [];
        draw_items(items);
        items = load_one(selected, setting_number("articles", 50));
        draw_items(items);
    }
}
