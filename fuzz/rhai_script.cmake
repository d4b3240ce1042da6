fw_fuzzer(rhai_script LIBS rhai)
