fw_fuzzer(v2_magnet LIBS ferrowisp_bittorrent)
