fw_fuzzer(utp_header LIBS swarmkeep_utp)
