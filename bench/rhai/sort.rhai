// Building and sorting an array of 100,000 numbers; the result checks the order.
let a = [];
for i in 0..100000 {
    a.push((i * 7919) % 100003);
}
a.sort();
a[0] + a[50000] * 1000 + a[99999] * 1000000000
