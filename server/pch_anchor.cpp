// Anchors the precompiled standard library, fmt, json and Asio headers that
// every server module's sources reuse.
