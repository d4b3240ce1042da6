fw_fuzzer(bencode LIBS swarmkeep_bencode)
