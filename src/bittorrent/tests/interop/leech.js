// Downloads one .torrent from one peer over TCP and exits 0 when every piece is
// verified. Usage: node leech.js <torrent file> <host:port> <output folder>
'use strict'
const fs = require('fs')
const WebTorrent = require('webtorrent')

const [torrentPath, peer, out] = process.argv.slice(2)
if (!torrentPath || !peer || !out) {
  console.error('usage: leech.js <torrent file> <host:port> <output folder>')
  process.exit(2)
}

const client = new WebTorrent({ dht: false, lsd: false, tracker: false, webSeeds: false, utp: false })
const fail = (what, err) => {
  console.error(what, err && err.message ? err.message : err)
  process.exit(1)
}
client.on('error', (err) => fail('client error:', err))

const torrent = client.add(fs.readFileSync(torrentPath), { path: out, announce: [] })
torrent.on('error', (err) => fail('torrent error:', err))
torrent.on('warning', (err) => console.error('warning:', err && err.message ? err.message : err))
torrent.on('infoHash', () => {
  console.log('info hash ' + torrent.infoHash)
  torrent.addPeer(peer)
})
torrent.on('done', () => {
  console.log('done ' + torrent.downloaded)
  client.destroy(() => process.exit(0))
})
