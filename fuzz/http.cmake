# The download client's parsers of outside data.
kiv_fuzzer(http_response http_response_fuzz.cpp kiv_http)
kiv_fuzzer(chunked chunked_fuzz.cpp kiv_http)
kiv_fuzzer(cookie cookie_fuzz.cpp kiv_http)
kiv_fuzzer(net_split net_split_fuzz.cpp kiv_http)
kiv_fuzzer(request request_fuzz.cpp kiv_http)
kiv_fuzzer(content_range content_range_fuzz.cpp kiv_http)
kiv_fuzzer(proxy_answer proxy_answer_fuzz.cpp kiv_http)
kiv_fuzzer(connect_reply connect_reply_fuzz.cpp kiv_http)
