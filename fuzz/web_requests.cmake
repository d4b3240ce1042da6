fw_fuzzer(web_requests LIBS ferrowisp_webui)
