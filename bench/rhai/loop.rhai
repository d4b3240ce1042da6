// A loop of 1,000,000 additions.
let sum = 0;
for i in 0..1000000 {
    sum += i;
}
sum
