// Ferrowisp example plugin
//
// Ferrowisp places a copy of this file in your plugins folder the first time it
// runs, switched off. Preferences > Plugins lists it: tick it, approve the
// permissions it asks for and press OK; it starts without a restart. Every
// handler below is optional; a plugin defines only the events it cares about.
//
// Everything a script may reach is declared on one header line, which Ferrowisp
// reads without running the script, so that it can show you what the script
// wants before any of it executes. The permissions you can declare include:
//   read     see your torrents and transfer rates
//   control  pause, resume and re-check torrents
//   add      add new torrents
//   labels   change torrent labels
//   storage  move downloaded files to another folder
//   remove   remove torrents and delete their files
//   notify   show desktop notifications
//
// A function whose permission was not declared does not exist for the script:
// calling it fails with the engine's "function not found" error rather than
// being refused while the script runs. log() needs no permission.
//
// The statements at the top level run when the plugin loads. The variables they
// declare are visible to this plugin's handlers only: each script has its own
// scope and its own engine.

//! permissions: read, notify

let large_torrent = 8 * 1024 * 1024 * 1024;
let completed_this_run = 0;

fn on_session_start() {
    log("example plugin loaded");
    let list = torrents();
    let complete = 0;
    for t in list {
        if t.progress >= 1.0 {
            complete += 1;
        }
    }
    log("watching " + list.len() + " torrent(s), " + complete + " already complete");
    let rates = session_rates();
    log("current rates: down " + rates.download + " B/s, up " + rates.upload + " B/s");
}

fn on_torrent_added(hash, name) {
    let info = torrent(hash);
    if type_of(info) != "map" {
        // The torrent went away between the event and this call.
        log("added, but already gone: " + name);
        return;
    }
    if info.size > large_torrent {
        log("large torrent added: " + name + " (" + info.size + " bytes)");
    }
}

fn on_torrent_completed(hash, name) {
    completed_this_run += 1;
    log("finished: " + name + " (" + completed_this_run + " this run)");
    // t() reads this plugin's own translations file and needs no permission; it
    // falls back to English, then to the key itself.
    notify(t("complete_title"), name);
}

fn on_torrent_removed(hash, name) {
    log("removed: " + name);
}

fn on_error(message) {
    log("session error: " + message);
}

// To pause torrents once they have shared enough, add control to the header:
//
//     //! permissions: read, control, notify
//
// Ferrowisp then holds the plugin until you approve the wider set, because
// consent is given to a specific list of permissions. Then replace the handler
// above with this one:
//
// fn on_torrent_completed(hash, name) {
//     let info = torrent(hash);
//     if type_of(info) == "map" && info.ratio >= 2.0 {
//         log("ratio reached, pausing " + name);
//         pause(hash);
//     }
// }
