// http_poster.h - the HTTP side of a run: the started library and one
// transfer handle per parser URL, made once and held for the whole run.
//
// A handle keeps its connection to its URL open after a post, so the next
// post to that URL goes over the same connection when the receiver allows it
// (HTTP/1.1 keep-alive; a receiver that answers "Connection: close" gets a
// new one each time). When a kept connection turns out closed by the
// receiver before it took the request, libcurl reconnects and sends it once
// more on its own; torvane itself never posts a message again whose reply it
// did not see (that post counts as failed, and the message stays stored).
//
// Use: http_library_bind (driver.h), then http_poster_new once; every post
// takes its handle through http_poster_handle (deliver_message does); then
// http_poster_destroy. A poster serves one post at a time: posts from
// several threads take turns (collected_post does so for the collections).
#pragma once

#include "support/raii.h"

struct clog_info;
struct http_poster;
typedef void CURL;

// Starts the bound library (global init, the first transfer handle) and logs
// its version lines. Null (logged FATAL) when the library is not bound or
// no transfer handle can be made.
[[nodiscard]] http_poster *http_poster_new(clog_info *log);

// A further poster for a thread of its own (the LMTP workers), once a
// poster made by http_poster_new has started the library: its handles are
// made on first use, and its destroy cleans up only them. Destroy it before
// the first poster. Null (logged) when the library is not started or memory
// ran out.
[[nodiscard]] http_poster *http_poster_more(clog_info *log);

// The transfer handle for posts to `url`, made on the first post to it (the
// first URL takes the handle made at start). Null (logged ERROR) when no
// handle can be made. Valid until http_poster_destroy.
CURL *http_poster_handle(clog_info *log, http_poster *poster, const char *url);

// Cleans up every handle (closing their connections) and the library, closes
// the library, clears every binding and sets *p to null. Null p or *p is
// accepted (the library is cleaned up and its bindings cleared all the same).
void http_poster_destroy(http_poster **p);
using http_poster_owner = torvane::owned<http_poster, http_poster_destroy>;
