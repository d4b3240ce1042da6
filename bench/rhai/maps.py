# 100,000 updates of a dict with 1,000 keys.
def main():
    m = {}
    for i in range(100000):
        k = "k" + str(i % 1000)
        if k in m:
            m[k] += i
        else:
            m[k] = i
    return len(m) + m["k7"]
