// Building a string of 100,000 pieces and splitting it again.
let s = "";
for i in 0..100000 {
    s += "item" + i + ",";
}
let parts = s.split(",");
parts.len() + parts[99999].len() * 1000000
