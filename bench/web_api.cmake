# The web remote's torrent list and event-stream frame over a service that holds
# many torrents; uses the service's and the web server's test support.
if(TARGET ferrowisp_bittorrent_test_support AND TARGET ferrowisp_webui_test_support)
  fw_bench(web_api LIBS ferrowisp_webui ferrowisp_webui_test_support ferrowisp_bittorrent_test_support)
endif()
