// 100,000 updates of one of 100 torrent records (4-field object maps) kept in an
// object map: each record is read out, changed and written back.
let records = #{};
for i in 0..100 {
    records["t" + i] = #{ count: 0, bytes: 0, last: 0, name: "torrent" };
}
for i in 0..100000 {
    let key = "t" + (i % 100);
    let r = records[key];
    r.count += 1;
    r.bytes += i % 1000;
    r.last = i;
    records[key] = r;
}
records["t7"].count * 1000000 + records["t7"].bytes
