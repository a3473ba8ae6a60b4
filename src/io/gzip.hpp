// gzip output: each buffer becomes one gzip member (RFC 1952). A file of
// several members is one gzip file; gzip, zcat and Python's gzip module
// read it as the members' data in order.
#pragma once

#include <string>
#include <string_view>

namespace lorvane::io {

// Replaces `out` by `data` as one complete gzip member. Safe on any thread:
// each thread keeps its own compressor.
void gzip_member(std::string_view data, std::string& out);

}  // namespace lorvane::io
