// Adding to arrays in a loop, directly and through a map's property, as plugins
// build their lists.
let a = [];
let m = #{ items: [] };
for i in 0..25000 {
    a.push(i);
    m.items.push(i);
}
a.len() + m.items.len()
