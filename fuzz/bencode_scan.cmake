fw_fuzzer(bencode_scan LIBS ferrowisp_core)
