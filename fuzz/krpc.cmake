fw_fuzzer(krpc LIBS swarmkeep_dht)
