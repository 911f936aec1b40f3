#include "protocol/packed_block.h"

#include <zlib.h>

#include <limits>
#include <vector>

#include "base/text_encoding.h"
#include "protocol/byte_order.h"
#include "protocol/errors.h"
#include "protocol/value_stream.h"

namespace kevrin {
namespace {

// Deflate never shrinks data by more than this factor.
constexpr uint64_t kMaxDeflateRatio = 1032;

// Owns one inflate state.
class TInflater {
 public:
  TInflater() {
    if (inflateInit(&zs_) != Z_OK) throw EDecompressionError(zError(Z_MEM_ERROR));
  }
  ~TInflater() { inflateEnd(&zs_); }
  TInflater(const TInflater&) = delete;
  TInflater& operator=(const TInflater&) = delete;
  z_stream& Get() { return zs_; }

 private:
  z_stream zs_{};
};

// Owns one deflate state at the best compression, kept by its thread and reset between
// blocks. The state is about 270 KB: made and freed for every block, it had the C library
// grow and trim its heap each time (system calls and a flush of the address space on every
// core), three times per request sent to the central server.
class TDeflater {
 public:
  TDeflater() {
    if (deflateInit(&zs_, Z_BEST_COMPRESSION) != Z_OK) {
      throw EWriteError(std::string("Compression error: ") + zError(Z_MEM_ERROR));
    }
  }
  ~TDeflater() { deflateEnd(&zs_); }
  TDeflater(const TDeflater&) = delete;
  TDeflater& operator=(const TDeflater&) = delete;

  // The state, ready for a new block.
  z_stream& Fresh() {
    if (deflateReset(&zs_) != Z_OK) {
      throw EWriteError(std::string("Compression error: ") + zError(Z_STREAM_ERROR));
    }
    return zs_;
  }

 private:
  z_stream zs_{};
};

z_stream& ThreadDeflater() {
  thread_local TDeflater deflater;
  return deflater.Fresh();
}

}  // namespace

void CompressStream(const TMemoryStream& source, TMemoryStream& destination) {
  const auto& input = source.Bytes();
  if (input.size() > std::numeric_limits<uint32_t>::max() ||
      input.size() > std::numeric_limits<uLong>::max()) {
    throw EWriteError("Stream write error");
  }
  const uLong bound = compressBound(static_cast<uLong>(input.size()));
  if (bound > std::numeric_limits<uInt>::max()) throw EWriteError("Stream write error");
  std::vector<uint8_t> output(bound);
  z_stream& zs = ThreadDeflater();
  zs.next_in = const_cast<Bytef*>(input.data());
  zs.avail_in = static_cast<uInt>(input.size());
  zs.next_out = output.data();
  zs.avail_out = static_cast<uInt>(bound);
  // The bound holds the whole block: one call finishes it.
  const int rc = deflate(&zs, Z_FINISH);
  if (rc != Z_STREAM_END) {
    throw EWriteError(std::string("Compression error: ") + zError(rc == Z_OK ? Z_BUF_ERROR : rc));
  }
  WriteLittleEndian<uint32_t>(destination, static_cast<uint32_t>(input.size()));
  destination.Write(output.data(), zs.total_out);
}

void DecompressStream(TMemoryStream& source, TMemoryStream& destination) {
  const uint32_t declared = ReadLittleEndian<uint32_t>(source);
  const size_t available = source.Remaining();
  if (declared > kMaxDecompressedSize || declared > available * kMaxDeflateRatio + 64) {
    throw EReadError(kStreamReadError);
  }
  std::vector<uint8_t> output(declared);
  // One spare byte shows whether the data holds more than declared.
  uint8_t spare = 0;

  TInflater inflater;
  z_stream& zs = inflater.Get();
  zs.next_in = const_cast<Bytef*>(source.Bytes().data() + source.Position());
  zs.avail_in = static_cast<uInt>(std::min<size_t>(available, std::numeric_limits<uInt>::max()));
  bool spare_used = declared == 0;
  zs.next_out = spare_used ? &spare : output.data();
  zs.avail_out = spare_used ? 1 : declared;
  for (;;) {
    const int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
      throw EDecompressionError(zs.msg != nullptr ? zs.msg : zError(rc));
    }
    if (zs.avail_out == 0) {
      if (spare_used) throw EDecompressionError("data error: more data than declared");
      zs.next_out = &spare;
      zs.avail_out = 1;
      spare_used = true;
      continue;
    }
    if (rc == Z_BUF_ERROR || zs.avail_in == 0) throw EReadError(kStreamReadError);  // truncated
  }
  if (spare_used && zs.avail_out == 0) {
    throw EDecompressionError("data error: more data than declared");
  }
  if (zs.total_out < declared) throw EReadError(kStreamReadError);
  source.SetPosition(source.Position() + zs.total_in);
  destination.Write(output.data(), declared);
}

std::string PackString(std::string_view bytes) {
  TMemoryStream plain;
  TQvBinWriter(&plain).WriteStringStream(bytes);
  plain.SetPosition(0);
  TMemoryStream packed;
  CompressStream(plain, packed);
  return packed.ToString();
}

std::string UnpackString(std::string_view packed) {
  TMemoryStream source(packed);
  TMemoryStream plain;
  DecompressStream(source, plain);
  plain.SetPosition(0);
  return TQvBinReader(&plain).ReadStringStream();
}

void StringListToBlock(TMemoryStream& stream, const TStringList& list) {
  stream.Clear();
  TQvBinWriter(&stream).WriteAnsiString(PackString(Utf8ToCp1251(list.Text())));
  stream.SetPosition(0);
}

void BlockToStringList(TStringList& list, TMemoryStream& stream) {
  stream.SetPosition(0);
  const std::string text = UnpackString(TQvBinReader(&stream).ReadAnsiString());
  list.SetText(Cp1251ToUtf8(text));
}

}  // namespace kevrin
