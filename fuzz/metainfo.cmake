fw_fuzzer(metainfo LIBS swarmkeep_bencode)
