// The operator console: a static page on the admin listener that drives the admin API from the
// browser. The page carries no data and needs no token; every datum comes from the API.
#pragma once

#include "net/http.h"
#include "net/router.h"

namespace relay {

// The page's Content-Security-Policy: only this origin's script, style, images and API, no
// inline code, no framing, and no markup built from strings (Trusted Types).
inline constexpr char kConsoleCSP[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'; "
    "require-trusted-types-for 'script'; trusted-types 'none'";

// Registers "GET /console/" on the admin router, without the admin token: the router itself
// redirects "/console" there. Inline: the handler only copies bytes held in memory.
void RegisterConsole(net::Router& router);

// Serves the asset named by the path below /console/ ("" is the page, index.html): 200 with its
// type, ETag, "Cache-Control: no-cache" and the security headers; 304 when If-None-Match holds
// its ETag; the router's 404 reply for any other name.
void ServeConsole(net::ResponseWriter& w, net::Request& r);

}  // namespace relay
