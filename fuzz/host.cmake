# kivhost's reader of pages (outside HTML) and its URL resolution.
kiv_fuzzer(host_page host_page_fuzz.cpp kivhost_page)
