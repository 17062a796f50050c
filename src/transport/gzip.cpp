// gzip coding of request bodies. Long bodies are compressed in blocks on
// threads of their own, each block primed with the 32 KiB before it and ended
// on a byte boundary, so that the blocks join into one gzip member that any
// decoder reads; the output depends on the body alone, not on the thread count.
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "transport/http_client.hpp"

namespace libzor {
namespace {

constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
constexpr std::size_t kWindowBytes = std::size_t{1} << 15;

struct Deflater {
  explicit Deflater(int level, int window_bits) {
    if (deflateInit2(&stream, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("Compression error");
  }
  ~Deflater() { deflateEnd(&stream); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Appends the deflate output of `data`, ended by `flush`; zlib counts in 32-bit units.
  void Run(std::string_view data, int flush, std::string& out) {
    std::size_t in_done = 0;
    int status = Z_OK;
    for (;;) {
      if (stream.avail_in == 0 && in_done < data.size()) {
        const std::size_t piece = std::min<std::size_t>(data.size() - in_done, UINT_MAX);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + in_done));
        stream.avail_in = static_cast<uInt>(piece);
        in_done += piece;
      }
      const std::size_t used = out.size();
      const uInt room = static_cast<uInt>(
          std::min<std::size_t>(std::max<std::size_t>(64 * 1024, (data.size() - in_done + stream.avail_in) / 2), UINT_MAX));
      out.resize(used + room);
      stream.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      stream.avail_out = room;
      status = deflate(&stream, in_done == data.size() ? flush : Z_NO_FLUSH);
      out.resize(used + (room - stream.avail_out));
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) throw std::runtime_error("Compression error");
      if (status == Z_STREAM_END) return;
      // A flush other than Z_FINISH is done when all input is in and output room was left over.
      if (flush != Z_FINISH && in_done == data.size() && stream.avail_in == 0 && stream.avail_out != 0) return;
    }
  }

  z_stream stream{};
};

std::string GzipSerial(std::string_view data, int level) {
  Deflater deflater(level, 15 + 16);  // 16: the gzip wrapper rather than zlib's
  std::string out;
  out.reserve(data.size() / 4 + 64);
  deflater.Run(data, Z_FINISH, out);
  return out;
}

void PutLittleEndian32(std::string& out, uint32_t x) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((x >> (8 * i)) & 0xff));
}

}  // namespace

std::string GzipCompress(std::string_view data, int level) {
  const std::size_t blocks = (data.size() + kBlockBytes - 1) / kBlockBytes;
  const std::size_t threads = std::min<std::size_t>(blocks, std::max(1u, std::thread::hardware_concurrency()));
  if (blocks < 4 || threads < 2) return GzipSerial(data, level);

  std::vector<std::string> parts(blocks);
  std::vector<uLong> crcs(blocks);
  std::vector<std::exception_ptr> errors(threads);
  // Threads of our own, not the pool: a pool task may be the one waiting for this body.
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      try {
        for (std::size_t b = t; b < blocks; b += threads) {
          const std::size_t start = b * kBlockBytes;
          const std::string_view block = data.substr(start, kBlockBytes);
          Deflater deflater(level, -15);  // raw deflate: the gzip wrapper is written once, below
          if (start > 0) {
            const std::size_t window = std::min(start, kWindowBytes);
            if (deflateSetDictionary(&deflater.stream, reinterpret_cast<const Bytef*>(data.data() + start - window),
                                     static_cast<uInt>(window)) != Z_OK)
              throw std::runtime_error("Compression error");
          }
          parts[b].reserve(block.size() / 3 + 64);
          // A sync flush ends the block on a byte boundary without marking it final.
          deflater.Run(block, b + 1 == blocks ? Z_FINISH : Z_SYNC_FLUSH, parts[b]);
          crcs[b] = crc32(0L, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(block.size()));
        }
      } catch (...) {
        errors[t] = std::current_exception();
      }
    });
  }
  for (auto& worker : workers) worker.join();
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }

  std::size_t total = 18;
  for (const auto& part : parts) total += part.size();
  std::string out;
  out.reserve(total);
  out.append("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);  // gzip, deflate, no name, no time, Unix
  uLong crc = crc32(0L, Z_NULL, 0);
  for (std::size_t b = 0; b < blocks; ++b) {
    out += parts[b];
    crc = crc32_combine(crc, crcs[b], static_cast<z_off_t>(std::min(kBlockBytes, data.size() - b * kBlockBytes)));
  }
  PutLittleEndian32(out, static_cast<uint32_t>(crc));
  PutLittleEndian32(out, static_cast<uint32_t>(data.size() & 0xffffffffu));
  return out;
}

}  // namespace libzor
