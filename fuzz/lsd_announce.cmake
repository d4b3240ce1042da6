fw_fuzzer(lsd_announce LIBS swarmkeep_lsd)
