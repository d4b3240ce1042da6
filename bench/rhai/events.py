# 100,000 events, each handled by a function that builds a 4-entry dict from the
# event and reads from that dict.
def handle(event):
    info = {"id": event, "size": event * 2, "name": "torrent", "done": event % 3 == 0}
    n = info["size"] + info["id"]
    if info["done"]:
        return n + len(info["name"])
    return n - info["id"]


def main():
    total = 0
    for i in range(100000):
        total += handle(i)
    return total
