fw_fuzzer(ip_list LIBS swarmkeep)
