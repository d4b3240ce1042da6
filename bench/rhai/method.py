# 100,000 calls of a function that changes a dict passed to it, as a Rhai method
# changes its object map through `this`.
def add(stats, n):
    stats["count"] += 1
    stats["total"] += n
    if n > stats["max"]:
        stats["max"] = n


def main():
    stats = {"count": 0, "total": 0, "max": 0}
    for i in range(100000):
        add(stats, i % 1000)
    return stats["count"] + stats["total"] + stats["max"]
