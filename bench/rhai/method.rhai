// 100,000 calls of a script function as a method of an object map, which
// changes the map through `this`.
fn add(n) {
    this.count += 1;
    this.total += n;
    if n > this.max {
        this.max = n;
    }
}
let stats = #{ count: 0, total: 0, max: 0 };
for i in 0..100000 {
    stats.add(i % 1000);
}
stats.count + stats.total + stats.max
