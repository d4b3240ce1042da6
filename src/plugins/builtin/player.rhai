// Ferrowisp player plugin
//
// Right-click a file of a torrent in the details panel and pick Play: the file
// starts in your media player while the torrent is still downloading, since the
// player reads what has arrived so far. The web remote offers the same item on a
// file's row. The web interface must be switched on, because it serves the
// stream.
//
// What this script uses its permissions for:
//   read     the torrent's file list and one file's stream address
//   ui       its settings form and the Play item of the file menu
//   data     the player you chose and where it lives
//   execute  starting the player. This lets the script run programs as you; it
//            only runs the player named in its settings, and every launch is
//            written to the log.
//   notify   saying why nothing happened
//
// With TLS on, the web interface uses its own certificate: VLC asks once whether
// to accept it, mpv needs --tls-verify=no among the custom arguments, and the
// system default (your browser) shows its usual warning.

//! permissions: read, ui, data, execute, notify

const PLAYERS = [
    #{ id: "system", systems: ["windows", "linux", "macos"], paths: [] },
    #{ id: "wmp", systems: ["windows"],
       paths: ["C:\\Program Files\\Windows Media Player\\wmplayer.exe",
               "C:\\Program Files (x86)\\Windows Media Player\\wmplayer.exe"] },
    #{ id: "vlc", systems: ["windows", "linux", "macos"],
       paths: ["vlc", "C:\\Program Files\\VideoLAN\\VLC\\vlc.exe", "C:\\Program Files (x86)\\VideoLAN\\VLC\\vlc.exe",
               "/Applications/VLC.app/Contents/MacOS/VLC", "/snap/bin/vlc"] },
    #{ id: "mpv", systems: ["windows", "linux", "macos"],
       paths: ["mpv", "C:\\Program Files\\mpv\\mpv.exe", "/Applications/mpv.app/Contents/MacOS/mpv",
               "/opt/homebrew/bin/mpv", "/usr/local/bin/mpv"] },
    #{ id: "mpchc", systems: ["windows"],
       paths: ["C:\\Program Files\\MPC-HC\\mpc-hc64.exe", "C:\\Program Files\\MPC-HC\\mpc-hc.exe",
               "C:\\Program Files (x86)\\MPC-HC\\mpc-hc.exe"] },
    #{ id: "potplayer", systems: ["windows"],
       paths: ["C:\\Program Files\\DAUM\\PotPlayer\\PotPlayerMini64.exe",
               "C:\\Program Files (x86)\\DAUM\\PotPlayer\\PotPlayerMini.exe",
               "C:\\Program Files\\PotPlayer\\PotPlayerMini64.exe"] },
    #{ id: "smplayer", systems: ["windows", "linux"],
       paths: ["smplayer", "C:\\Program Files\\SMPlayer\\smplayer.exe", "C:\\Program Files (x86)\\SMPlayer\\smplayer.exe"] },
    #{ id: "celluloid", systems: ["linux"], paths: ["celluloid", "/usr/bin/celluloid"] },
    #{ id: "iina", systems: ["macos"], paths: ["/Applications/IINA.app/Contents/MacOS/IINA", "iina-cli"] },
    #{ id: "elmedia", systems: ["macos"], paths: ["/Applications/Elmedia Player.app/Contents/MacOS/Elmedia Player"] },
    #{ id: "custom", systems: ["windows", "linux", "macos"], paths: [] },
];

const PLAYABLE = [".mp4", ".m4v", ".mkv", ".webm", ".avi", ".mov", ".wmv", ".flv", ".mpg", ".mpeg", ".m2ts",
                  ".mts", ".ts", ".ogv", ".mp3", ".flac", ".aac", ".m4a", ".opus", ".ogg", ".oga", ".wav"];

// Values that older versions stored (the label was the value).
const LEGACY_IDS = #{ "System default": "system", "VLC": "vlc", "mpv": "mpv", "Custom": "custom" };

fn default_player(system) {
    if system == "windows" { "wmp" } else { "system" }
}

fn available_ids(system) {
    let ids = [];
    for p in global::PLAYERS {
        if system in p.systems {
            ids.push(p.id);
        }
    }
    ids
}

fn paths_of(id) {
    for p in global::PLAYERS {
        if p.id == id {
            return p.paths;
        }
    }
    []
}

fn setting(name) {
    let v = data_get("set." + name);
    if type_of(v) == "string" { v } else { "" }
}

fn chosen_player() {
    let system = os();
    let id = setting("player");
    if id == "" {
        return default_player(system);
    }
    let legacy = global::LEGACY_IDS[id];
    if type_of(legacy) == "string" {
        id = legacy;
    }
    if !(id in available_ids(system)) {
        return default_player(system);
    }
    id
}

fn display_name(id) {
    t("player_" + id)
}

fn is_playable(name) {
    let lower = name.to_lower();
    for ending in global::PLAYABLE {
        if lower.ends_with(ending) {
            return true;
        }
    }
    false
}

fn fill_form() {
    let system = os();
    let chosen = chosen_player();
    // Looked up into a variable first: expressions may nest only so deep.
    let name = display_name(chosen);
    let options = "";
    for id in available_ids(system) {
        let label = display_name(id);
        if options != "" {
            options += "\n";
        }
        options += label;
    }
    let fields = [#{ id: "player", kind: "choice", label: t("play_with"), value: name, options: options,
                     hint: t("hint_player") }];
    if chosen != "system" && chosen != "custom" {
        let path_label = t("path_to", name);
        fields.push(#{ id: "player_path", kind: "file", label: path_label, value: setting("path." + chosen),
                       hint: t("hint_path") });
    }
    fields.push(#{ id: "custom_program", kind: "file", label: t("custom_player"), value: setting("custom_program"),
                   hint: t("hint_custom_player") });
    fields.push(#{ id: "custom_args", kind: "text", label: t("custom_args"), value: setting("custom_args"),
                   hint: t("hint_custom_args") });
    ui_form("settings", t("title"), fields);
}

fn custom_arguments(template, url) {
    let args = [];
    for piece in template.split(" ") {
        if piece != "" {
            let p = piece;
            p.replace("{url}", url);
            args.push(p);
        }
    }
    if args.len() == 0 {
        args.push(url);
    }
    args
}

fn launch(url) {
    let chosen = chosen_player();
    if chosen == "system" {
        if !open(url) {
            notify(t("title"), t("nothing_opened"));
        }
        return;
    }
    if chosen == "custom" {
        let program = setting("custom_program");
        if program == "" {
            notify(t("title"), t("no_custom"));
            fill_form();
            ui_show();
            return;
        }
        if !run(program, custom_arguments(setting("custom_args"), url)) {
            notify(t("title"), t("wont_start", program));
            fill_form();
            ui_show();
        }
        return;
    }
    // A path that is not there simply fails to start: nothing is looked up first.
    let candidates = [];
    let stored = setting("path." + chosen);
    if stored != "" {
        candidates.push(stored);
    }
    for p in paths_of(chosen) {
        candidates.push(p);
    }
    for candidate in candidates {
        if run(candidate, [url]) {
            return;
        }
    }
    notify(t("title"), t("not_found", display_name(chosen)));
    fill_form();
    ui_show();
}

fn on_session_start() {
    ui_window(t("title"));
    ui_configurable(true);
    ui_icon("M 4 2 L 14 8 L 4 14 Z");
    ui_file_menu([#{ id: "play", label: t("play") }]);
    ui_menu(t("menu_title"), [#{ id: "settings", label: t("menu_settings") }]);
    log("player plugin ready, using " + chosen_player());
}

fn on_file_menu(id, hash, index, name) {
    if id != "play" {
        return;
    }
    if !is_playable(name) {
        notify(t("title"), t("not_playable", name));
        return;
    }
    let url = stream_url(hash, index);
    if url == "" {
        notify(t("title"), t("web_off"));
        return;
    }
    launch(url);
}

fn on_ui_form(form_id, values) {
    if form_id != "settings" {
        return;
    }
    let system = os();
    let chosen = default_player(system);
    let picked = values.player ?? "";
    for id in available_ids(system) {
        if display_name(id) == picked {
            chosen = id;
        }
    }
    data_set("set.player", chosen);
    data_set("set.custom_program", values.custom_program ?? "");
    data_set("set.custom_args", values.custom_args ?? "");
    if "player_path" in values {
        data_set("set.path." + chosen, values.player_path);
    }
    ui_form_close();
    ui_status(t("now_playing_with", display_name(chosen)));
}

fn on_ui_form_cancel(form_id) {
    ui_form_close();
}

fn on_ui_menu(id) {
    if id == "settings" {
        fill_form();
        ui_show();
    }
}

fn on_ui_configure() {
    fill_form();
    ui_show();
}

fn on_ui_open() {
    fill_form();
}
