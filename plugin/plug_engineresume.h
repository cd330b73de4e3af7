// What is kept beside an engine download that broke off, so that the next
// download can ask for the rest instead of starting over.
#pragma once

#include <cstddef>

struct download_t;

// The record's largest size; a longer file is not a record of ours.
#define PLUG_RESUME_RECORD_MAX 4096

// The record for a partial body of url, downloaded to have the given hex
// digest, that the server named by validator (its strong ETag or its
// Last-Modified). 0 when it does not fit size.
int Plug_ResumeRecordText(const char *url, const char *hexdigest, const char *validator, char *out, size_t size);
// Reads the record named recordname in the opened directory dirfd (mode
// 0600, ours, not a link) and copies its validator into validator (size
// bytes). 1 only when it was written for this very url and digest.
int Plug_ReadResumeRecord(int dirfd, const char *recordname, const char *url, const char *hexdigest, char *validator,
                          size_t size);
// The validator of the response a download received, as If-Range may carry
// it: its ETag unless that is weak (then none), else its Last-Modified.
// Empty when there is none.
void Plug_ResumeValidator(const download_t *dl, char *out, size_t size);
