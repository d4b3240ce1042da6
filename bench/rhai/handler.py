# 100,000 torrent events, each a 7-key dict as the plugin host would hand them
# over, handled by a function given the plugin's state: it reads the event, takes
# the torrent's record out of the state's dict of 100 torrents, changes it and
# writes it back, and counts what it saw in the state.
def on_event(state, event):
    rec = state["torrents"].get(event["hash"])
    if rec is None:
        rec = {"name": event["name"], "seen": 0, "bytes": 0, "done": False}
    rec["seen"] += 1
    rec["bytes"] += event["down"] + event["up"]
    rec["done"] = event["progress"] >= 1.0
    if event["state"] == "downloading" and event["peers"] > 10:
        state["busy"] += 1
    state["torrents"][event["hash"]] = rec


def main():
    hashes = ["hash" + str(i) for i in range(100)]
    state = {"torrents": {}, "busy": 0}
    for i in range(100000):
        event = {
            "hash": hashes[i % 100],
            "name": "torrent",
            "state": "seeding" if i % 3 == 0 else "downloading",
            "progress": (i % 11) / 10.0,
            "down": i % 1000,
            "up": i % 7,
            "peers": i % 50,
        }
        on_event(state, event)
    rec = state["torrents"]["hash7"]
    return state["busy"] * 1000000 + rec["seen"] * 1000 + rec["bytes"] % 1000
