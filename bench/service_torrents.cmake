# The torrent list of a service that holds many torrents; uses the service's test
# support to set up its profile, so it needs the tests built too.
if(TARGET ferrowisp_bittorrent_test_support)
  fw_bench(service_torrents LIBS ferrowisp_bittorrent_test_support)
endif()
