# Building and sorting an array of 100,000 numbers; the result checks the order.
def main():
    a = []
    for i in range(100000):
        a.append((i * 7919) % 100003)
    a.sort()
    return a[0] + a[50000] * 1000 + a[99999] * 1000000000
