// Addresses on the product's web site (gWebHost, gWebPort) that the client opens in the user's
// browser or fetches itself.
#pragma once

#include <string>
#include <string_view>

// "http://" + gWebHost, with ":port" when gWebPort is not 80.
std::string WebSiteAddress();
// The host part of a request line or Host header for the web host: gWebHost, with ":port" when
// gWebPort is not 80.
std::string WebHostWithPort();

// Percent-encodes every byte except ASCII letters, digits and "-._~" (RFC 3986 unreserved), so
// that the text stays one query value.
std::string UrlEncode(std::string_view text);

// The out-of-quota page for an account: WebSiteAddress() + "/out-of-quota.htm?account=" + the
// e-mail address URL-encoded.
std::string OutOfQuotaAddress(std::string_view email);
