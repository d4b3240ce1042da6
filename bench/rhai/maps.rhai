// 100,000 updates of an object map with 1,000 keys.
let m = #{};
for i in 0..100000 {
    let k = "k" + (i % 1000);
    if k in m {
        m[k] += i;
    } else {
        m[k] = i;
    }
}
m.len() + m["k7"]
