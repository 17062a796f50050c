// gzip coding of request bodies.
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "transport/http_client.hpp"

namespace libzor {

std::string GzipCompress(std::string_view data, int level) {
  z_stream stream{};
  // 15 window bits plus 16: the gzip wrapper (RFC 1952) rather than zlib's.
  if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("Compression error");
  std::string out;
  out.resize(deflateBound(&stream, static_cast<uLong>(data.size())));
  std::size_t in_done = 0, out_done = 0;
  int status = Z_OK;
  // zlib counts in 32-bit units: feed and drain in pieces.
  while (status != Z_STREAM_END) {
    if (stream.avail_in == 0 && in_done < data.size()) {
      const std::size_t piece = std::min<std::size_t>(data.size() - in_done, UINT_MAX);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + in_done));
      stream.avail_in = static_cast<uInt>(piece);
      in_done += piece;
    }
    if (out_done == out.size()) out.resize(out.size() + (out.size() >> 3) + 64);
    const std::size_t room = std::min<std::size_t>(out.size() - out_done, UINT_MAX);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + out_done);
    stream.avail_out = static_cast<uInt>(room);
    const int flush = in_done == data.size() ? Z_FINISH : Z_NO_FLUSH;
    status = deflate(&stream, flush);
    out_done += room - stream.avail_out;
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
      deflateEnd(&stream);
      throw std::runtime_error("Compression error");
    }
  }
  deflateEnd(&stream);
  out.resize(out_done);
  return out;
}

}  // namespace libzor
