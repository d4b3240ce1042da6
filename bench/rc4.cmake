fw_bench(rc4 LIBS ferrowisp_bittorrent OpenSSL::Crypto)
