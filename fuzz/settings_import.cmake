fw_fuzzer(settings_import LIBS ferrowisp_core)
