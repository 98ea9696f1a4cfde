/*
 * Turns texts into normalised vectors, and query-document pairs into scores, by running ONNX
 * models through the ONNX Runtime C API. An embedding call checks the folder for partial
 * downloads, locks the one-entry cache, reuses or builds its engine, then tokenises, runs the
 * session and pools the output into one vector per text. Whether external data files lie beside
 * the weights decides which of two engine kinds is built. The cache mutex is held through
 * inference, so embedding calls run one at a time and a drop cannot free an engine in use. Scoring
 * bypasses the cache and builds a session on each call.
 */
#include "models/embedder/onnx_engine.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <onnxruntime_c_api.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "models/embedder/model_files.hpp"
#include "models/embedder/onnx_external_data.hpp"
#include "models/embedder/tokenizer.hpp"
#include "models/runtime_state/active_model_status.hpp"
#include "platform/file_status.hpp"
#include "platform/machine_info.hpp"
#include "platform/mapped_file.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zorv::models {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Token limit of both engines and of pair scoring. The packed engine may go lower when its
// configuration says so, never higher.
constexpr std::size_t kMaxTokens = 512;
constexpr float kNormFloor = 1e-12F;

// The function table is fetched on first use and shared by all callers; it belongs to the runtime
// and is not released.
const OrtApi& ort() {
  static const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  return *api;
}

// Text of an ORT status, which it releases; empty on success.
std::optional<std::string> take(OrtStatus* status) {
  if (status == nullptr) return std::nullopt;
  // The message text belongs to the status, so it is copied before the status is released.
  std::string msg = ort().GetErrorMessage(status);
  ort().ReleaseStatus(status);
  return msg;
}

// One environment serves the whole process and is never released. call_once also makes a failure
// final: later calls return the stored error without trying again.
Result<OrtEnv*> ort_env() {
  static OrtEnv* env = nullptr;
  static std::string error;
  static std::once_flag once;
  std::call_once(once, [] {
    if (auto e = take(ort().CreateEnv(ORT_LOGGING_LEVEL_WARNING, "zorv", &env))) error = *e;
  });
  if (env == nullptr) return fail(CoreError::model("ORT environment error: " + error));
  return env;
}

// These deleters let a unique_ptr own each C handle, so every early return releases what was
// created before it.
struct OptionsDeleter {
  void operator()(OrtSessionOptions* p) const { ort().ReleaseSessionOptions(p); }
};
struct SessionDeleter {
  void operator()(OrtSession* p) const { ort().ReleaseSession(p); }
};
struct ValueDeleter {
  void operator()(OrtValue* p) const { ort().ReleaseValue(p); }
};
using OptionsPtr = std::unique_ptr<OrtSessionOptions, OptionsDeleter>;
using SessionPtr = std::unique_ptr<OrtSession, SessionDeleter>;
using ValuePtr = std::unique_ptr<OrtValue, ValueDeleter>;

// Each session attempt needs its own options object, because create_session writes configuration
// entries and buffer pointers into it.
Result<OptionsPtr> make_options() {
  OrtSessionOptions* opts = nullptr;
  if (auto e = take(ort().CreateSessionOptions(&opts))) {
    return fail(CoreError::model("ORT session builder error: " + *e));
  }
  return OptionsPtr(opts);
}

// DirectML is a Windows execution provider: on this platform appending it always fails and is
// skipped, so the session runs on the CPU provider.
std::optional<std::string> append_provider(OrtSessionOptions* opts, const std::string& name) {
  if (name == "DirectML") return std::string("DirectML execution provider is not available");
  // The CPU provider is part of every session, so there is nothing to append. What this name does
  // is turn off the memory arena, which would otherwise hold on to memory between runs.
  if (name == "CPU") return take(ort().DisableCpuMemArena(opts));
  return "unknown execution provider " + name;
}

// A provider that cannot be appended is logged and passed over; it does not fail the load.
void append_providers(OrtSessionOptions* opts, const OnnxDevice& device) {
  for (const auto& p : device.providers) {
    if (auto e = append_provider(opts, p))
      spdlog::debug("skipping execution provider {}: {}", p, *e);
  }
}

// A loaded ONNX model with its input and output names.
struct OrtModel {
  SessionPtr session;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;

  // Lets run_model leave out an optional input, since the runtime rejects a run that feeds a name
  // the model does not have.
  [[nodiscard]] bool has_input(std::string_view name) const {
    return std::find(inputs.begin(), inputs.end(), name) != inputs.end();
  }
};

// Lists input or output names in the model's own order, so a position in the result is also the
// model's index for it; pick_output and run_model rely on that. Each name is allocated by the
// runtime, copied here, then given back to the same allocator.
Result<std::vector<std::string>> io_names(OrtSession* s, bool input) {
  OrtAllocator* alloc = nullptr;
  if (auto e = take(ort().GetAllocatorWithDefaultOptions(&alloc)))
    return fail(CoreError::model(*e));
  std::size_t count = 0;
  if (auto e = take(input ? ort().SessionGetInputCount(s, &count)
                          : ort().SessionGetOutputCount(s, &count))) {
    return fail(CoreError::model(*e));
  }
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    if (auto e = take(input ? ort().SessionGetInputName(s, i, alloc, &name)
                            : ort().SessionGetOutputName(s, i, alloc, &name))) {
      return fail(CoreError::model(*e));
    }
    names.emplace_back(name);
    (void)take(ort().AllocatorFree(alloc, name));
  }
  return names;
}

// The largest model file: protobuf cannot parse more than 2 GiB. External data files have no
// such limit: what they cost is the tensors' declared ranges, checked against the machine.
constexpr std::uint64_t kMaxModelFileBytes = std::uint64_t{2} << 30;
constexpr std::uint64_t kMaxExternalDataBytes = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Where the runtime would look for external data it was not handed: nowhere that exists, so a
// file the model names and this reader missed fails the load instead of being opened.
constexpr const char* kNoExternalDataFolder = "/nonexistent/zorv-external-data";

// A model's file read through the one opener: a link is followed and checked where it lands,
// and a database is refused before anything opens it. What the runtime is handed is this
// process's own copy, so a file another program cuts or rewrites in place during the load
// (`cp`, `curl -o` over it) fails the load naming the file, where a map of the file itself
// would fault; the copy goes once the session holds its own.
Result<platform::MappedFile> read_model_file(const fs::path& path, std::uint64_t cap) {
  auto copied = platform::copy_regular_file(path, cap);
  if (!copied) return fail(platform::read_error_to_core(copied.error(), path));
  return std::move(*copied);
}

// An external data file named by the model lies in the model's folder or below it.
Result<fs::path> external_data_path(const fs::path& folder, std::string_view location) {
  const fs::path rel(location);
  // The check is on the text alone: "weights/model.onnx_data" passes, while "/data/x", an empty
  // name and "a/../b" are refused, the last even though it would stay inside. A NUL byte is
  // refused because the system would cut the path there and open another file than the one
  // checked.
  bool plain =
      !location.empty() && rel.is_relative() && location.find('\0') == std::string_view::npos;
  for (const auto& part : rel) {
    if (part == "..") plain = false;
  }
  if (!plain) {
    return fail(CoreError::model(fmt::format(
        "the model names external data outside its folder: '{}'", error::lossy_utf8(location))));
  }
  return folder / rel;
}

// The runtime copies every tensor into its own memory from this process's copy of the files:
// while the session is built the data are held twice. A model whose file and declared tensor
// data, held twice, do not fit in this machine's memory is refused before any tensor is read.
Status check_declared_size(std::uint64_t model_bytes,
                           const std::vector<ExternalTensorData>& tensors) {
  // The sum sticks at the maximum instead of wrapping, so huge declared lengths cannot add up to a
  // small total. For example, a 100 MiB model file with 900 MiB of tensors declares 1000 MiB and
  // is counted as 2000 MiB held.
  std::uint64_t declared = model_bytes;
  for (const auto& t : tensors) {
    declared = t.length > std::numeric_limits<std::uint64_t>::max() - declared
                   ? std::numeric_limits<std::uint64_t>::max()
                   : declared + t.length;
  }
  // Doubling is guarded in the same way: above half the range the held size becomes the maximum.
  const bool overflows = declared > std::numeric_limits<std::uint64_t>::max() / 2;
  const std::uint64_t held = overflows ? std::numeric_limits<std::uint64_t>::max() : 2 * declared;
  const std::uint64_t memory = platform::meminfo_kb().first * 1024;
  // A memory size of 0 skips the check instead of refusing every model.
  if (memory != 0 && held > memory) {
    return fail(CoreError::model(fmt::format(
        "the model declares {} MiB of data; loading it holds {} MiB, more than this machine's {} "
        "MiB of memory",
        declared / kMiB, held / kMiB, memory / kMiB)));
  }
  return {};
}

// Creates the session from memory this process read, never from a path: the runtime would
// open the model and every external data file it names itself, and closing its descriptor of
// a file that is a link of a database would drop this process's locks on it. Every tensor's
// range is checked against its file's size first. The error text is ONNX Runtime's own.
Result<OrtModel> create_session(const fs::path& file, OrtSessionOptions* opts) {
  auto model = read_model_file(file, kMaxModelFileBytes);
  if (!model) return fail(model.error());
  auto tensors = onnx_external_tensors(model->bytes());
  if (!tensors) return fail(tensors.error());
  if (auto st = check_declared_size(model->size(), *tensors); !st) return fail(st.error());
  // Each data file once, with the ranges its tensors name; only those are read.
  std::vector<std::string> locations;
  // ranges[i] belongs to locations[i]. Tensors at (a, 0, 100), (b, 0, 50) and (a, 100, 20) give
  // locations {a, b}, with two ranges for a and one for b. Locations are compared as text.
  std::vector<std::vector<platform::FileRange>> ranges;
  for (const auto& t : *tensors) {
    auto at = std::find(locations.begin(), locations.end(), t.location);
    if (at == locations.end()) {
      locations.push_back(t.location);
      ranges.emplace_back();
      // push_back may have moved the strings, which leaves the old iterator invalid, so it is set
      // again to the new last element.
      at = locations.end() - 1;
    }
    ranges[static_cast<std::size_t>(at - locations.begin())].push_back({t.offset, t.length});
  }
  std::vector<platform::MappedFile> data;
  for (std::size_t i = 0; i < locations.size(); ++i) {
    auto path = external_data_path(file.parent_path(), locations[i]);
    if (!path) return fail(path.error());
    // A tensor past the end of its file is the model's fault, said as such before any read.
    std::error_code ec;
    // When the size cannot be read the range check is skipped, and the read below reports what is
    // wrong with the file.
    if (const auto size = fs::file_size(*path, ec); !ec) {
      for (const auto& r : ranges[i]) {
        // The offset is tested first so that the subtraction cannot wrap below zero. With a size
        // of 100, offset 90 and length 20, the 20 bytes exceed the 10 that remain and the model is
        // refused.
        if (r.offset > size || r.length > size - r.offset) {
          return fail(CoreError::model(fmt::format(
              "a tensor's data (offset {}, {} bytes) lie past the end of '{}' ({} bytes): {} is "
              "shorter than the model says (cut short, or still being written)",
              r.offset, r.length, error::lossy_utf8(locations[i]), size,
              error::lossy_path(*path))));
        }
      }
    }
    auto read = platform::copy_file_ranges(*path, kMaxExternalDataBytes, ranges[i]);
    if (!read) return fail(platform::read_error_to_core(read.error(), *path));
    data.push_back(std::move(*read));
  }
  if (auto e = take(ort().AddSessionConfigEntry(
          opts, "session.model_external_initializers_file_folder_path", kNoExternalDataFolder))) {
    return fail(CoreError::model(*e));
  }
  // An empty file still needs an address the runtime can be handed.
  static char empty = 0;
  // The arrays hold bare pointers into `locations` and `data`, so neither may change or go away
  // until the session has been created. Each name is the location exactly as the model spells it,
  // which is how the runtime matches a buffer to its tensors.
  if (!data.empty()) {
    std::vector<const char*> names;
    std::vector<char*> buffers;
    std::vector<std::size_t> lengths;
    for (std::size_t i = 0; i < data.size(); ++i) {
      names.push_back(locations[i].c_str());
      // The runtime only reads these buffers; its API is not const-qualified.
      buffers.push_back(data[i].size() == 0 ? &empty : const_cast<char*>(data[i].bytes().data()));
      lengths.push_back(data[i].size());
    }
    if (auto e = take(ort().AddExternalInitializersFromFilesInMemory(
            opts, names.data(), buffers.data(), lengths.data(), names.size()))) {
      return fail(CoreError::model(*e));
    }
  }
  auto env = ort_env();
  if (!env) return fail(env.error());
  OrtSession* s = nullptr;
  const std::string_view bytes = model->bytes();
  if (auto e = take(ort().CreateSessionFromArray(*env, bytes.empty() ? &empty : bytes.data(),
                                                 bytes.size(), opts, &s))) {
    return fail(CoreError::model(*e));
  }
  // The session holds its own copy of every tensor now: ours go with this call.
  OrtModel m{SessionPtr(s), {}, {}};
  // `m` already owns the session, so a failed name query releases it on return.
  auto in = io_names(s, true);
  if (!in) return fail(in.error());
  auto out = io_names(s, false);
  if (!out) return fail(out.error());
  m.inputs = std::move(*in);
  m.outputs = std::move(*out);
  return m;
}

// The values lie flat in row-major order: for a shape [n, S, H], element (i, p, k) is at (i * S +
// p) * H + k.
struct Tensor {
  std::vector<std::int64_t> shape;
  std::vector<float> data;
};

// One run with token ids, attention mask and (when the model takes them) type ids, all n x L.
Result<Tensor> run_model(const OrtModel& model, const std::vector<Encoding>& batch,
                         std::size_t output_index) {
  const std::size_t n = batch.size();
  // The row width is the longest encoding of the batch, and at least 1 so that encodings without
  // tokens do not make a zero-width input.
  std::size_t len = 1;
  for (const auto& e : batch) len = std::max(len, e.ids.size());
  // The zero fill serves as padding: cells past the end of a shorter row keep mask 0. With rows of
  // 3 and 5 tokens the width is 5, so token 1 of row 1 lands at index 6 and cells 3 and 4 of row 0
  // stay zero.
  std::vector<std::int64_t> ids(n * len, 0), mask(n * len, 0), types(n * len, 0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t t = 0; t < batch[i].ids.size(); ++t) {
      ids[i * len + t] = batch[i].ids[t];
      mask[i * len + t] = batch[i].attention_mask[t];
      types[i * len + t] = batch[i].type_ids[t];
    }
  }
  OrtMemoryInfo* info = nullptr;
  if (auto e = take(ort().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &info))) {
    return fail(CoreError::model("ORT tensor error: " + *e));
  }
  std::unique_ptr<OrtMemoryInfo, void (*)(OrtMemoryInfo*)> info_guard(
      info, [](OrtMemoryInfo* p) { ort().ReleaseMemoryInfo(p); });
  const std::int64_t shape[2] = {static_cast<std::int64_t>(n), static_cast<std::int64_t>(len)};
  // The tensor made here wraps the vector's memory without copying it, so `ids`, `mask` and
  // `types` must outlive the run and must not be resized.
  auto make = [&](std::vector<std::int64_t>& data) -> Result<ValuePtr> {
    OrtValue* v = nullptr;
    if (auto e = take(ort().CreateTensorWithDataAsOrtValue(
            info, data.data(), data.size() * sizeof(std::int64_t), shape, 2,
            ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &v))) {
      return fail(CoreError::model("ORT tensor error: " + *e));
    }
    return ValuePtr(v);
  };
  std::vector<ValuePtr> values;
  std::vector<const char*> names;
  // `values` and `names` are filled together, because the runtime pairs them by position.
  // input_ids and attention_mask are passed to every model; token_type_ids is left out when the
  // model does not declare it.
  for (auto [name, data] : {std::pair<const char*, std::vector<std::int64_t>*>{"input_ids", &ids},
                            {"attention_mask", &mask},
                            {"token_type_ids", &types}}) {
    if (std::string_view(name) == "token_type_ids" && !model.has_input(name)) continue;
    auto v = make(*data);
    if (!v) return fail(v.error());
    values.push_back(std::move(*v));
    names.push_back(name);
  }
  std::vector<const OrtValue*> raw;
  for (const auto& v : values) raw.push_back(v.get());
  // Only the chosen output is requested. The pointer refers to a string inside `model`, which
  // stays alive for the run, and at() throws if the model has no output at that index.
  const char* out_name = model.outputs.at(output_index).c_str();
  OrtValue* out = nullptr;
  if (auto e = take(ort().Run(model.session.get(), nullptr, names.data(), raw.data(), raw.size(),
                              &out_name, 1, &out))) {
    return fail(CoreError::model("ORT inference failed: " + *e));
  }
  ValuePtr out_guard(out);
  OrtTensorTypeAndShapeInfo* ti = nullptr;
  if (auto e = take(ort().GetTensorTypeAndShape(out, &ti))) {
    return fail(CoreError::model("Failed to extract f32 output tensor: " + *e));
  }
  std::unique_ptr<OrtTensorTypeAndShapeInfo, void (*)(OrtTensorTypeAndShapeInfo*)> ti_guard(
      ti, [](OrtTensorTypeAndShapeInfo* p) { ort().ReleaseTensorTypeAndShapeInfo(p); });
  ONNXTensorElementDataType type{};
  std::size_t dims = 0;
  std::size_t count = 0;
  (void)take(ort().GetTensorElementType(ti, &type));
  // The type starts as undefined, so a failed type query ends in this error as well. Other float
  // widths, such as float16, are refused and not converted.
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return fail(CoreError::model(
        fmt::format("Failed to extract f32 output tensor: element type {} is not float32",
                    static_cast<int>(type))));
  }
  (void)take(ort().GetDimensionsCount(ti, &dims));
  Tensor t;
  // The vector must have its full size before GetDimensions writes into it.
  t.shape.resize(dims);
  (void)take(ort().GetDimensions(ti, t.shape.data(), dims));
  (void)take(ort().GetTensorShapeElementCount(ti, &count));
  float* data = nullptr;
  if (auto e = take(ort().GetTensorMutableData(out, reinterpret_cast<void**>(&data)))) {
    return fail(CoreError::model("Failed to extract f32 output tensor: " + *e));
  }
  // The buffer belongs to the output value, which its guard releases on return, so the floats are
  // copied out here.
  t.data.assign(data, data + count);
  return t;
}

// The squares are summed in double to keep rounding small over long vectors. For [3, 4] the sum is
// 25 and the result 5.
float l2_norm(const Vector& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  return static_cast<float>(std::sqrt(sum));
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

// MaskedMean averages the tokens whose mask is not 0, and FirstToken takes the row of token 0. The
// two also differ in how they divide by the norm at the end of pool.
enum class Pooling { MaskedMean, FirstToken };

// Pools a [n, S, H] or [n, H] output into n normalised vectors.
Result<std::vector<Vector>> pool(const Tensor& t, const std::vector<Encoding>& batch,
                                 Pooling pooling) {
  // The tensor must come from a run over this same batch: row i is pooled with the mask of
  // batch[i]. A first dimension other than n is reported as an unsupported shape.
  const std::size_t n = batch.size();
  std::vector<Vector> out;
  if (t.shape.size() == 3 && static_cast<std::size_t>(t.shape[0]) == n) {
    const auto s_len = static_cast<std::size_t>(t.shape[1]);
    const auto h = static_cast<std::size_t>(t.shape[2]);
    std::size_t len = 1;
    for (const auto& e : batch) len = std::max(len, e.ids.size());
    for (std::size_t i = 0; i < n; ++i) {
      Vector v(h, 0.0F);
      if (pooling == Pooling::FirstToken) {
        // Row i starts at i * S * H. With S = 4 and H = 3, text 1 takes elements 12 to 14. A
        // sequence length of 0 leaves the vector all zero.
        if (s_len > 0) std::copy_n(t.data.begin() + static_cast<long>(i * s_len * h), h, v.begin());
      } else {
        std::size_t count = 0;
        // The model's own sequence length may differ from the batch width, so the loop stops at
        // the smaller of the two and stays inside both.
        for (std::size_t p = 0; p < std::min(len, s_len); ++p) {
          if (p >= batch[i].attention_mask.size() || batch[i].attention_mask[p] == 0) continue;
          // With S = 4 and H = 3, token 2 of text 1 starts at (1 * 4 + 2) * 3 = 18.
          const float* row = t.data.data() + (i * s_len + p) * h;
          for (std::size_t k = 0; k < h; ++k) v[k] += row[k];
          ++count;
        }
        // Token rows [1, 2] and [3, 4] followed by a masked one average to [2, 3]. When every
        // token is masked the count is 0 and the vector stays zero instead of becoming NaN.
        if (count > 0) {
          for (float& x : v) x /= static_cast<float>(count);
        }
      }
      out.push_back(std::move(v));
    }
  } else if (t.shape.size() == 2 && static_cast<std::size_t>(t.shape[0]) == n) {
    // The model has already pooled its tokens, so each row is taken whole and `pooling` matters
    // only for the normalisation below.
    const auto h = static_cast<std::size_t>(t.shape[1]);
    for (std::size_t i = 0; i < n; ++i) {
      out.emplace_back(t.data.begin() + static_cast<long>(i * h),
                       t.data.begin() + static_cast<long>((i + 1) * h));
    }
  } else {
    return fail(CoreError::model("Unsupported embedding output shape: " + shape_text(t.shape)));
  }
  for (auto& v : out) {
    // Scales each vector to length 1: [3, 4] has norm 5 and becomes [0.6, 0.8]. A zero vector
    // stays zero in both modes: FirstToken adds the floor to the divisor, while MaskedMean leaves
    // a vector at or below the floor untouched.
    const float norm = l2_norm(v);
    if (pooling == Pooling::FirstToken) {
      for (float& x : v) x /= norm + kNormFloor;
    } else if (norm > kNormFloor) {
      for (float& x : v) x /= norm;
    }
  }
  return out;
}

// The loaded model of one cache entry: a raw session (weights with external data beside them,
// masked-mean pooling, the whole list in one run) or the packed-model engine (first-token
// pooling, the list cut into batches, tokenizer set up from the folder's configuration files).
struct LocalEmbedEngine {
  // Chooses the path in embed_with: batches with first-token pooling when true, a single run with
  // masked-mean pooling when false.
  bool packed = false;
  OrtModel model;
  Tokenizer tokenizer;
  // Set by pick_output for the packed engine. The other path reads output 0 directly and does not
  // look at this field.
  std::size_t output_index = 0;
};

// The key joins the folder and the compute mode, so a change of either one makes the entry stale.
// `vector_dim` stays 0 until a call returns at least one vector.
struct LocalEmbedEntry {
  std::unique_ptr<LocalEmbedEngine> engine;
  std::string cache_key;
  std::string device_label;
  // Steady time, so a change of the wall clock neither ages nor refreshes the entry.
  std::chrono::steady_clock::time_point last_used;
  std::size_t vector_dim = 0;
};

struct LocalEmbedCache {
  // Guards `entry` and `poisoned`; embedders on any thread take it.
  std::mutex mutex;
  std::optional<LocalEmbedEntry> entry;
  // Set when an exception escapes during an embedding call and never cleared, so from then on
  // every embedding call in this process fails.
  bool poisoned = false;
};

// The function-local static is created on first use, in a thread-safe way, and every caller shares
// it.
LocalEmbedCache& embed_cache() {
  static LocalEmbedCache cache;
  return cache;
}

// Looks at names alone, ignoring case, and a folder that cannot be listed counts as having none.
// The answer only selects the engine kind: which data files are really read is decided in
// create_session from what the model names.
bool has_external_data(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const std::string name = util::ascii_lower(it->path().filename().native());
    if (name.ends_with(".onnx_data") || name.ends_with(".onnx.data")) return true;
  }
  return false;
}

// Returns the session with the label that tells the user where it runs. CpuOnly makes one attempt;
// the other modes try their provider list first and then plain CPU options, and the label shows
// which attempt succeeded.
Result<std::pair<OrtModel, std::string>> build_session(const fs::path& weight, ComputeMode mode,
                                                       std::string_view suffix) {
  const OnnxDevice device = select_onnx_device(mode);
  const std::string weight_text = error::lossy_path(weight);
  if (mode == ComputeMode::CpuOnly) {
    auto opts = make_options();
    if (!opts) {
      return fail(CoreError::model(fmt::format("{} ({})", opts.error().text(), weight_text)));
    }
    auto m = create_session(weight, opts->get());
    if (!m) {
      return fail(CoreError::model(fmt::format("Failed to create ONNX session from '{}': {}",
                                               weight_text, m.error().text())));
    }
    return std::pair{std::move(*m), fmt::format("CPU {}", suffix)};
  }
  // Keeps the first attempt's error for the log. If the fallback fails too, the caller receives
  // only the fallback's error.
  std::string gpu_error;
  if (auto opts = make_options()) {
    append_providers(opts->get(), device);
    auto m = create_session(weight, opts->get());
    if (m) return std::pair{std::move(*m), fmt::format("{} {}", device.label, suffix)};
    gpu_error = "Failed to create GPU ONNX session: " + m.error().text();
  } else {
    gpu_error = opts.error().text();
  }
  spdlog::warn("GPU ONNX init failed ({}); falling back cleanly to CPU", gpu_error);
  // The options start afresh because the first set may already hold pointers to external data
  // buffers that were freed when that attempt returned. The model files are read again as well.
  auto opts = make_options();
  if (!opts) return fail(opts.error());
  auto m = create_session(weight, opts->get());
  if (!m) {
    return fail(
        CoreError::model(fmt::format("CPU fallback failed to create ONNX session from '{}': {}",
                                     weight_text, m.error().text())));
  }
  return std::pair{std::move(*m), fmt::format("CPU Fallback {}", suffix)};
}

// This engine takes nothing from the folder's configuration: the limit is kMaxTokens, and padding
// uses id 0 with "[PAD]". Only tokenizer.json has to exist.
Result<Tokenizer> session_tokenizer(const fs::path& folder) {
  const auto file = find_model_file(folder, "tokenizer.json");
  if (!file) {
    return fail(
        CoreError::model(fmt::format("Missing tokenizer.json in '{}'", error::lossy_path(folder))));
  }
  auto text = util::read_file(*file);
  if (!text)
    return fail(CoreError::model("Failed to load tokenizer.json: " + text.error().message()));
  auto tok = Tokenizer::from_json(*text);
  if (!tok) return fail(CoreError::model("Failed to load tokenizer.json: " + tok.error().text()));
  tok->set_truncation(TruncationParams{kMaxTokens});
  tok->set_padding(PaddingParams{std::nullopt, 0, 0, "[PAD]"});
  return tok;
}

// Tokenizer of the packed-model engine, set up from the folder's configuration files.
Result<Tokenizer> packed_tokenizer(const TokenizerFileSet& files) {
  // A missing tokenizer_config.json arrives here as "{}". It parses, but then fails for want of
  // `model_max_length`, so for this engine that file is required in practice.
  Json tok_cfg;
  Json model_cfg;
  try {
    tok_cfg = Json::parse(files.tokenizer_config);
  } catch (const Json::exception& e) {
    return fail(
        CoreError::model(fmt::format("tokenizer_config.json is not valid JSON: {}", e.what())));
  }
  try {
    model_cfg = Json::parse(files.config);
  } catch (const Json::exception& e) {
    return fail(CoreError::model(fmt::format("config.json is not valid JSON: {}", e.what())));
  }
  try {
    // Parsed only to reject a malformed file; the content is not used.
    [[maybe_unused]] const Json special = Json::parse(files.special_tokens_map);
  } catch (const Json::exception& e) {
    return fail(
        CoreError::model(fmt::format("special_tokens_map.json is not valid JSON: {}", e.what())));
  }
  const auto mml = tok_cfg.find("model_max_length");
  if (mml == tok_cfg.end() || !mml->is_number()) {
    return fail(
        CoreError::model("tokenizer_config.json is missing a numeric `model_max_length` field"));
  }
  // The token may be a plain string such as "[PAD]" or an object that carries it, such as
  // {"content": "[PAD]"}. Anything else is an error, since padding needs the text.
  std::string pad_token;
  if (const auto p = tok_cfg.find("pad_token"); p != tok_cfg.end() && p->is_string()) {
    pad_token = p->get<std::string>();
  } else if (p != tok_cfg.end() && p->is_object() && p->contains("content") &&
             (*p)["content"].is_string()) {
    pad_token = (*p)["content"].get<std::string>();
  } else {
    return fail(CoreError::model("tokenizer_config.json is missing a string `pad_token` field"));
  }
  auto tok = Tokenizer::from_json(files.tokenizer);
  if (!tok) return fail(CoreError::model("Failed to load tokenizer.json: " + tok.error().text()));
  // The configured length can only lower the limit: 128 gives 128, 8192 gives 512, and a negative
  // value gives 0.
  const double max_len = mml->get<double>();
  const std::size_t limit =
      max_len < 0 ? 0 : std::min<std::size_t>(kMaxTokens, static_cast<std::size_t>(max_len));
  tok->set_truncation(TruncationParams{limit});
  // The model's own `pad_token_id` comes first. If it is absent, null or negative, the id is
  // looked up in the vocabulary by the pad token's text, and if that fails too it stays 0.
  std::uint32_t pad_id = 0;
  if (const auto id = model_cfg.find("pad_token_id");
      id != model_cfg.end() && id->is_number_unsigned()) {
    pad_id = id->get<std::uint32_t>();
  } else if (auto v = tok->token_to_id(pad_token)) {
    pad_id = *v;
  }
  tok->set_padding(PaddingParams{std::nullopt, pad_id, 0, pad_token});
  return tok;
}

// A lone output is taken whatever its name. Otherwise the outer loop runs over the wanted names,
// so their order beats the model's: outputs {last_hidden_state, text_embeds} give index 1.
Result<std::size_t> pick_output(const OrtModel& m) {
  if (m.outputs.size() == 1) return 0;
  for (std::string_view want : {"text_embeds", "last_hidden_state", "sentence_embedding"}) {
    for (std::size_t i = 0; i < m.outputs.size(); ++i) {
      if (m.outputs[i] == want) return i;
    }
  }
  return fail(CoreError::model("no embedding output found in the model"));
}

Result<LocalEmbedEntry> build_entry(const fs::path& folder, const std::string& key,
                                    ComputeMode mode) {
  auto weight = find_onnx_model_file(folder);
  if (!weight) return fail(weight.error());
  auto engine = std::make_unique<LocalEmbedEngine>();
  std::string label;
  // The search is in the directory of the chosen weight file, which may be the "onnx" subfolder,
  // while the tokenizer is still looked up from `folder`.
  if (has_external_data(weight->parent_path())) {
    // In both branches the tokenizer is set up before the session, so a bad tokenizer file fails
    // without first loading the weights.
    auto tok = session_tokenizer(folder);
    if (!tok) return fail(tok.error());
    auto built = build_session(*weight, mode, "(ORT)");
    if (!built) return fail(built.error());
    engine->tokenizer = std::move(*tok);
    engine->model = std::move(built->first);
    label = std::move(built->second);
  } else {
    auto files = load_tokenizer_files(folder);
    if (!files) return fail(files.error());
    const char* which = mode == ComputeMode::CpuOnly ? "CPU initialisation" : "initialisation";
    auto tok = packed_tokenizer(*files);
    if (!tok) {
      return fail(CoreError::model(
          fmt::format("Local embedding library {} failed: {}", which, tok.error().text())));
    }
    auto built = build_session(*weight, mode, kEmbedLibraryTag);
    if (!built) {
      return fail(CoreError::model(
          fmt::format("Local embedding library {} failed: {}", which, built.error().text())));
    }
    auto out = pick_output(built->first);
    if (!out) {
      return fail(CoreError::model(
          fmt::format("Local embedding library {} failed: {}", which, out.error().text())));
    }
    // The fields are filled once every step has succeeded. The other branch keeps the defaults,
    // which mean not packed and output 0.
    engine->packed = true;
    engine->output_index = *out;
    engine->tokenizer = std::move(*tok);
    engine->model = std::move(built->first);
    label = std::move(built->second);
  }
  return LocalEmbedEntry{std::move(engine), key, std::move(label), std::chrono::steady_clock::now(),
                         0};
}

Result<std::vector<Vector>> embed_with(const LocalEmbedEngine& engine,
                                       const std::vector<std::string>& texts,
                                       std::size_t batch_size) {
  // The whole list goes through in one run, padded to a common width, so memory use grows with the
  // number of texts and the longest of them. `batch_size` has no effect here.
  if (!engine.packed) {
    auto batch = engine.tokenizer.encode_batch(texts, true);
    if (!batch) {
      return fail(CoreError::model("Batch tokenisation failed: " + batch.error().text()));
    }
    auto out = run_model(engine.model, *batch, 0);
    if (!out) return fail(out.error());
    return pool(*out, *batch, Pooling::MaskedMean);
  }
  std::vector<Vector> all;
  // `batch_size` must not be 0, or the loop would never advance. With 1000 texts and a size of
  // 512, the chunks are 0 to 511 and 512 to 999. Vectors are appended chunk by chunk, so the
  // result keeps the order of `texts`.
  for (std::size_t start = 0; start < texts.size(); start += batch_size) {
    const std::vector<std::string> chunk(
        texts.begin() + static_cast<long>(start),
        texts.begin() + static_cast<long>(std::min(texts.size(), start + batch_size)));
    auto batch = engine.tokenizer.encode_batch(chunk, true);
    // An error in one step is carried through the next, so all three share the single report
    // below. `*batch` is read in the pooling step only when `out` holds a value, which implies
    // that the batch does too.
    auto out = batch ? run_model(engine.model, *batch, engine.output_index)
                     : Result<Tensor>(std::unexpected(batch.error()));
    auto vectors = out ? pool(*out, *batch, Pooling::FirstToken)
                       : Result<std::vector<Vector>>(std::unexpected(out.error()));
    if (!vectors) {
      return fail(
          CoreError::model("Local embedding library failed to embed: " + vectors.error().text()));
    }
    for (auto& v : *vectors) all.push_back(std::move(v));
  }
  return all;
}

std::string model_key(const fs::path& path) {
  const std::string& raw = path.native();
  return util::is_valid_utf8(raw) ? raw : std::string("local-onnx");
}

}  // namespace

OnnxDevice select_onnx_device(ComputeMode mode) {
  switch (mode) {
    case ComputeMode::CpuOnly:
      return {{"CPU"}, "CPU (ORT)"};
    // The embedding library here has the CPU provider only: the GPU modes run on it, and
    // their label says so.
    case ComputeMode::CudaFirst:
      return {{"CPU"}, std::string(kNoGpuProviderDevice)};
    case ComputeMode::DirectMl:
      return {{"CPU"}, std::string(kNoDirectMlDevice)};
  }
  // Reached only by a value that is none of the enumerators; it is treated as CpuOnly.
  return {{"CPU"}, "CPU (ORT)"};
}

// A non-zero published size wins but is held to 16 to 1024, so 8 becomes 16 and 4000 becomes 1024.
// Without one, CPU mode takes 8 texts per logical CPU within 32 to 192: 2 CPUs give 32, 8 give 64
// and 32 give 192. A CPU count of 0 means unknown and gives 32. The result is never 0.
std::size_t embed_batch_size_for(std::uint64_t published, ComputeMode mode, unsigned logical_cpus) {
  if (published != 0)
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(published, 16, 1024));
  if (mode != ComputeMode::CpuOnly) return 512;
  if (logical_cpus == 0) return 32;
  return std::clamp<std::size_t>(static_cast<std::size_t>(logical_cpus) * 8, 32, 192);
}

Result<std::vector<Vector>> run_local_onnx_embedding(const LocalModelConfig& config,
                                                     const std::vector<std::string>& texts) {
  if (!config.embed_path) {
    return fail(CoreError::model("LocalPath mode selected but no embed_path configured"));
  }
  const fs::path& folder = *config.embed_path;
  // Runs on every call, before the cache is looked at, so a download under way in the folder
  // refuses even a model that is already loaded.
  if (auto st = check_partial_download(folder); !st) return fail(st.error());
  const std::string key = model_key(folder);
  const std::string cache_key =
      fmt::format("{}|{}", key, compute_mode_variant(config.compute_mode));
  auto& cache = embed_cache();
  // Held to the end of the function, through loading, tokenising and inference. Other embedding
  // calls, drops and the loaded check wait for it.
  std::lock_guard lock(cache.mutex);
  if (cache.poisoned) return fail(CoreError::model("Local embed cache lock poisoned"));
  try {
    // The new entry is complete before it replaces the old one. A failed build therefore leaves
    // the old model cached, and while a new one is being built both are in memory.
    if (!cache.entry || cache.entry->cache_key != cache_key) {
      auto built = build_entry(folder, cache_key, config.compute_mode);
      if (!built) return fail(built.error());
      cache.entry = std::move(*built);
    }
    LocalEmbedEntry& entry = *cache.entry;
    // Stamped before the work starts, so idle time counts from the start of the latest call, and a
    // call that then fails still refreshes it.
    entry.last_used = std::chrono::steady_clock::now();
    auto vectors = embed_with(*entry.engine, texts, local_embed_batch_size(config.compute_mode));
    if (!vectors) return fail(vectors.error());
    // An empty list of texts gives no vectors and keeps the dimension already known.
    if (!vectors->empty()) entry.vector_dim = vectors->front().size();
    // Recorded while the mutex is still held, so a drop on another thread cannot come between the
    // embedding and its status.
    record_status_local_loaded(key, entry.device_label, entry.vector_dim);
    return vectors;
  } catch (const std::exception& e) {
    // An unexpected fault while holding the cache leaves it unusable, as a poisoned lock would.
    cache.poisoned = true;
    return fail(CoreError::model(fmt::format("Local embedding failed unexpectedly: {}", e.what())));
  }
}

// Returns true only when an entry was actually freed. An empty or poisoned cache gives false, even
// with `force`.
bool drop_local_embed_cache(std::uint64_t idle_secs, bool force,
                            const std::function<void()>& while_locked) {
  auto& cache = embed_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.poisoned || !cache.entry) return false;
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::steady_clock::now() - cache.entry->last_used)
                        .count();
  // Idle time is cut to whole seconds, so with a limit of 300 an entry idle for 299.9 seconds
  // counts as 299 and stays.
  if (!force && static_cast<std::uint64_t>(idle) < idle_secs) return false;
  cache.entry.reset();
  // Runs after the model is gone and before any other thread can load one, so state changed here
  // matches an empty cache. The callback must not embed, drop or query the cache: the mutex is not
  // recursive and the thread would block on itself.
  if (while_locked) while_locked();
  return true;
}

// Waits for the mutex, so during a load or an embedding it answers only once that call has
// finished.
bool local_embed_cache_loaded() {
  auto& cache = embed_cache();
  std::lock_guard lock(cache.mutex);
  return cache.entry.has_value();
}

// Scores the query against every document in one run; the score at index i belongs to
// documents[i]. The values are the model's raw output, with no sigmoid or other scaling applied.
Result<std::vector<float>> score_pairs_with_onnx(const fs::path& model_file,
                                                 std::string_view tokenizer_json,
                                                 std::string_view query,
                                                 const std::vector<std::string>& documents) {
  auto tok = Tokenizer::from_json(tokenizer_json);
  if (!tok) return fail(CoreError::model("Failed to load tokenizer.json: " + tok.error().text()));
  tok->set_truncation(TruncationParams{kMaxTokens});
  tok->set_padding(PaddingParams{});
  // No provider is appended to these options, so scoring runs on the runtime's default CPU
  // provider whatever the compute mode.
  auto opts = make_options();
  if (!opts) return fail(opts.error());
  auto model = create_session(model_file, opts->get());
  if (!model) return fail(model.error());
  auto batch = tok->encode_pair_batch(query, documents, true);
  if (!batch) return fail(batch.error());
  // Only the model's first output is read, whatever its name.
  auto out = run_model(*model, *batch, 0);
  if (!out) return fail(out.error());
  // A cross-encoder gives one logit per pair: [n, 1] or [n].
  if (out->data.size() != documents.size() || (out->shape.size() == 2 && out->shape[1] != 1) ||
      out->shape.empty() || out->shape.size() > 2) {
    return fail(CoreError::model("Unsupported reranker output shape: " + shape_text(out->shape)));
  }
  return out->data;
}

}  // namespace zorv::models
