fw_fuzzer(web_seeds LIBS ferrowisp_bittorrent)
