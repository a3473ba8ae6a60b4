// _lorvane_probe.decode: DATA's bzip2 and zstd decoders alone, for the
// tests and for the benchmark of bzip2 on several threads.
#include "python/ref.hpp"  // first: Python.h goes before the standard headers

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "io/decoders.hpp"

namespace lorvane_probe {

using namespace lorvane;

// decode(path, kind, threads) -> the decoded bytes' count; kind "bz2" or
// "zst". A damaged stream: ValueError with the decoder's message.
PyObject* decode(PyObject*, PyObject* args) {
  const char *path, *kind;
  unsigned threads;
  if (!PyArg_ParseTuple(args, "ssI", &path, &kind, &threads)) return nullptr;
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{std::fopen(path, "rb"), std::fclose};
  if (!file) return PyErr_SetFromErrnoWithFilename(PyExc_OSError, path);
  const io::RawRead raw = [stream = file.get()](char* data, std::size_t size, std::size_t& got) {
    got = std::fread(data, 1, size, stream);
    return got < size && std::ferror(stream) ? Error{.kind = ErrorKind::os, .os_errno = EIO} : Error{};
  };
  std::unique_ptr<io::Bzip2Decoder> bzip2;
  std::unique_ptr<io::ZstdDecoder> zstd;
  if (std::string_view{kind} == "bz2") bzip2 = std::make_unique<io::Bzip2Decoder>(raw, threads);
  else zstd = std::make_unique<io::ZstdDecoder>(raw);
  std::string buffer(std::size_t{1} << 20, '\0');
  unsigned long long total = 0;
  Error error;
  std::size_t got = 0;
  Py_BEGIN_ALLOW_THREADS;
  do {
    error = bzip2 ? bzip2->read(buffer.data(), buffer.size(), got)
                  : zstd->read(buffer.data(), buffer.size(), got);
    total += got;
  } while (!error && got > 0);
  Py_END_ALLOW_THREADS;
  if (error) {
    const std::string& failure = bzip2 ? bzip2->failure() : zstd->failure();
    PyErr_SetString(PyExc_ValueError, failure.empty() ? "read failed" : failure.c_str());
    return nullptr;
  }
  return PyLong_FromUnsignedLongLong(total);
}

}  // namespace lorvane_probe
