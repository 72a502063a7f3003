// libcurl, opened on the first call of one of its functions rather than by the
// loader at start. The library and what it links (GnuTLS, Kerberos, LDAP, SSH,
// RTMP, PSL, ...) cost a running server about 3.5 MB of resident pages once
// loaded, and a server that sends no mail, checks no update and reaches no
// gateway or address service never needs it. The definitions of the curl
// functions the server calls live here and forward to the library once it is
// open; every caller keeps calling them as libcurl's own.
// When the library cannot be opened, every call fails as libcurl's do when it
// cannot start: `curl_global_init` answers CURLE_FAILED_INIT and
// `curl_easy_init` null. Safe from any thread: the library is opened once.
#pragma once

namespace brellix::platform {

// Whether libcurl has been opened in this process (by a call, or by anything
// else that loaded it).
bool curl_library_open();

}  // namespace brellix::platform
