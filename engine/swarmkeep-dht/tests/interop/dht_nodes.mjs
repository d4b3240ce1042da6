// DHT nodes of another implementation for the interop tests: `node dht_nodes.mjs N`
// starts N nodes on 127.0.0.1 that know only each other (no public bootstrap),
// prints {"ports":[...]} once all listen, then takes one command per line on
// stdin and answers with one JSON line each:
//   nodes                 -> {"nodes":["host:port", ...]}  (every table entry of every node)
//   lookup <hex>          -> {"peer":"host:port"} per peer found, then {"lookup_done":true}
//   announce <hex> <port> -> {"announced":true} or {"announced":false,"error":"..."}
import DHT from 'bittorrent-dht';
import readline from 'node:readline';

const count = Number(process.argv[2] || 3);
const nodes = [];
const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

for (let i = 0; i < count; i++) {
  nodes.push(new DHT({ bootstrap: false }));
}
await Promise.all(nodes.map((d) => new Promise((resolve) => d.listen(0, '127.0.0.1', resolve))));
for (const a of nodes) {
  for (const b of nodes) {
    if (a !== b) {
      a.addNode({ host: '127.0.0.1', port: b.address().port });
    }
  }
}
say({ ports: nodes.map((d) => d.address().port) });

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  const [cmd, hex, port] = line.trim().split(/\s+/);
  if (cmd === 'nodes') {
    say({ nodes: nodes.flatMap((d) => d.toJSON().nodes.map((n) => `${n.host}:${n.port}`)) });
  } else if (cmd === 'lookup') {
    const onPeer = (peer, infoHash) => {
      if (infoHash.toString('hex') === hex) {
        say({ peer: `${peer.host}:${peer.port}` });
      }
    };
    nodes[0].on('peer', onPeer);
    nodes[0].lookup(hex, () => {
      nodes[0].removeListener('peer', onPeer);
      say({ lookup_done: true });
    });
  } else if (cmd === 'announce') {
    nodes[0].announce(hex, Number(port), (err) => {
      say(err ? { announced: false, error: String(err) } : { announced: true });
    });
  }
});
rl.on('close', () => {
  for (const d of nodes) {
    d.destroy();
  }
  process.exit(0);
});
