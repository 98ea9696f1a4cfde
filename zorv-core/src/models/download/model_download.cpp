/*
 * Downloads the files of one catalog entry into its folder under the models directory.
 * run_model_download lists the remote files and takes them one at a time: decide_size_and_mode
 * picks parallel ranges or a single stream, the fetch writes a `.part` file, a listed SHA-256 is
 * checked, and a rename puts the file in place. In parallel mode worker threads draw chunks from a
 * shared ParallelFile. One set of counters spans the whole run, so progress adds up over files and
 * threads. A process-wide set of active folders lets other code ask whether a download is running
 * there.
 */
#include "models/download/model_download.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "compute/runtime_budget.hpp"
#include "core/contained_path.hpp"
#include "platform/file_io.hpp"
#include "util/files.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace zorv::models {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A worker collects up to about 2 MiB before it writes to disk and reports progress, instead of
// doing both for each small piece from the network.
constexpr std::size_t kWriteBuffer = 2U << 20;
constexpr std::size_t kHashBlock = 1U << 20;
// Counts the first try as well, so a chunk is requested at most four times.
constexpr int kMaxAttempts = 4;

CoreError cancelled_error() {
  return CoreError::config("Download cancelled by user");
}

// The floor keeps speed figures finite and believable at the start of a run. With a floor of 0.05,
// 10 MiB received after 10 ms shows as 200 MiB/s rather than 1000.
double seconds_since(Clock::time_point start, double floor) {
  return std::max(std::chrono::duration<double>(Clock::now() - start).count(), floor);
}

// The folders with a download running in this process.
std::mutex& active_mutex() {
  static std::mutex m;
  return m;
}
// A multiset, because two runs may work in the same folder at once and each needs its own entry.
// Hold active_mutex() for every access.
std::multiset<fs::path>& active_folders() {
  static std::multiset<fs::path> folders;
  return folders;
}

// Lists a folder as active for as long as the object lives, so each return path of a run clears
// its entry. It cannot be copied, since a copy would remove an entry it never added.
struct ActiveDownload {
  fs::path folder;
  explicit ActiveDownload(fs::path f) : folder(std::move(f)) {
    std::lock_guard lock(active_mutex());
    active_folders().insert(folder);
  }
  ~ActiveDownload() {
    std::lock_guard lock(active_mutex());
    if (auto it = active_folders().find(folder); it != active_folders().end()) {
      // Erases through the iterator to remove one entry. Erasing by value would also drop the
      // entry of another run in the same folder.
      active_folders().erase(it);
    }
  }
  ActiveDownload(const ActiveDownload&) = delete;
  ActiveDownload& operator=(const ActiveDownload&) = delete;
};

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Accepts the text only if all of it is a number: "12a", "-5", an empty string and a value beyond
// 64 bits give nullopt. `allow_plus` lets a single leading plus through, which from_chars itself
// refuses.
std::optional<std::uint64_t> parse_decimal(std::string_view text, bool allow_plus) {
  if (allow_plus && text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool visible_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return (c >= 0x20 && c < 0x7f) || c == '\t'; });
}

// A size of 0 means unknown and comes with single-stream mode. Only the parallel path uses the
// size.
struct SizeAndMode {
  std::uint64_t size = 0;
  bool parallel = false;
};

// Asks with HEAD first and falls back to a one-byte range request when HEAD fails or yields no
// usable size. Splitting needs a known size, range support and at least two connections; if
// neither request settles this, the file is fetched as a single stream.
SizeAndMode decide_size_and_mode(platform::HttpSession& session, const RemoteModelFile& file,
                                 std::uint64_t budget) {
  const auto goes_parallel = [&](std::uint64_t size, bool ranges) {
    return ranges && budget >= 2 && size >= kParallelMinBytes;
  };
  auto head = session.head(file.url);
  if (!head.error && head.head.status >= 200 && head.head.status <= 299) {
    std::optional<std::uint64_t> size = file.size;
    if (auto len = head.head.header("Content-Length"); len && visible_ascii(*len)) {
      // The server's length wins over the listed size, since the chunks must cover the file as it
      // is served. An unreadable length leaves the listed size in place.
      if (auto parsed = parse_decimal(*len, false)) size = parsed;
    }
    const auto ranges = head.head.header("Accept-Ranges");
    const bool supports = ranges && util::ascii_lower(*ranges).find("bytes") != std::string::npos;
    if (size && *size != 0) return {*size, goes_parallel(*size, supports)};
  }
  std::optional<std::string> content_range;
  long status = 0;
  (void)session.get(file.url, {"Range: bytes=0-0"},
                    [&](const platform::HttpHead& h) {
                      status = h.status;
                      content_range = h.header("Content-Range");
                      return false;  // the probe's body is not read
                    },
                    {});
  // A 206 proves range support, and the total follows the slash: "bytes 0-0/12345" gives 12345. A
  // total of "*" does not parse and leads to the single stream below.
  if (status == 206 && content_range && visible_ascii(*content_range)) {
    const auto slash = content_range->rfind('/');
    if (slash != std::string::npos) {
      const std::string_view tail =
          util::trim_ascii_whitespace(std::string_view(*content_range).substr(slash + 1));
      if (auto size = parse_decimal(tail, true)) return {*size, goes_parallel(*size, true)};
    }
  }
  return {file.size.value_or(0), false};
}

// What the workers of one parallel file share.
struct ParallelFile {
  std::string url;
  fs::path part;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks;
  // Index of the next chunk to hand out. fetch_add gives each index to one worker, and it may run
  // past the end, which tells a worker to stop.
  std::atomic<std::size_t> next{0};
  std::mutex error_mutex;
  std::optional<CoreError> first_error;

  bool failed() {
    std::lock_guard lock(error_mutex);
    return first_error.has_value();
  }
  void record(CoreError e) {
    std::lock_guard lock(error_mutex);
    if (!first_error) first_error = std::move(e);
  }
};

// Sleeps, waking early when the run is cancelled.
void wait_unless_cancelled(std::chrono::milliseconds delay, const std::stop_token& cancel) {
  // Sleeps in steps of 10 ms, so a cancel does not have to wait out a full retry delay.
  const auto until = Clock::now() + delay;
  while (Clock::now() < until && !cancel.stop_requested()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The loop of one worker. It takes chunks until none are left and writes each at its own offset.
// The chunks do not overlap, so workers need no lock on the file. The part file must already exist
// at full size.
Status download_range_chunk(const platform::HttpClientOptions& client, ParallelFile& file,
                            const std::stop_token& cancel, DownloadProgressReporter& reporter) {
  auto fd = platform::FileHandle::open_existing_for_write(file.part);
  if (!fd) return fail(fd.error());
  auto session = platform::HttpSession::open(client);
  if (!session) return fail(session.error());
  std::string buffer;
  buffer.reserve(kWriteBuffer);
  while (true) {
    if (cancel.stop_requested()) return fail(cancelled_error());
    // Returns success here because the worker that failed holds the error in its own outcome. The
    // check runs between chunks, so a chunk already begun is carried on.
    if (file.failed()) return {};
    const std::size_t index = file.next.fetch_add(1);
    if (index >= file.chunks.size()) return {};
    const auto [start, end] = file.chunks[index];
    const std::uint64_t expected = end - start + 1;
    const std::string range = fmt::format("bytes={}-{}", start, end);
    std::string reason;
    for (int attempt = 0;; ++attempt) {
      if (cancel.stop_requested()) return fail(cancelled_error());
      std::uint64_t offset = start;
      std::uint64_t received = 0;
      buffer.clear();
      // `fatal` holds a cancel or a local write error and ends the worker at once. `reason`
      // describes trouble on the network side, which is worth another attempt.
      std::optional<CoreError> fatal;
      bool overlong = false;
      std::uint64_t seen = 0;
      // Writes the buffer at the current offset and counts the bytes as received only after the
      // write succeeded. Each attempt begins again at `start`, so a retry overwrites what the last
      // one wrote.
      const auto flush = [&]() -> bool {
        if (buffer.empty()) return true;
        if (auto st = fd->write_at(buffer, offset); !st) {
          fatal = st.error();
          return false;
        }
        offset += buffer.size();
        received += buffer.size();
        reporter.report(buffer.size());
        buffer.clear();
        return true;
      };
      long status = 0;
      auto result = session->get(
          file.url, {"Range: " + range},
          [&](const platform::HttpHead& h) {
            status = h.status;
            return h.status == 206;
          },
          [&](std::string_view piece) {
            if (cancel.stop_requested()) {
              fatal = cancelled_error();
              return false;
            }
            seen += piece.size();
            // Never past the end of the chunk: a longer body fails the attempt.
            const std::uint64_t room = expected - received - buffer.size();
            if (piece.size() > room) {
              buffer.append(piece.substr(0, room));
              overlong = true;
              (void)flush();
              return false;
            }
            buffer.append(piece);
            return buffer.size() < kWriteBuffer || flush();
          });
      if (fatal) return fail(std::move(*fatal));
      // The status is looked at before the stream error, because the head callback itself stops
      // the transfer for anything but 206. 429 and 5xx are retried. Other statuses end the
      // download: a 200, for instance, means the range was ignored and the body would start at
      // byte 0.
      if (result.error && !result.head_received) {
        reason = fmt::format("network error: {}", result.error->message());
      } else if (status == 429 || (status >= 500 && status <= 599)) {
        reason = fmt::format("transient HTTP {}", platform::status_line(status));
      } else if (status != 206) {
        return fail(CoreError::model(
            fmt::format("Unexpected HTTP {} on Range request", platform::status_line(status))));
      } else if (result.error) {
        // Past this point the stream ended without an error, but the last part of the chunk may
        // still sit in the buffer. It must be flushed before the byte count is compared.
        reason = fmt::format("stream read error: {}", result.error->message());
      } else if (!flush()) {
        return fail(std::move(*fatal));
      } else if (received != expected || overlong) {
        reason = fmt::format("short range read: expected {}, got {}", expected,
                             overlong ? seen : received);
      } else {
        break;
      }
      if (attempt + 1 >= kMaxAttempts) {
        return fail(CoreError::model(
            fmt::format("Chunk {} failed after {} retries: {}", range, kMaxAttempts, reason)));
      }
      // The delay doubles: 250, 500, then 1000 ms. The fourth failure returns above without
      // waiting.
      wait_unless_cancelled(std::chrono::milliseconds(250 << attempt), cancel);
    }
  }
}

Result<std::uint64_t> fetch_parallel(const platform::HttpClientOptions& client,
                                     const RemoteModelFile& remote, const fs::path& part,
                                     std::uint64_t size, std::uint64_t budget,
                                     const std::stop_token& cancel,
                                     DownloadProgressReporter& reporter) {
  {
    // Creates the file at its final size, so that workers can write chunks in any order. The inner
    // scope closes this handle before they open their own.
    auto fd = platform::FileHandle::create_truncated(part);
    if (!fd) return fail(fd.error());
    if (auto st = fd->resize(size); !st) return fail(st.error());
  }
  ParallelFile file;
  file.url = remote.url;
  file.part = part;
  file.chunks = download_chunks(size, budget);
  // More workers than chunks would only open connections with nothing to fetch.
  const std::size_t workers = std::min<std::size_t>(budget, file.chunks.size());
  // One slot per worker, sized before the threads start. Each thread writes only its own slot and
  // the slots are read after the joins, so no lock is needed.
  std::vector<Status> outcomes(workers);
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    threads.emplace_back([&, i] {
      // An exception that escapes a thread function ends the whole process, so it becomes an
      // ordinary failure here.
      try {
        outcomes[i] = download_range_chunk(client, file, cancel, reporter);
      } catch (const std::exception& e) {
        outcomes[i] = fail(CoreError::model(fmt::format("Download worker panicked: {}", e.what())));
      }
      // Later workers stop before their next chunk once one has failed.
      if (!outcomes[i]) file.record(outcomes[i].error());
    });
  }
  for (auto& t : threads) t.join();
  // The first failure in start order is the run's error.
  for (auto& outcome : outcomes) {
    if (!outcome) {
      remove_quietly(part);
      return fail(outcome.error());
    }
  }
  return size;
}

// Fetches the whole file over one connection, without retries, and returns the number of bytes
// written.
Result<std::uint64_t> fetch_single(const platform::HttpClientOptions& client,
                                   const RemoteModelFile& remote, const fs::path& part,
                                   const std::stop_token& cancel,
                                   DownloadProgressReporter& reporter) {
  auto session = platform::HttpSession::open(client);
  if (!session) return fail(session.error());
  std::optional<platform::FileHandle> fd;
  std::optional<CoreError> failure;
  std::uint64_t written = 0;
  long status = 0;
  auto result = session->get(
      remote.url, {},
      [&](const platform::HttpHead& h) {
        status = h.status;
        // The part file is opened only after a 2xx status, so the body of an error page never
        // reaches the disk.
        if (status < 200 || status > 299) return false;
        auto opened = platform::FileHandle::create_truncated(part);
        if (!opened) {
          failure = opened.error();
          return false;
        }
        fd.emplace(std::move(*opened));
        return true;
      },
      [&](std::string_view piece) {
        if (cancel.stop_requested()) {
          failure = cancelled_error();
          return false;
        }
        if (auto st = fd->write_all(piece); !st) {
          failure = st.error();
          return false;
        }
        written += piece.size();
        reporter.report(piece.size());
        return true;
      });
  if (!failure && result.head_received && (status < 200 || status > 299)) {
    return fail(CoreError::model(fmt::format("Download failed with HTTP {} for '{}'",
                                             platform::status_line(status), remote.url)));
  }
  // An error set inside a callback comes first. The transfer may also report that it was stopped,
  // which would hide the real cause.
  if (!failure && result.error) failure = std::move(*result.error);
  // An empty body never reaches the head callback's file creation.
  if (!failure && !fd) {
    auto opened = platform::FileHandle::create_truncated(part);
    if (opened) {
      fd.emplace(std::move(*opened));
    } else {
      failure = opened.error();
    }
  }
  if (failure) {
    // A failed or cancelled file leaves no partial data behind.
    fd.reset();
    remove_quietly(part);
    return fail(std::move(*failure));
  }
  return written;
}

}  // namespace

json::Value download_progress_json(const ModelDownloadProgress& p) {
  return record_kit::write_record_ordered(p);
}

json::Value download_result_json(const ModelDownloadResult& r) {
  return record_kit::write_record_ordered(r);
}

// Keeps a reference to the counters, which must outlive the reporter. A run creates one reporter
// per file over the same counters, so the byte count and the event interval carry on from file to
// file.
DownloadProgressReporter::DownloadProgressReporter(DownloadRunCounters& counters,
                                                   ModelDownloadProgress identity,
                                                   std::uint64_t listed_total,
                                                   DownloadProgressSink sink)
    : counters_(counters),
      identity_(std::move(identity)),
      listed_total_(listed_total),
      sink_(std::move(sink)) {}

// Called from several worker threads at once, so the sink may run on any of them. Each call adds
// its bytes, even when no event is sent.
void DownloadProgressReporter::report(std::uint64_t bytes) {
  const std::uint64_t received = counters_.received.fetch_add(bytes) + bytes;
  const auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - counters_.started)
          .count());
  std::uint64_t last = counters_.last_event_ms.load();
  if (now_ms < last + static_cast<std::uint64_t>(kProgressInterval.count())) return;
  // Only the reporter that moves the clock forward emits, so one event leaves per interval.
  if (!counters_.last_event_ms.compare_exchange_strong(last, now_ms)) return;
  if (!sink_) return;
  ModelDownloadProgress p = identity_;
  p.downloaded_bytes = received;
  // Files without a listed size add nothing to the listed total, so the received bytes can
  // overtake it. The maximum keeps the total from falling below the amount shown as downloaded.
  p.total_bytes = std::max(listed_total_, received);
  // An average since the start of the run in MiB per second, not the current rate.
  p.speed_mbps = static_cast<double>(received) / 1048576.0 / seconds_since(counters_.started, 0.05);
  sink_(p);
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> download_chunks(std::uint64_t size,
                                                                     std::uint64_t budget) {
  // Aims at two chunks per connection, so a worker that finishes early can take another. 800 MiB
  // over 4 connections gives 100 MiB before the limits apply.
  const std::uint64_t chunk = std::clamp<std::uint64_t>(
      size / (2 * std::max<std::uint64_t>(budget, 1)), kParallelMinBytes, kMaxChunkBytes);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (std::uint64_t start = 0; start < size; start += chunk) {
    // Both ends are inclusive, as in an HTTP range. A size of 100 cut into chunks of 40 gives
    // 0-39, 40-79 and 80-99. A size of 0 gives no chunks.
    out.emplace_back(start, std::min(start + chunk - 1, size - 1));
  }
  return out;
}

Status verify_sha256(const fs::path& file, std::string_view expected) {
  auto fd = platform::FileHandle::open_for_read(file);
  if (!fd) return fail(fd.error());
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return fail(CoreError::io("SHA-256 context could not be created"));
  }
  // Reads in blocks of 1 MiB, so memory use does not grow with the size of the model.
  std::vector<char> block(kHashBlock);
  while (true) {
    auto n = fd->read_some(block);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), *n);
  }
  std::array<std::uint8_t, 32> digest{};
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  const std::string got = util::to_hex(digest.data(), digest.size());
  // Hex digits may be listed in either case, so the comparison ignores it.
  if (!util::ascii_iequals(got, expected)) {
    return fail(
        CoreError::model(fmt::format("SHA-256 verification failed for '{}': expected {}, got {}",
                                     error::lossy_path(file), expected, got)));
  }
  return {};
}

// True when a download runs in `folder` or below it. With a run in m/embed/x, asking for m/embed
// gives the relative path "x" and true, while m/embed/y gives "../x" and false. The comparison
// works on path text alone and does not touch the disk.
bool is_download_active(const fs::path& folder) {
  const fs::path wanted = folder.lexically_normal();
  std::lock_guard lock(active_mutex());
  for (const auto& running : active_folders()) {
    const auto rel = running.lexically_relative(wanted);
    if (!rel.empty() && *rel.begin() != "..") return true;
  }
  return false;
}

// Files are handled in listing order and the first failure ends the run. Files already renamed
// into place stay there.
Result<ModelDownloadResult> run_model_download(
    const fs::path& models_dir, const CatalogEntry& entry, ModelDownloadFormat format,
    const std::optional<std::string>& mirror, const DownloadProgressSink& progress,
    std::stop_token cancel, const ModelDownloadOptions& options) {
  if (auto st = util::create_dirs(models_dir); !st) return fail(st.error());
  auto folder = core::resolve_contained_path(models_dir, entry.target_subdir);
  if (!folder) return fail(folder.error());
  if (auto st = util::create_dirs(*folder); !st) return fail(st.error());
  // Registered before the first network request and held until return, so the folder also counts
  // as active while the files are being listed. The normalized form matches what
  // is_download_active compares.
  const ActiveDownload active(folder->lexically_normal());

  const auto client = build_model_http_client(options.extra_ca_file);
  // Opened only to bring out a client setup error before the remote files are listed.
  if (auto probe = platform::HttpSession::open(client); !probe) return fail(probe.error());
  const std::uint64_t budget =
      std::max<std::uint64_t>(options.connections.value_or(compute::compute_worker_threads()), 1);
  auto files = resolve_hf_model_files(mirror, client, entry, format);
  if (!files) return fail(files.error());

  DownloadRunCounters counters;
  std::uint64_t listed_total = 0;
  for (const auto& f : *files) listed_total += f.size.value_or(0);
  ModelDownloadProgress identity;
  identity.model_id = entry.id;
  identity.format = format;
  identity.total_files = files->size();
  identity.active_connections = budget;
  std::uint64_t finished = 0;
  auto probe_session = platform::HttpSession::open(client);
  if (!probe_session) return fail(probe_session.error());

  for (std::size_t i = 0; i < files->size(); ++i) {
    const auto& remote = (*files)[i];
    if (cancel.stop_requested()) {
      // This event goes straight to the sink, past the interval check in the reporter that could
      // swallow it. A cancel noticed inside a file returns through the error of its fetch instead.
      ModelDownloadProgress event = identity;
      event.current_file = remote.path;
      event.files_done = i;
      event.downloaded_bytes = counters.received.load();
      event.total_bytes = listed_total;
      event.cancelled = true;
      event.error = "Download cancelled";
      if (progress) progress(event);
      return fail(cancelled_error());
    }
    // The path comes from the remote listing, so it is resolved against the folder rather than
    // simply joined. It may name subfolders, hence the directories created next.
    auto final_path = core::resolve_contained_path(*folder, remote.path);
    if (!final_path) return fail(final_path.error());
    if (auto st = util::create_dirs(final_path->parent_path()); !st) return fail(st.error());
    // The part file sits beside its target, so the rename stays within one folder. The final name
    // appears only once the data is complete and any listed hash has matched.
    const fs::path part = final_path->string() + ".part";
    ModelDownloadProgress file_identity = identity;
    file_identity.current_file = remote.path;
    file_identity.files_done = i;
    DownloadProgressReporter reporter(counters, file_identity, listed_total, progress);

    const SizeAndMode mode = decide_size_and_mode(*probe_session, remote, budget);
    auto bytes = mode.parallel
                     ? fetch_parallel(client, remote, part, mode.size, budget, cancel, reporter)
                     : fetch_single(client, remote, part, cancel, reporter);
    if (!bytes) return fail(bytes.error());
    if (remote.sha256) {
      if (auto st = verify_sha256(part, *remote.sha256); !st) {
        remove_quietly(part);
        return fail(st.error());
      }
    }
    std::error_code ec;
    fs::rename(part, *final_path, ec);
    if (ec) return fail(CoreError::io(ec, *final_path));
    // Counts each finished file once. The shared counter also includes bytes of repeated chunk
    // attempts, so the closing totals and the average come from this sum.
    finished += *bytes;
  }

  ModelDownloadResult result;
  result.model_id = entry.id;
  result.format = format;
  result.target_dir = error::lossy_path(*folder);
  result.files_downloaded = files->size();
  result.total_bytes = finished;
  result.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - counters.started)
          .count());
  result.average_mbps =
      static_cast<double>(finished) / 1048576.0 / seconds_since(counters.started, 0.01);
  result.connections_used = budget;
  ModelDownloadProgress final_event = identity;
  final_event.current_file = "Complete";
  final_event.files_done = files->size();
  final_event.downloaded_bytes = finished;
  // Downloaded and total are set equal, so the last event shows a full bar even if some files had
  // no listed size.
  final_event.total_bytes = finished;
  final_event.speed_mbps = result.average_mbps;
  final_event.done = true;
  if (progress) progress(final_event);
  return result;
}

}  // namespace zorv::models
