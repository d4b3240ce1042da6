// 100,000 torrent events, each a 7-field object map as the plugin host hands
// them over, handled by a function called as a method of the plugin's state: it
// reads the event, takes the torrent's record out of the state's map of 100
// torrents, changes it and writes it back, and counts what it saw in the state.
fn on_event(event) {
    let rec = this.torrents[event.hash];
    if rec == () {
        rec = #{ name: event.name, seen: 0, bytes: 0, done: false };
    }
    rec.seen += 1;
    rec.bytes += event.down + event.up;
    rec.done = event.progress >= 1.0;
    if event.state == "downloading" && event.peers > 10 {
        this.busy += 1;
    }
    this.torrents[event.hash] = rec;
}
let hashes = [];
for i in 0..100 {
    hashes.push("hash" + i);
}
let state = #{ torrents: #{}, busy: 0 };
for i in 0..100000 {
    let event = #{
        hash: hashes[i % 100],
        name: "torrent",
        state: if i % 3 == 0 { "seeding" } else { "downloading" },
        progress: (i % 11) / 10.0,
        down: i % 1000,
        up: i % 7,
        peers: i % 50
    };
    state.on_event(event);
}
let rec = state.torrents["hash7"];
state.busy * 1000000 + rec.seen * 1000 + rec.bytes % 1000
