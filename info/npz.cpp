/*
 * Builds a zip archive wholly in memory and returns its bytes. npz_archive opens a libzip archive
 * over a buffer source, queues the members as entries and closes the archive, which is when libzip
 * reads their bytes and writes the zip. It then reads the finished buffer back into a string. A
 * failing step ends in fail(), after any open archive is discarded.
 */
#include "npz.hpp"

#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "output.hpp"

namespace talvo_info {

namespace {

// libzip fails here only when it cannot allocate.
[[noreturn]] void fail() {
    throw WriteError(ENOMEM);
}

struct SourceFree {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using Source = std::unique_ptr<zip_source_t, SourceFree>;

// 1980-01-01 00:00, the first time a zip entry can hold.
constexpr zip_uint16_t DOS_TIME = 0;
// Years since 1980, month and day, packed: 0 | 32 | 1 = 33.
constexpr zip_uint16_t DOS_DATE = (0 << 9) | (1 << 5) | 1;

}  // namespace

std::string npz_archive(std::span<const NpzMember> members) {
    zip_error_t error;
    zip_error_init(&error);
    // The archive is written into this buffer, which outlives it.
    const Source buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
    if (!buffer) fail();
    zip_t* archive = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
    if (archive == nullptr) fail();
    // The archive now owns one reference and drops it when closed or discarded; this second one,
    // which `buffer` frees, keeps the bytes readable after zip_close.
    zip_source_keep(buffer.get());
    for (const NpzMember& member : members) {
        const std::string name = std::string(member.name) + ".npy";
        // The last 0 leaves the bytes owned by the caller, uncopied, so they must stay valid until
        // zip_close.
        zip_source_t* data =
            zip_source_buffer(archive, member.bytes.data(), member.bytes.size(), 0);
        const zip_int64_t index =
            data == nullptr ? -1 : zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_UTF_8);
        // A source that was not added still belongs to us; once added, the archive frees it.
        if (index < 0) {
            zip_source_free(data);
            zip_discard(archive);
            fail();
        }
        const auto at = static_cast<zip_uint64_t>(index);
        if (zip_set_file_compression(archive, at, ZIP_CM_STORE, 0) != 0 ||
            zip_file_set_dostime(archive, at, DOS_TIME, DOS_DATE, 0) != 0) {
            zip_discard(archive);
            fail();
        }
    }
    if (zip_close(archive) != 0) {
        zip_discard(archive);
        fail();
    }
    std::string bytes;
    if (zip_source_open(buffer.get()) != 0) fail();
    zip_source_seek(buffer.get(), 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(buffer.get());
    zip_source_seek(buffer.get(), 0, SEEK_SET);
    // A failed tell gives -1, which would convert to a huge size; it becomes 0 here and is refused
    // after the source is closed.
    bytes.resize(static_cast<std::size_t>(size < 0 ? 0 : size));
    const zip_int64_t read = zip_source_read(buffer.get(), bytes.data(), bytes.size());
    zip_source_close(buffer.get());
    if (size < 0 || read != size) fail();
    return bytes;
}

}  // namespace talvo_info
