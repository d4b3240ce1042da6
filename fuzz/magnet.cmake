fw_fuzzer(magnet LIBS swarmkeep_bencode)
