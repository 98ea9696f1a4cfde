/*
 * Builds and reads ZIP archives in memory through libzip, turning its handles and error codes into
 * owned objects and expected values. The writer lets libzip write into a growable buffer source,
 * to which it holds a second reference, and copies the bytes out once closing has finished the
 * archive. The reader opens the caller's bytes in place and looks entries up by index. In both, a
 * private State releases whatever handles are still held.
 */
#include "bundle/zip_archive.hpp"

#include <zip.h>

#include <algorithm>
#include <array>
#include <optional>

namespace zorv::bundle {

namespace {

// Copies the text, which can live inside `error`, so this must run before zip_error_fini.
std::string error_text(zip_error_t* error) {
  return zip_error_strerror(error);
}

std::string archive_error(zip_t* za) {
  return zip_strerror(za);
}

}  // namespace

// Discarding drops an unfinished archive without writing it, along with its source reference; the
// second reference, held in `source`, is released separately.
struct ZipWriter::State {
  zip_source_t* source = nullptr;
  zip_t* archive = nullptr;
  ~State() {
    if (archive) zip_discard(archive);
    if (source) zip_source_free(source);
  }
};

ZipWriter::ZipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here because unique_ptr can delete State only where the type is complete.
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

Result<ZipWriter> ZipWriter::create() {
  auto state = std::make_unique<State>();
  zip_error_t error;
  zip_error_init(&error);
  state->source = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!state->source) {
    const std::string text = error_text(&error);
    zip_error_fini(&error);
    return fail(CoreError::config("ZIP write error: " + text));
  }
  // The archive owns a reference; we keep our own to read the bytes after closing.
  zip_source_keep(state->source);
  state->archive = zip_open_from_source(state->source, ZIP_TRUNCATE, &error);
  if (!state->archive) {
    const std::string text = error_text(&error);
    zip_error_fini(&error);
    // A failed open does not take over its reference, so two are left: this call releases one and
    // the State destructor the other.
    zip_source_free(state->source);
    return fail(CoreError::config("ZIP write error: " + text));
  }
  zip_error_fini(&error);
  return ZipWriter(std::move(state));
}

std::expected<void, std::string> ZipWriter::add(std::string_view name,
                                                std::span<const std::uint8_t> data) {
  // The final 0 tells libzip not to free `data`, which stays the caller's and is read when the
  // archive is closed.
  zip_source_t* src = zip_source_buffer(state_->archive, data.data(), data.size(), 0);
  if (!src) return std::unexpected(archive_error(state_->archive));
  const std::string entry(name);
  // Success hands `src` to the archive; on failure it is still ours to free. An entry of the same
  // name is replaced, not duplicated.
  const zip_int64_t index =
      zip_file_add(state_->archive, entry.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
    zip_source_free(src);
    return std::unexpected(archive_error(state_->archive));
  }
  if (zip_set_file_compression(state_->archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                               0) != 0) {
    return std::unexpected(archive_error(state_->archive));
  }
  return {};
}

// The last call on a writer: the archive handle is gone after a successful close.
std::expected<Bytes, std::string> ZipWriter::finish() {
  if (zip_close(state_->archive) != 0) return std::unexpected(archive_error(state_->archive));
  // zip_close has freed the handle, so State must not discard it again. After a failed close it
  // remains set and is discarded there.
  state_->archive = nullptr;
  zip_source_t* src = state_->source;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(src, &st) != 0 || zip_source_open(src) != 0) {
    return std::unexpected(error_text(zip_source_error(src)));
  }
  Bytes out(static_cast<std::size_t>(st.size));
  std::size_t done = 0;
  while (done < out.size()) {
    const zip_int64_t n = zip_source_read(src, out.data() + done, out.size() - done);
    // An error or an early end leaves `done` short, which is reported after the source is closed.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  zip_source_close(src);
  if (done != out.size()) return std::unexpected(std::string("short read of the archive"));
  return out;
}

struct ZipReader::State {
  zip_t* archive = nullptr;
  ~State() {
    if (archive) zip_discard(archive);
  }
};

ZipReader::ZipReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

std::expected<ZipReader, std::string> ZipReader::open(std::span<const std::uint8_t> data) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &error);
  if (!src) {
    std::string text = error_text(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(text));
  }
  // ZIP_CHECKCONS makes libzip refuse an archive whose headers contradict each other. On success
  // the archive owns `src`, so State keeps only the archive.
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!za) {
    std::string text = error_text(&error);
    zip_error_fini(&error);
    zip_source_free(src);
    return std::unexpected(std::move(text));
  }
  zip_error_fini(&error);
  auto state = std::make_unique<State>();
  state->archive = za;
  return ZipReader(std::move(state));
}

std::uint64_t ZipReader::size() const {
  const zip_int64_t n = zip_get_num_entries(state_->archive, 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::expected<ZipEntryInfo, std::string> ZipReader::entry(std::uint64_t index) const {
  const char* name = zip_get_name(state_->archive, index, 0);
  if (!name) return std::unexpected(archive_error(state_->archive));
  ZipEntryInfo info{name, false};
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(state_->archive, index, 0, &opsys, &attributes) == 0 &&
      opsys != ZIP_OPSYS_DOS) {
    // Unix systems keep the file mode in the upper 16 bits: 0120777 masks to 0120000, a link,
    // while 0100644 masks to 0100000, a regular file. DOS entries carry no such mode and stay
    // false, as do unreadable attributes.
    info.is_symlink = ((attributes >> 16) & 0170000) == 0120000;
  }
  return info;
}

std::optional<std::uint64_t> ZipReader::find(std::string_view name) const {
  const std::string wanted(name);
  // Compares the stored bytes without converting them, while entry() returns names converted to
  // UTF-8, so the two can differ for a code page 437 name.
  const zip_int64_t index = zip_name_locate(state_->archive, wanted.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::nullopt;
  return static_cast<std::uint64_t>(index);
}

Result<Bytes> ZipReader::read(std::uint64_t index, std::uint64_t limit) const {
  zip_file_t* file = zip_fopen_index(state_->archive, index, 0);
  if (!file) return fail(CoreError::io(archive_error(state_->archive)));
  Bytes out;
  std::array<std::uint8_t, 65536> buffer{};
  while (out.size() < limit) {
    // Never asks for more than remains: a limit of 100000 reads at most 65536 and then 34464
    // bytes. The limit holds whatever size the entry declares, but a result of exactly `limit`
    // bytes may have been cut off.
    const std::uint64_t want = std::min<std::uint64_t>(buffer.size(), limit - out.size());
    const zip_int64_t n = zip_fread(file, buffer.data(), want);
    if (n < 0) {
      std::string text = error_text(zip_file_get_error(file));
      zip_fclose(file);
      return fail(CoreError::io(std::move(text)));
    }
    if (n == 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
  }
  zip_fclose(file);
  return out;
}

}  // namespace zorv::bundle
