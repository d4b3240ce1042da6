# 100,000 updates of one of 100 torrent records (4-key dicts) kept in a dict:
# each record is read out, changed and written back.
def main():
    records = {}
    for i in range(100):
        records["t" + str(i)] = {"count": 0, "bytes": 0, "last": 0, "name": "torrent"}
    for i in range(100000):
        key = "t" + str(i % 100)
        r = records[key]
        r["count"] += 1
        r["bytes"] += i % 1000
        r["last"] = i
        records[key] = r
    return records["t7"]["count"] * 1000000 + records["t7"]["bytes"]
