# Building a string of 100,000 pieces and splitting it again.
def main():
    s = ""
    for i in range(100000):
        s += "item" + str(i) + ","
    parts = s.split(",")
    return len(parts) + len(parts[99999]) * 1000000
