// A URL as it may be shown in messages and log lines: without the parts that
// can carry credentials. A pure function on text, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace net {

// `url` without its userinfo ("user:password@"), query and fragment, split
// by RFC 3986's reading of the delimiters, so that a URL that does not parse
// loses the same parts ("https://u:pw@host:8443/in?key=k#f" shows as
// "https://host:8443/in"). Everything else stays as written.
std::string ShownURL(std::string_view url);

}  // namespace net
