# The reading of a .torrent of many files on its way to the engine.
fw_bench(torrent_add_reading LIBS ferrowisp_bittorrent)
