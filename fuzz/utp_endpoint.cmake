fw_fuzzer(utp_endpoint LIBS swarmkeep_utp)
