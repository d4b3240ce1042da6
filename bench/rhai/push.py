def main():
    a = []
    m = {"items": []}
    for i in range(25000):
        a.append(i)
        m["items"].append(i)
    return len(a) + len(m["items"])
