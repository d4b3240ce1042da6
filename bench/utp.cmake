fw_bench(utp LIBS swarmkeep_utp)
