// The text pieces of the web page: escaping, form and cookie parsing, and the download name.
//
// Pure functions over bytes; no shared state, callable from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

// s with & < > " ' replaced by their character references and control bytes (below 0x20, tab
// and line feed kept) dropped: safe inside element text and quoted attribute values.
std::string WebHtmlEscape(std::string_view s);
// The fields of an application/x-www-form-urlencoded body or a query ("a=1&b=2"), decoded
// (PercentDecode of server/base/url_text.h). A
// name given more than once keeps its first value.
std::map<std::string, std::string> WebParseForm(std::string_view body);
// The value of cookie name in a Cookie header value ("a=1; b=2"); "" when it is not there.
std::string WebCookieValue(std::string_view cookieHeader, std::string_view name);
// The value of a header (name compared without case) in a request head; "" when absent.
std::string WebHeaderValue(std::string_view head, std::string_view name);
// A Content-Disposition value that makes the browser save name: an ASCII fallback (every byte
// outside printable ASCII, and " \ / : * ? < > | %, replaced by "_"; "download" when nothing is
// left) and the name itself as filename* in RFC 5987 form (UTF-8, percent-encoded except for
// the attribute characters), with any path part (up to the last / or \) cut off first.
std::string WebContentDisposition(std::string_view name);
// The base name a package entry is saved under: the part after the last backslash or slash, with
// a folder entry's leading backslash gone.
std::string WebEntryBaseName(std::string_view entryName);
// Lower-case hex of bytes.
std::string WebHex(std::string_view bytes);
// Whether a form's token given matches the one expected, compared in constant time for tokens
// of one length. An empty expected token matches nothing.
bool WebTokenMatches(std::string_view given, std::string_view expected);
// Whether a request that changes something may come from the page whose Origin header value is
// origin, sent to the host of Host header value host: an absent Origin (""; the form's token
// then decides), or exactly "https://" + host (the host compared without case). "null", another
// scheme, host or port, or an empty host are refused.
bool WebOriginAllowed(std::string_view origin, std::string_view host);
