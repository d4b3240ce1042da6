// 100,000 events, each handled by a function that builds a 4-entry object map
// from the event and reads from that map.
fn handle(event) {
    let info = #{ id: event, size: event * 2, name: "torrent", done: event % 3 == 0 };
    let n = info.size + info.id;
    if info.done {
        n + info.name.len()
    } else {
        n - info.id
    }
}
let total = 0;
for i in 0..100000 {
    total += handle(i);
}
total
