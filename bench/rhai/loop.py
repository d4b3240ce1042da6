# A loop of 1,000,000 additions.
def main():
    total = 0
    for i in range(1000000):
        total += i
    return total
